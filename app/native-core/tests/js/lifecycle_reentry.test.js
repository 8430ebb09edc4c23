'use strict';
// Life-cycle calls made from inside a running one, and from several threads
// at once. A configuration getter of initialize() that calls initialize(),
// initDatabase() or shutdown() is refused at once with an Error and an ERROR
// line, and the outer initialize() goes on. Four workers and the main thread
// calling the life-cycle, account and device functions at once for 3 s: every
// call returns and the process ends by itself. Each case runs in a child
// process bounded in time (a hang is a failure, not a stuck test run).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { mainBinary } = require('./support');
const { tempDir, startSippPeer, logMessages } = require('./engine_support');

// Runs the script file in a fresh node process; resolves with its status,
// signal, output and run time once it ends or, after timeoutMs, is killed.
function runScript(file, args, timeoutMs) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, [file, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, ms: Date.now() - started });
    });
  });
}

function writeScript(dir, name, text) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
}

// initialize() whose configuration has a getter (on `key`) that makes the
// nested call `inner` and reports how it went; then shutdown(). A start and
// stop before it has switched logging on.
const REENTRY = `
const [addon, logDir, dbDir, inner, key] = process.argv.slice(2);
const core = require(addon);
const nested = {};
const calls = {
  initialize: () => core.initialize({ localPort: 0, transport: 'udp' }, () => {}),
  shutdown: () => core.shutdown(),
  initDatabase: () => core.initDatabase(dbDir + '/nested.db', 'agent'),
};
const config = { logDir, localPort: 0, transport: 'udp', dbPath: dbDir + '/outer.db' };
Object.defineProperty(config, key, { enumerable: true, get() {
  const t0 = Date.now();
  try {
    nested.result = calls[inner]();
  } catch (e) {
    nested.error = { name: e.name, message: e.message };
  }
  nested.ms = Date.now() - t0;
  return key === 'logLevel' ? 4 : 'udp';
} });
// A first start and stop switch logging on for what follows.
core.initialize({ logDir, localPort: 0, transport: 'udp' }, () => {});
core.shutdown();
const outer = core.initialize(config, () => {});
console.log(JSON.stringify({ nested, outer, shutdown: core.shutdown() }));
`;

test('a life-cycle call from a configuration getter of initialize() is refused at once; initialize goes on',
  async () => {
    const dir = tempDir('lifecycle-reentry-');
    const script = writeScript(dir, 'reentry.js', REENTRY);
    // The getter runs while the settings (transport) or the logger options
    // (logLevel) are read.
    const cases = [
      { inner: 'initialize', key: 'transport' },
      { inner: 'shutdown', key: 'transport' },
      { inner: 'initDatabase', key: 'logLevel' },
    ];
    for (const c of cases) {
      const name = `${c.inner} from the ${c.key} getter`;
      const logDir = path.join(dir, `logs-${c.inner}`);
      const r = await runScript(script, [mainBinary(), logDir, dir, c.inner, c.key], 30000);
      assert.strictEqual(r.signal, null, `${name}: killed by ${r.signal} (a hang)\n${r.stderr}`);
      assert.strictEqual(r.status, 0, `${name}:\n${r.stderr}`);
      const out = JSON.parse(r.stdout.trim());
      const text = `${c.inner}() refused: initialize(), initDatabase() or shutdown() is already running on this thread`;
      assert.deepStrictEqual(out.nested.error, { name: 'Error', message: text }, name);
      assert.ok(!('result' in out.nested), name);
      assert.strictEqual(out.outer, true, name);
      assert.strictEqual(out.shutdown, true, name);
      assert.ok(logMessages(logDir, 'native-bridge.log', 'NativeBridge').includes(text), name);
      // The refused initDatabase opened nothing; the outer one's database is there.
      assert.strictEqual(fs.existsSync(path.join(dir, 'nested.db')), false, name);
    }
  });

