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

const seconds = Number(process.argv[2] || 30);
const buildDir = path.resolve(process.argv[3] || path.join(__dirname, '..', '..', 'build'));
const addonPath = path.join(buildDir, 'addon', 'orvelo_sip_core.node');
const relayPath = path.join(buildDir, 'app', 'native-core', 'sipstack', 'tests', 'support', 'orvelo_sip_relay');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------- readings

function sample(pid) {
  let cpuNs = 0;
  let switches = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const dir = `/proc/${pid}/task/${tid}`;
      cpuNs += Number(fs.readFileSync(`${dir}/schedstat`, 'utf8').split(' ')[0]);
      const status = fs.readFileSync(`${dir}/status`, 'utf8');
      const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
      switches += field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches');
    } catch (e) {
      // the thread ended while we looked
    }
  }
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rssKiB = Number((status.match(/^VmRSS:\s+(\d+)/m) || [0, 0])[1]);
  return { at: process.hrtime.bigint(), cpuNs, switches, rssKiB };
}

function between(a, b) {
  const secs = Number(b.at - a.at) / 1e9;
  return { secs, cpuMsPerSec: (b.cpuNs - a.cpuNs) / 1e6 / secs, wakeupsPerSec: (b.switches - a.switches) / secs };
}

// ---------------------------------------------------------------- peers

function baresipConfig(dir, sipPort, ctrlPort, rtpFrom) {
  return `poll_method\t\tepoll
sip_listen\t\t127.0.0.1:${sipPort}
sip_trans_def\t\tudp
call_local_timeout\t120
call_max_calls\t\t8
audio_player\t\taubridge,nil
audio_source\t\tausine,440
audio_alert\t\taubridge,nil
ausrc_srate\t\t48000
auplay_srate\t\t48000
ausrc_channels\t\t2
auplay_channels\t\t2
rtp_ports\t\t${rtpFrom}-${rtpFrom + 40}
rtcp_mux\t\tno
jitter_buffer_delay\t5-10
dns_server\t\t127.0.0.1:53
module_path\t\t/usr/lib/baresip/modules
module\t\t\tg711.so
module\t\t\tausine.so
module\t\t\taubridge.so
module_app\t\taccount.so
module_app\t\tmenu.so
module_app\t\tctrl_tcp.so
ctrl_tcp_listen\t\t127.0.0.1:${ctrlPort}
`;
}

async function startBaresip(freePort) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'call-cost-baresip-'));
  const sipPort = await freePort();
  const ctrlPort = await freePort();
  const rtpFrom = 30000 + 2 * Math.floor(Math.random() * 10000);
  fs.writeFileSync(path.join(dir, 'config'), baresipConfig(dir, sipPort, ctrlPort, rtpFrom));
  fs.writeFileSync(path.join(dir, 'accounts'),
    `<sip:far@127.0.0.1:${sipPort}>;regint=0;answermode=auto;audio_codecs=PCMU\n`);
  const log = fs.openSync(path.join(dir, 'baresip.log'), 'w');
  const proc = spawn('baresip', ['-f', dir, '-n', '127.0.0.1'], { stdio: ['ignore', log, log] });
  const net = require('net');
  const end = Date.now() + 5000;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(ctrlPort, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) break;
    if (Date.now() > end) throw new Error('baresip did not start: ' + fs.readFileSync(path.join(dir, 'baresip.log')));
    await sleep(50);
  }
  return {
    proc, sipPort,
    stop() {
      proc.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function startRelay(farPort) {
  const proc = spawn(relayPath, ['127.0.0.1', String(farPort)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      const m = /port (\d+)/.exec(String(d));
      if (m) resolve(Number(m[1]));
    });
    proc.once('exit', () => reject(new Error('relay failed')));
  });
  return { port, stop() { proc.stdin.end(); } };
}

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
  const { freePort } = require('../../app/native-core/tests/js/engine_support');
  const baresip = await startBaresip(freePort);
  const relay = await startRelay(baresip.sipPort);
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
