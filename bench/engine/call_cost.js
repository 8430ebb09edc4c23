'use strict';
// Cost of live calls: a Node process with the engine places 1, then 4 PCMU
// calls to baresip (auto-answer, a 440 Hz tone as its microphone) through a
// small registering relay on 127.0.0.1, holds them up for a while, and is
// measured from outside beside baresip itself in the same run:
//   - CPU per call-second: CPU time of the hold window, less the process's
//     own idle rate, divided by calls x seconds;
//   - wake-ups per second of the hold window (voluntary and involuntary
//     context switches of every thread);
//   - RSS growth per call: resident memory at the end of the hold window
//     less that before the calls, divided by the calls.
// Figures come from /proc/PID/task/*/schedstat, .../status and
// /proc/PID/status. Goals: the engine's CPU per call-second at most 0.3 x
// baresip's, and no more memory per call than baresip.
//
// VAD and echo cancelling are off in the engine (baresip uses neither here):
// with the null sound device (silence) and VAD on, the engine would send
// almost no packets and its figure would not be a call's.
//
// The engine keeps one call talking and puts the others on hold (an agent
// talks to one party at a time), so of 4 calls 3 are held by the engine.
//
//   node bench/engine/call_cost.js [seconds=30] [build folder=build]
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { lineReader } = require('./lib/agent');
const { sample, between } = require('./lib/proc');
const peers = require('./lib/peers');

const seconds = Number(process.argv[2] || 30);
const buildDir = path.resolve(process.argv[3] || path.join(__dirname, '..', '..', 'build'));
const addonPath = path.join(buildDir, 'addon', 'orvelo_sip_core.node');
const relayPath = path.join(buildDir, 'app', 'native-core', 'sipstack', 'tests', 'support', 'orvelo_sip_relay');
const { sleep } = peers;

// ---------------------------------------------------------------- engine child

// Starts the engine, registers at the relay, then follows its parent's
// lines on stdin: "call N" places N calls one after another (each waits for
// its "call-connected"), "hangup" hangs them all up; stdin's end shuts down.
async function child() {
  const core = require(addonPath);
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'call-cost-engine-'));
  process.on('exit', () => fs.rmSync(logDir, { recursive: true, force: true }));
  const events = [];
  const ok = core.initialize({ logDir, localPort: 0, transport: 'udp', logLevel: 2, vad: false, echoCancel: false,
    ecTailLen: 0 },
    (text) => events.push(JSON.parse(text)));
  if (ok !== true) throw new Error('initialize failed');
  core.registerAccount({ server: `127.0.0.1:${process.env.COST_RELAY}`, username: 'agent', password: 'secret',
    transport: 'udp' });
  for (let i = 0; i < 200 && !core.isRegistered(); i++) await sleep(25);
  if (!core.isRegistered()) throw new Error('not registered');
  const count = (type) => events.filter((e) => e.EventType === type).length;
  const waitCount = async (type, n) => {
    for (let i = 0; i < 400 && count(type) < n; i++) await sleep(25);
    if (count(type) < n) throw new Error(`no ${type} (${count(type)}/${n}): ${JSON.stringify(events.slice(-5))}`);
  };
  let buffer = '';
  process.stdin.on('data', async (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      try {
        if (line.startsWith('call ')) {
          const n = Number(line.slice(5));
          for (let i = 0; i < n; i++) {
            if (!core.makeCall({ Number: 'far', Name: 'Far End', SessionUuid: `s-${i}` })) throw new Error('makeCall');
            await waitCount('call-connected', i + 1);
          }
          await sleep(500);
          process.stdout.write(`connected ${count('call-hold')}\n`);
        } else if (line === 'hangup') {
          const up = count('call-connected');
          core.hangupAll();
          await waitCount('call-disconnected', up);
          process.stdout.write('down\n');
        }
      } catch (e) {
        console.error(e.stack || String(e));
        process.exit(1);
      }
    }
  });
  process.stdin.on('end', () => {
    core.unregisterAccount();
    core.shutdown();
  });
  process.stdout.write('ready\n');
}

// ---------------------------------------------------------------- parent

async function round(calls, relayPort, baresip) {
  const proc = spawn(process.execPath, [__filename, String(seconds), buildDir], {
    env: { ...process.env, COST_MODE: 'engine', COST_RELAY: String(relayPort) }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((r) => proc.once('exit', r));
  const next = lineReader(proc.stdout);
  if ((await next()) !== 'ready') throw new Error('engine did not start');
  const pids = { engine: proc.pid, baresip: baresip.proc.pid };
  const read = () => Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, sample(pid)]));

  await sleep(1000);
  const idleFrom = read();
  await sleep(5000);
  const idleTo = read();
  proc.stdin.write(`call ${calls}\n`);
  const connected = await next();
  await sleep(1000);
  const holdFrom = read();
  await sleep(seconds * 1000);
  const holdTo = read();
  proc.stdin.write('hangup\n');
  await next();
  proc.stdin.end();
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);

  const out = { calls, held: Number(connected.split(' ')[1] || 0) };
  for (const who of Object.keys(pids)) {
    const idle = between(idleFrom[who], idleTo[who]);
    const hold = between(holdFrom[who], holdTo[who]);
    out[who] = {
      idleCpuMsPerSec: idle.cpuMsPerSec,
      cpuMsPerCallSec: (hold.cpuMsPerSec - idle.cpuMsPerSec) / calls,
      wakeupsPerSec: hold.wakeupsPerSec,
      idleWakeupsPerSec: idle.wakeupsPerSec,
      rssMiBPerCall: (holdTo[who].rssKiB - idleTo[who].rssKiB) / 1024 / calls,
    };
  }
  return out;
}

async function main() {
  if (!fs.existsSync(addonPath) || !fs.existsSync(relayPath)) {
    throw new Error(`build first: ${addonPath} and ${relayPath}`);
  }
  const baresip = await peers.startBaresip(await peers.freePort());
  const relay = await peers.startRelay(relayPath, baresip.sipPort);
  const results = [];
  try {
    for (const calls of [1, 4]) results.push(await round(calls, relay.port, baresip));
  } finally {
    relay.stop();
    baresip.stop();
  }
  console.log(`PCMU calls to baresip held ${seconds} s (the engine holds all but the newest)`);
  const f = (x, d = 3) => x.toFixed(d).padStart(8);
  for (const r of results) {
    console.log(`\n${r.calls} call(s), ${r.held} put on hold by the engine`);
    console.log('               CPU ms/call-s  wake-ups/s (idle)   RSS MiB/call   idle CPU ms/s');
    for (const who of ['engine', 'baresip']) {
      const x = r[who];
      console.log(`  ${who.padEnd(10)} ${f(x.cpuMsPerCallSec)}      ${f(x.wakeupsPerSec, 1)} (${x.idleWakeupsPerSec.toFixed(1)})` +
        `   ${f(x.rssMiBPerCall)}       ${f(x.idleCpuMsPerSec)}`);
    }
    const ratio = r.engine.cpuMsPerCallSec / r.baresip.cpuMsPerCallSec;
    console.log(`  engine/baresip CPU per call-second: ${ratio.toFixed(2)} (goal: at most 0.30); ` +
      `memory per call: engine ${r.engine.rssMiBPerCall.toFixed(3)} MiB vs baresip ` +
      `${r.baresip.rssMiBPerCall.toFixed(3)} MiB (goal: no more than baresip, 0.24 MiB)`);
  }
}

if (process.env.COST_MODE === 'engine') {
  child().catch((e) => {
    console.error(e.stack || String(e));
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(e.stack || String(e));
    process.exit(1);
  });
}