// Every thread calls a random function of the list, one after the other, for
// `secs` seconds; a worker then calls initialize() once more (so that a worker
// is the last to start the engine) and ends without shutdown. The main thread
// waits for the workers to end, then calls shutdown(). Each thread reports
// how many calls it made and returned from.
const CONCURRENT = `
const { Worker, isMainThread, parentPort, workerData, threadId } = require('worker_threads');
const [addon, port, logDir, workers, secs] = isMainThread ? process.argv.slice(2) : workerData;
const core = require(addon);
const init = () => core.initialize({ logDir, localPort: 0, transport: 'udp' }, () => {});
const account = { server: '127.0.0.1:' + port, username: '1001', password: 's3cret', transport: 'udp' };
const ops = [
  init,
  () => core.shutdown(),
  () => core.registerAccount(account),
  () => core.unregisterAccount(),
  () => core.forceReRegistration(),
  () => core.getAudioDevices(),
  () => core.setAudioDevice('input', 'default'),
  () => core.setAudioDevice('output', 'default'),
  () => core.setAudioVolume('output', 60),
  () => core.setMicrophoneTxLevel(2),
  () => core.resetMicrophoneTxLevel(),
  () => core.applyPreferredAudioDevices(),
  () => core.getVideoDevices(),
  () => core.getVideoCapability(),
  () => core.isRegistered(),
  () => core.getStateSnapshot(),
];

async function run() {
  let made = 0;
  const end = Date.now() + Number(secs) * 1000;
  while (Date.now() < end) {
    ops[Math.floor(Math.random() * ops.length)]();
    made++;
    if (Math.random() < 0.2) await new Promise((r) => setImmediate(r));
  }
  return made;
}

if (isMainThread) {
  (async () => {
    const done = [];
    const reports = [];
    for (let w = 0; w < Number(workers); w++) {
      const worker = new Worker(__filename, { workerData: [addon, port, logDir, workers, secs] });
      worker.on('message', (m) => reports.push(m));
      done.push(new Promise((resolve, reject) => {
        worker.once('error', reject);
        worker.once('exit', (code) => (code === 0 ? resolve() : reject(new Error('worker exit ' + code))));
      }));
    }
    const made = await run();
    await Promise.all(done);
    const final = core.shutdown();
    console.log(JSON.stringify({ main: made, workers: reports, final }));
  })().catch((e) => { console.error(e); process.exit(3); });
} else {
  run().then((made) => {
    init();
    parentPort.postMessage({ threadId, made });
  });
}
`;

test('four workers and the main thread calling life-cycle, account and device functions at once: ' +
  'every call returns and the process ends', async () => {
  const sipp = await startSippPeer('reg_registrar.xml', 'udp', 120);
  try {
    const dir = tempDir('lifecycle-concurrent-');
    const script = writeScript(dir, 'concurrent.js', CONCURRENT);
    for (let run = 0; run < 2; run++) {
      const logDir = path.join(dir, `logs${run}`);
      const r = await runScript(script, [mainBinary(), String(sipp.port), logDir, '4', '3'], 60000);
      assert.strictEqual(r.signal, null, `run ${run}: killed after ${r.ms} ms (a hang)\n${r.stdout}\n${r.stderr}`);
      assert.strictEqual(r.status, 0, `run ${run}:\n${r.stderr}`);
      const out = JSON.parse(r.stdout.trim());
      assert.ok(out.main > 0, r.stdout);
      assert.strictEqual(out.workers.length, 4, r.stdout);
      assert.ok(out.workers.every((w) => w.made > 0), r.stdout);
      // The last worker to start the engine stopped it when it ended.
      assert.strictEqual(out.final, true);
      const bridge = logMessages(logDir, 'native-bridge.log', 'NativeBridge');
      assert.ok(bridge.includes('Environment that started the engine is ending; shutting the engine down'));
      const sip = logMessages(logDir, 'sip.log', 'SipManager');
      assert.strictEqual(sip.filter((m) => m === 'SIP Manager shutdown complete').length,
        sip.filter((m) => m === 'SIP Manager initialized successfully').length);
    }
  } finally {
    await sipp.stop();
  }
});
