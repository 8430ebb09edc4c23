'use strict';
// The video-frame channel: frames pushed into the sink from a native thread
// reach the installed function as "VVF1" Buffers. The sink's clock is fixed
// by the test add-on, so the 66 ms limit is driven without sleeping.
const test = require('node:test');
const assert = require('node:assert');
const { loadTestAddon, runChild, settle, waitFor } = require('./support');

const core = loadTestAddon();
const { testing } = core;

let clock = 1000;
function advance(ms) {
  clock += ms;
  testing.setVideoClock(clock);
}
testing.setVideoClock(clock);

function resetRoles() {
  testing.resetVideoRole(0);
  testing.resetVideoRole(1);
  advance(1000);
}

const pixel = (plane, x, y, seed) => (plane * 85 + x * 7 + y * 13 + seed) & 0xff;

// Checks header and planes of one buffer; chroma the source lacked repeats
// its last column/row.
function checkFrame(buf, { role, w, h, seq, seed, srcCw, srcCh }) {
  const cw = (w + 1) >> 1;
  const ch = (h + 1) >> 1;
  assert.strictEqual(buf.length, 32 + w * h + 2 * cw * ch);
  assert.strictEqual(buf.toString('latin1', 0, 4), 'VVF1');
  assert.strictEqual(buf[4], 1);
  assert.strictEqual(buf[5], role);
  assert.strictEqual(buf.readUInt16LE(6), 0);
  assert.strictEqual(buf.readUInt32LE(8), w);
  assert.strictEqual(buf.readUInt32LE(12), h);
  assert.strictEqual(buf.readUInt32LE(16), seq);
  assert.strictEqual(buf.readBigUInt64LE(20), BigInt(clock));
  assert.strictEqual(buf.readUInt32LE(28), 0);
  srcCw = srcCw || cw;
  srcCh = srcCh || ch;
  let off = 32;
  let bad = 0;
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) bad += buf[off++] !== pixel(0, x, y, seed);
  for (let p = 1; p <= 2; p++) {
    for (let y = 0; y < ch; y++) {
      for (let x = 0; x < cw; x++) bad += buf[off++] !== pixel(p, Math.min(x, srcCw - 1), Math.min(y, srcCh - 1), seed);
    }
  }
  assert.strictEqual(bad, 0, 'plane bytes differ');
}

const seqOf = (buf) => buf.readUInt32LE(16);

test('argument checks', () => {
  const expected = { name: 'TypeError', message: 'setVideoFrameCallback(fn) requires a function' };
  assert.throws(() => core.setVideoFrameCallback(), expected);
  assert.throws(() => core.setVideoFrameCallback(42), expected);
  assert.throws(() => core.setVideoFrameCallback({}), expected);
  assert.strictEqual(core.clearVideoFrameCallback(), true);
  assert.strictEqual(core.clearVideoFrameCallback('ignored'), true);
});

test('frames reach the function with header and planes, odd sizes included', async () => {
  resetRoles();
  const got = [];
  assert.strictEqual(core.setVideoFrameCallback((b) => got.push(b)), true);
  const cases = [
    { role: 0, w: 640, h: 480, seed: 1 },
    { role: 1, w: 642, h: 362, seed: 2 },              // chroma 321 x 181
    { role: 0, w: 641, h: 361, seed: 3 },              // odd, full chroma
    { role: 1, w: 641, h: 361, seed: 4, srcCw: 320, srcCh: 180 },  // odd, chroma rounded down
    { role: 0, w: 1, h: 1, seed: 5 },
  ];
  const seq = [0, 0];
  for (const c of cases) {
    advance(100);
    testing.pushFrame(c.role, c.w, c.h, c.seed, true, c.srcCw || 0, c.srcCh || 0);
    await waitFor(() => got.length === 1);
    checkFrame(got.pop(), { ...c, seq: ++seq[c.role] });
  }
  core.clearVideoFrameCallback();
});

test('66 ms limit', async () => {
  resetRoles();
  const got = [];
  core.setVideoFrameCallback((b) => got.push(b));
  testing.pushFrame(0, 16, 16, 1);
  await waitFor(() => got.length === 1);
  advance(30);
  testing.pushFrame(0, 16, 16, 2);      // dropped by the limit; the notification finds nothing fresh
  await settle();
  assert.strictEqual(got.length, 1);
  advance(36);                          // 66 ms after the accepted frame
  testing.pushFrame(0, 16, 16, 3);
  await waitFor(() => got.length === 2);
  checkFrame(got[1], { role: 0, w: 16, h: 16, seq: 2, seed: 3 });
  assert.deepStrictEqual(testing.videoRoleStats(0), { accepted: 2, dropped: 1, delivered: 2, width: 16, height: 16 });
  core.clearVideoFrameCallback();
});

