'use strict';
// The video-frame channel with several JavaScript environments: a native
// thread stores frames as fast as it can (as a call's media threads do)
// while two worker threads each install their own function, taking the
// channel from each other over and over. Every Buffer either of them
// receives must be one whole frame, pixel for pixel, never parts of two.
const test = require('node:test');
const assert = require('node:assert');
const { Worker } = require('worker_threads');
const { loadTestAddon, testBinary } = require('./support');

const core = loadTestAddon();
const W = 160;
const H = 120;
const RUN_MS = 3000;

const workerSource = `
const { parentPort, workerData } = require('worker_threads');
const core = require(workerData.addon);
const { W, H, runMs } = workerData;
// The pusher's pictures: byte (plane * 85 + x * 7 + y * 13 + seed) & 255.
const cw = (W + 1) >> 1;
const ch = (H + 1) >> 1;
const pictures = [];
for (let seed = 0; seed < 256; seed++) {
  const b = Buffer.alloc(W * H + 2 * cw * ch);
  let o = 0;
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) b[o++] = (x * 7 + y * 13 + seed) & 255;
  for (let p = 1; p <= 2; p++) for (let y = 0; y < ch; y++) for (let x = 0; x < cw; x++) b[o++] = (p * 85 + x * 7 + y * 13 + seed) & 255;
  pictures.push(b);
}
let whole = 0;
let mixed = 0;
const receive = (buf) => {
  const ok = buf.length === 32 + pictures[0].length && buf.readUInt32LE(8) === W && buf.readUInt32LE(12) === H &&
    buf.subarray(32).equals(pictures[buf[32]]);  // the first luma byte is the seed
  if (ok) whole++;
  else mixed++;
};
// Take the channel now and again; the other worker does the same.
core.setVideoFrameCallback(receive);
const again = setInterval(() => core.setVideoFrameCallback(receive), 3);
setTimeout(() => {
  clearInterval(again);
  core.clearVideoFrameCallback();
  setTimeout(() => parentPort.postMessage({ whole, mixed }), 100);
}, runMs);
`;

test('two workers taking frames while a native thread stores them: every Buffer is one whole frame', async () => {
  const run = () => new Promise((resolve, reject) => {
    const worker = new Worker(workerSource, { eval: true, workerData: { addon: testBinary(), W, H, runMs: RUN_MS } });
    let result = null;
    worker.once('message', (m) => { result = m; });
    worker.once('error', reject);
    worker.once('exit', (code) => (code === 0 && result ? resolve(result) : reject(new Error(`worker exit ${code}`))));
  });
  core.testing.startFramePusher(W, H);
  let results;
  let pushed;
  try {
    results = await Promise.all([run(), run()]);
  } finally {
    pushed = core.testing.stopFramePusher();
    core.testing.setVideoClock(null);
  }
  const detail = JSON.stringify({ pushed, results });
  assert.deepStrictEqual(results.map((r) => r.mixed), [0, 0], detail);
  // Both took frames while the channel was theirs.
  for (const r of results) assert.ok(r.whole > 0, detail);
});
