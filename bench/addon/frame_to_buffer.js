'use strict';
// Sink-to-Buffer cost through Node: a packed frame waits in the sink; the
// clock starts when a native thread notifies the consumer and stops when the
// installed function receives the Buffer (thread-safe-function wake-up, the
// take, the Buffer copy and the call). Packing itself is in addon_bench.
//
//   node bench/addon/frame_to_buffer.js [path/to/orvelo_sip_core_test.node]
const path = require('path');

const file = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'addon', 'orvelo_sip_core_test.node'));
const core = require(file);
const { testing } = core;

async function measure(w, h, runs, quiet = false) {
  let clock = 1000;
  const times = [];
  let resolve;
  core.setVideoFrameCallback((buf) => {
    const t1 = process.hrtime.bigint();
    resolve(t1, buf.length);
  });
  for (let i = 0; i < runs; i++) {
    clock += 100;
    testing.setVideoClock(clock);
    testing.pushFrame(0, w, h, i, false);   // packed, not yet signalled
    const done = new Promise((r) => { resolve = r; });
    const t0 = process.hrtime.bigint();
    testing.notify();
    const t1 = await done;
    times.push(Number(t1 - t0) / 1000);
  }
  core.clearVideoFrameCallback();
  times.sort((a, b) => a - b);
  const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  if (!quiet) console.log(`${w}x${h}: median ${pick(0.5).toFixed(1)} us, p90 ${pick(0.9).toFixed(1)} us over ${runs} frames`);
}

(async () => {
  // The frame channel never keeps the event loop alive; this timer does.
  const keepAlive = setInterval(() => {}, 1000);
  await measure(640, 480, 50, true);  // warm-up, not printed
  await measure(640, 480, 300);
  await measure(1280, 720, 300);
  clearInterval(keepAlive);
})();