test('newest frame wins and at most four drain requests wait', async () => {
  resetRoles();
  const got = [];
  core.setVideoFrameCallback((b) => {
    got.push(b);
    // A fresh frame without a notification: only drains already queued find it.
    advance(70);
    testing.pushFrame(0, 8, 8, 50 + got.length, false);
  });
  // The JavaScript thread is busy here: ten notified frames, 70 ms apart.
  for (let i = 1; i <= 10; i++) {
    advance(70);
    testing.pushFrame(0, 8, 8, i);
  }
  await waitFor(() => got.length >= 4);
  await settle();
  // Four queued drains: the newest of the ten, then one per callback's frame.
  assert.deepStrictEqual(got.map(seqOf), [10, 11, 12, 13]);
  const stats = testing.videoRoleStats(0);
  assert.strictEqual(stats.accepted, 14);
  assert.strictEqual(stats.dropped, 9);    // nine ready frames replaced before they were taken
  assert.strictEqual(stats.delivered, 4);
  core.clearVideoFrameCallback();
});

test('one drain gives the remote frame before the preview; waiting frames of another role go along', async () => {
  resetRoles();
  const got = [];
  core.clearVideoFrameCallback();
  testing.pushFrame(1, 4, 4, 9);        // preview waits; nobody is notified
  core.setVideoFrameCallback((b) => got.push(b));
  await settle();
  assert.strictEqual(got.length, 0, 'nothing until the next notification');
  testing.pushFrame(0, 6, 6, 8);
  await waitFor(() => got.length === 2);
  assert.deepStrictEqual(got.map((b) => b[5]), [0, 1]);
  checkFrame(got[0], { role: 0, w: 6, h: 6, seq: 1, seed: 8 });
  core.clearVideoFrameCallback();
});

test('a replaced function gets nothing new; clearing stops delivery', async () => {
  resetRoles();
  const first = [];
  const second = [];
  core.setVideoFrameCallback((b) => first.push(b));
  core.setVideoFrameCallback((b) => second.push(b));
  testing.pushFrame(0, 4, 4, 1);
  await waitFor(() => second.length === 1);
  core.clearVideoFrameCallback();
  advance(100);
  testing.pushFrame(0, 4, 4, 2);
  await settle();
  assert.strictEqual(first.length, 0);
  assert.strictEqual(second.length, 1);
  assert.strictEqual(testing.videoRoleStats(0).accepted, 2, 'frames are still packed without a function');
});

const prelude = `const core = require(process.env.TEST_ADDON); const { testing } = core;`;

test('exit is clean with or without an installed function', () => {
  const cases = {
    'natural exit after a delivered frame': `${prelude}
      core.setVideoFrameCallback((b) => { if (b.length !== 32 + 96) process.exitCode = 4; });
      testing.pushFrame(0, 8, 8, 1);
      setTimeout(() => {}, 50);`,
    'installed function alone does not keep the process alive': `${prelude}
      core.setVideoFrameCallback(() => {});`,
    'process.exit with a function installed': `${prelude}
      core.setVideoFrameCallback(() => {});
      testing.pushFrame(0, 8, 8, 1);
      process.exit(0);`,
    'replaced and cleared': `${prelude}
      core.setVideoFrameCallback(() => {});
      core.setVideoFrameCallback(() => {});
      testing.pushFrame(1, 8, 8, 1);
      core.clearVideoFrameCallback();`,
    'function that throws': `${prelude}
      let caught = '';
      process.on('uncaughtException', (e) => { caught = e.message; });
      process.on('exit', () => { if (caught !== 'frame') process.exitCode = 5; });
      core.setVideoFrameCallback(() => { throw new Error('frame'); });
      testing.pushFrame(0, 8, 8, 1);
      setTimeout(() => {}, 50);`,
    'never installed': `${prelude}
      testing.pushFrame(0, 8, 8, 1);`,
  };
  for (const [name, script] of Object.entries(cases)) {
    const r = runChild(script);
    assert.strictEqual(r.signal, null, `${name}: ${r.stderr}`);
    assert.strictEqual(r.status, 0, `${name}: ${r.stderr}`);
    assert.ok(r.ms < 10000, name);
  }
});
