'use strict';
// The add-on used from several Node worker threads at once: the engine is one
// per process, so initialize/registerAccount/shutdown from every thread run
// one at a time and a second shutdown is a no-op; events go to the callback
// of the last initialize, and when the environment that owns the engine ends
// without shutdown, the engine is shut down for it. Every case runs in a
// child process, bounded in time, against sipp as registrar.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { mainBinary } = require('./support');
const { tempDir, startSippPeer, logMessages } = require('./engine_support');

// Runs the script file in a fresh node process; resolves with its status,
// signal and output once it ends or, after timeoutMs, is killed.
function runScript(file, args, timeoutMs) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [file, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

function writeScript(dir, name, text) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
}

// Each thread (the main one and every worker) loops initialize →
// registerAccount → (devices, state) → shutdown with random short pauses,
// sometimes with a second shutdown right behind the first.
const STRESS = `
const { Worker, isMainThread, workerData } = require('worker_threads');
const [addon, port, logDir, workers, rounds, cycles] = isMainThread ? process.argv.slice(2) : workerData;
const core = require(addon);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pause = () => sleep(Math.floor(Math.random() * 12));

async function cycle() {
  for (let i = 0; i < Number(cycles); i++) {
    const started = core.initialize({ logDir, localPort: 0, transport: 'udp' }, () => {});
    if (typeof started !== 'boolean') throw new Error('initialize');
    await pause();
    core.registerAccount({ server: '127.0.0.1:' + port, username: '1001', password: 's3cret', transport: 'udp' });
    core.getAudioDevices();
    core.isRegistered();
    core.getExtension();
    await pause();
    if (typeof core.shutdown() !== 'boolean') throw new Error('shutdown');
    if (Math.random() < 0.3 && core.shutdown() !== true) throw new Error('second shutdown');
    await pause();
  }
}

if (isMainThread) {
  (async () => {
    for (let r = 0; r < Number(rounds); r++) {
      const done = [];
      for (let w = 0; w < Number(workers); w++) {
        const worker = new Worker(__filename, { workerData: [addon, port, logDir, workers, rounds, cycles] });
        done.push(new Promise((resolve, reject) => {
          worker.once('error', reject);
          worker.once('exit', (code) => (code === 0 ? resolve() : reject(new Error('worker exit ' + code))));
        }));
      }
      await cycle();
      await Promise.all(done);
    }
    console.log('final', core.shutdown());
  })().catch((e) => { console.error(e); process.exit(3); });
} else {
  cycle();
}
`;

test('initialize/registerAccount/shutdown looped from six workers and the main thread: no abort, no hang', async () => {
  const sipp = await startSippPeer('reg_registrar.xml', 'udp', 120);
  const port = sipp.port;
  try {
    const dir = tempDir('worker-stress-');
    const script = writeScript(dir, 'stress.js', STRESS);
    for (let run = 0; run < 2; run++) {
      const logDir = path.join(dir, `logs${run}`);
      const r = await runScript(script, [mainBinary(), String(port), logDir, '6', '3', '3'], 90000);
      assert.strictEqual(r.signal, null, `run ${run}: killed by ${r.signal}\n${r.stderr}`);
      assert.strictEqual(r.status, 0, `run ${run}:\n${r.stderr}`);
      // The last shutdown of the process finds the engine stopped.
      assert.strictEqual(r.stdout.trim(), 'final true');
      const sip = logMessages(logDir, 'sip.log', 'SipManager');
      const started = sip.filter((m) => m === 'SIP Manager initialized successfully').length;
      assert.ok(started >= 1);
      assert.strictEqual(sip.filter((m) => m === 'SIP Manager shutdown complete').length, started);
    }
  } finally {
    await sipp.stop();
  }
});

