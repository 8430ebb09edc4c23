'use strict';
// Logger options of initialize() and the bridge's own log lines.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { loadTestAddon, settle } = require('./support');

const core = loadTestAddon();
const { testing } = core;
const MiB = 1048576n;
const INT64_MAX = 2n ** 63n - 1n;
const INT64_MIN = -(2n ** 63n);

test('logger options', () => {
  const initial = testing.loggerState();
  assert.deepStrictEqual(initial, {
    enabled: false, minLevel: 1, logDir: '', maxFileSize: 10n * MiB, maxArchivesPerDay: 5, checkInterval: 100,
  });
  // Applied one after the other to the same logger: [options, expected changes].
  const steps = [
    [{}, {}],
    [{ logLevel: -3 }, { minLevel: 5 }],
    [{ logLevel: 9 }, { minLevel: 0 }],
    [{ logLevel: 3 }, { minLevel: 2 }],
    [{ logLevel: 2.9 }, { minLevel: 3 }],
    [{ logLevel: '1' }, {}],
    [{ maxArchivesPerDay: 2, checkInterval: 7 }, {}],
    [{ maxFileSizeMB: 1 }, { maxFileSize: MiB }],
    [{ maxFileSizeMB: 2, maxArchivesPerDay: 2, checkInterval: 7 }, { maxFileSize: 2n * MiB, maxArchivesPerDay: 2, checkInterval: 7 }],
    [{ maxFileSizeMB: 3 }, { maxFileSize: 3n * MiB, maxArchivesPerDay: 5, checkInterval: 100 }],
    [{ maxFileSizeMB: 4, checkInterval: 9 }, { maxFileSize: 4n * MiB, checkInterval: 9 }],
    [{ maxFileSizeMB: 4, checkInterval: 0 }, { maxFileSize: 4n * MiB }],
    [{ maxFileSizeMB: 4, checkInterval: -2, maxArchivesPerDay: -1 }, { maxArchivesPerDay: -1 }],
    [{ maxFileSizeMB: 0.5 }, { maxFileSize: 0n, maxArchivesPerDay: 5, checkInterval: 100 }],
    [{ maxFileSizeMB: '5' }, {}],
    [{ maxFileSizeMB: 2 ** 53 }, { maxFileSize: INT64_MAX }],   // saturates instead of wrapping
    [{ maxFileSizeMB: 1e300 }, { maxFileSize: INT64_MAX }],
    [{ maxFileSizeMB: -(2 ** 60) }, { maxFileSize: INT64_MIN }],
    [{ maxFileSizeMB: NaN }, { maxFileSize: 0n }],
    [{ maxFileSizeMB: -1 }, { maxFileSize: -MiB }],
    [{ logDir: '' }, {}],                                      // an empty folder is no folder
    [{ logDir: 5 }, {}],
  ];
  let state = initial;
  for (const [options, changes] of steps) {
    state = { ...state, ...changes };
    assert.deepStrictEqual(testing.loggerState(options), state, JSON.stringify(options, (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v)));
  }
});

test('log lines of the bridge go to native-bridge.log in the day folder', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvelo-bridge-log-'));
  try {
    testing.loggerState({ logLevel: 5, maxFileSizeMB: 10 });
    testing.initializeBridge({ logDir: dir, username: 'alice', dbPath: path.join(dir, 'x.db') }, () => {});
    assert.strictEqual(testing.loggerState().enabled, true);
    core.setVideoFrameCallback(() => {});
    core.clearVideoFrameCallback();
    testing.shutdownBridge();
    await settle();
    const days = fs.readdirSync(dir).filter((d) => /^\d{4}-\d\d-\d\d$/.test(d));
    assert.strictEqual(days.length, 1);
    assert.deepStrictEqual(fs.readdirSync(path.join(dir, days[0])), ['native-bridge.log']);
    const lines = fs.readFileSync(path.join(dir, days[0], 'native-bridge.log'), 'utf8').split('\n');
    assert.strictEqual(lines.pop(), '');
    const messages = lines.map((l) => {
      const m = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[\d+\] INFO  NativeBridge - (.*)$/.exec(l);
      assert.ok(m, l);
      return m[1];
    });
    assert.deepStrictEqual(messages, [
      'Native bridge initializing',
      'Database initialized for user: alice',
      'Video frame consumer installed',
      'Video frame consumer removed',
      'Native bridge shutdown requested',
    ]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