// The main thread and one worker each call initialize with their own
// callback; the worker registers. `owner` says who called initialize last.
const OWNER = `
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');
const [addon, port, logDir, owner, workerEnd] = isMainThread ? process.argv.slice(2) : workerData;
const core = require(addon);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cfg = { logDir, localPort: 0, transport: 'udp' };
const account = { server: '127.0.0.1:' + port, username: '1001', password: 's3cret', transport: 'udp' };

if (isMainThread) {
  (async () => {
    const mainEvents = [];
    const onMain = (e) => mainEvents.push(JSON.parse(e).EventType);
    if (owner === 'worker') core.initialize(cfg, onMain);
    const worker = new Worker(__filename, { workerData: [addon, port, logDir, owner, workerEnd] });
    const workerEvents = await new Promise((resolve, reject) => {
      worker.once('error', reject);
      worker.once('message', resolve);
    });
    if (owner === 'main') core.initialize(cfg, onMain);
    core.registerAccount(account);
    await sleep(1500);
    const seenByMain = mainEvents.slice();
    if (workerEnd === 'terminate') {
      await worker.terminate();
    } else {
      worker.postMessage('exit');
      await new Promise((r) => worker.once('exit', r));
    }
    const runningAfterWorker = core.isRegistered();
    const restarted = core.initialize(cfg, onMain);
    console.log(JSON.stringify({ workerEvents, seenByMain, runningAfterWorker, restarted, shutdown: core.shutdown() }));
  })().catch((e) => { console.error(e); process.exit(3); });
} else {
  const events = [];
  core.initialize(cfg, (e) => events.push(JSON.parse(e).EventType));
  if (owner === 'worker') core.registerAccount(account);
  setTimeout(() => parentPort.postMessage(events), 1500);
  parentPort.on('message', (m) => {
    if (m === 'exit') process.exit(0);  // leaves without shutdown
  });
}
`;

test('events go to the last initialize; the owner worker ending stops the engine, another one does not', async () => {
  const sipp = await startSippPeer('reg_registrar.xml', 'udp', 120);
  const port = sipp.port;
  try {
    const dir = tempDir('worker-owner-');
    const script = writeScript(dir, 'owner.js', OWNER);
    const cases = [
      // The worker initialized last: it owns the engine and gets the events;
      // its end (exit or terminate) shuts the engine down.
      { owner: 'worker', workerEnd: 'exit', workerGetsEvents: true, mainGetsEvents: false, stoppedByWorker: true },
      { owner: 'worker', workerEnd: 'terminate', workerGetsEvents: true, mainGetsEvents: false, stoppedByWorker: true },
      // The main thread initialized last: the worker's end changes nothing.
      { owner: 'main', workerEnd: 'exit', workerGetsEvents: false, mainGetsEvents: true, stoppedByWorker: false },
    ];
    for (const c of cases) {
      const name = `${c.owner}/${c.workerEnd}`;
      const logDir = path.join(dir, `logs-${c.owner}-${c.workerEnd}`);
      const r = await runScript(script, [mainBinary(), String(port), logDir, c.owner, c.workerEnd], 30000);
      assert.strictEqual(r.signal, null, `${name}: killed by ${r.signal}\n${r.stderr}`);
      assert.strictEqual(r.status, 0, `${name}:\n${r.stderr}`);
      const out = JSON.parse(r.stdout.trim());
      // The worker registered only when it owned the engine; the main thread
      // always registers after the worker reported.
      assert.strictEqual(out.workerEvents.includes('registration-state'), c.workerGetsEvents, name);
      assert.strictEqual(out.seenByMain.includes('registration-state'), c.mainGetsEvents, name);
      assert.strictEqual(out.runningAfterWorker, !c.stoppedByWorker, name);
      assert.strictEqual(out.restarted, true, name);
      assert.strictEqual(out.shutdown, true, name);

      const sip = logMessages(logDir, 'sip.log', 'SipManager');
      const bridge = logMessages(logDir, 'native-bridge.log', 'NativeBridge');
      const stopLine = 'Environment that started the engine is ending; shutting the engine down';
      assert.strictEqual(bridge.includes(stopLine), c.stoppedByWorker, name);
      // A start after the worker's end is a fresh one only when the worker stopped the engine.
      assert.strictEqual(sip.filter((m) => m === 'SIP Manager initialized successfully').length,
        c.stoppedByWorker ? 2 : 1, name);
      assert.strictEqual(sip.filter((m) => m === 'SIP Manager shutdown complete').length,
        c.stoppedByWorker ? 2 : 1, name);
    }
  } finally {
    await sipp.stop();
  }
});
