'use strict';
// The engine through Node.js beside baresip, in one run: four figures, each
// measured in every repetition on both engines, with the ratios taken inside
// the repetition (the machine's load changes between them).
//
//   1. Answer latency: sipp calls the agent (and then baresip) one call at a
//      time; the agent answers each "incoming-call" event at once with
//      answerCall from JavaScript. INVITE sent -> 200 received, from sipp's
//      message trace (microseconds). Also the outgoing path: the agent's
//      makeCall (wall clock just before the call) -> the INVITE received by
//      its exchange (sipp).
//   2. Idle: CPU time and wake-ups per second of the agent registered and
//      left alone, of a bare Node.js process and of baresip (registered).
//      Beside them, what one wake-up of a process that does nothing else
//      costs on this machine (a sleeper waking once a second), and a bare
//      Node.js process woken by a timer every 15 s as the agent's keep-alive
//      wakes it: here a wake-up costs more the more memory the process holds
//      (a process of Node's size pays several times what a small one does),
//      so that one is the floor of the agent's idle figure.
//   3. Call CPU: one PCMU call from the agent to baresip (VAD and echo
//      cancelling off), CPU per call-second of each side less its own idle
//      rate. Beside it, in the same window, the floor: a small native loop
//      (engine_call_floor) doing only what any 20 ms RTP sender and receiver
//      must do each frame (wake, read what waits, send one packet to a far
//      end waiting in epoll); on a virtual machine these wake-ups and the
//      far end's are most of a call's cost.
//   4. Memory at rest: resident memory of the agent registered, less that of
//      a bare Node.js process; baresip's in all.
//
// Figures from /proc/PID (schedstat, status) and sipp's traces; the machine
// may be shared, so every figure is given per repetition and as the median.
//
//   node bench/engine/engine_figures.js [--reps 3] [--calls 20] [--idle 30] [--hold 20] [--build build]
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { sample, between } = require('./lib/proc');
const peers = require('./lib/peers');
const { startAgent } = require('./lib/agent');

const { sleep } = peers;

function options() {
  const o = { reps: 3, calls: 20, idle: 30, hold: 20, build: path.join(__dirname, '..', '..', 'build') };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in o) || argv[i + 1] === undefined) throw new Error(`unknown option ${argv[i]}`);
    o[key] = key === 'build' ? path.resolve(argv[i + 1]) : Number(argv[i + 1]);
  }
  o.addon = path.join(o.build, 'addon', 'orvelo_sip_core.node');
  o.relay = path.join(o.build, 'app', 'native-core', 'sipstack', 'tests', 'support', 'orvelo_sip_relay');
  o.floor = path.join(o.build, 'bench', 'engine', 'engine_call_floor');
  return o;
}

// ---------------------------------------------------------------- children

// A bare Node.js process (the baseline of memory and idle cost).
function startBareNode() {
  const proc = spawn(process.execPath, ['-e', 'process.stdin.resume()'], { stdio: ['pipe', 'ignore', 'inherit'] });
  return { pid: proc.pid, stop() { proc.stdin.end(); } };
}

// A process that wakes once a second and does nothing else: its CPU per
// wake-up is what any wake-up costs here (scheduling, caches, and on a
// virtual machine the switch of address space).
function startSleeper() {
  const proc = spawn('perl', ['-e', 'select(undef, undef, undef, 1) while 1'], { stdio: 'ignore' });
  const kill = () => proc.kill('SIGKILL');
  process.once('exit', kill);
  return { pid: proc.pid, stop() { kill(); process.removeListener('exit', kill); } };
}

// A bare Node.js process woken every 15 s by a timer that does nothing: the
// agent's keep-alive rhythm in a process of the agent's size.
function startNodeTicker() {
  const proc = spawn(process.execPath, ['-e', 'setInterval(() => {}, 15000)'], { stdio: 'ignore' });
  const kill = () => proc.kill('SIGKILL');
  process.once('exit', kill);
  return { pid: proc.pid, stop() { kill(); process.removeListener('exit', kill); } };
}

// ---------------------------------------------------------------- figures

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))];

async function measureIdle(o, pids) {
  const from = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, sample(pid)]));
  await sleep(o.idle * 1000);
  const out = {};
  for (const [k, pid] of Object.entries(pids)) {
    const to = sample(pid);
    out[k] = { ...between(from[k], to), rssKiB: to.rssKiB };
  }
  return out;
}

// INVITE received by the exchange (first copy per Call-ID) after each makeCall.
function outgoingTimes(exchange, dialled) {
  const seen = new Set();
  const invites = exchange.messages().filter((m) => m.dir === 'received' && m.text.startsWith('INVITE '))
    .filter((m) => {
      const id = peers.header(m.text, 'Call-ID');
      if (seen.has(id)) return false;
      seen.add(id);
      return true;
    });
  if (invites.length !== dialled.length) throw new Error(`exchange saw ${invites.length}/${dialled.length} INVITEs`);
  return invites.map((m, i) => m.at - dialled[i]);
}

// The floor of a call's media loop, measured for `seconds` (see the top).
function callFloor(o, seconds) {
  return new Promise((resolve, reject) => {
    const proc = spawn(o.floor, [String(seconds)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.once('error', reject);
    proc.once('exit', (code) => {
      const m = /^floor ([\d.]+) ([\d.]+)/.exec(out);
      if (code !== 0 || !m) reject(new Error(`engine_call_floor failed (${code}): ${out}`));
      else resolve({ cpuMsPerSec: Number(m[1]), wakeupsPerSec: Number(m[2]) });
    });
  });
}

async function callCost(o, relayPort, baresip) {
  const agent = await startAgent(o.addon, `127.0.0.1:${relayPort}`);
  try {
    const pids = { agent: agent.pid, baresip: baresip.proc.pid };
    await sleep(1000);
    const idle = await measureIdle({ idle: 5 }, pids);
    agent.send('call 1');
    if ((await agent.next()) !== 'connected') throw new Error('the call did not connect');
    await sleep(1000);
    const [held, floor] = await Promise.all([measureIdle({ idle: o.hold }, pids), callFloor(o, o.hold)]);
    agent.send('hangup');
    await agent.next();
    const out = {};
    for (const k of Object.keys(pids)) out[k] = held[k].cpuMsPerSec - idle[k].cpuMsPerSec;
    out.agentThreads = held.agent.threads.slice(0, 6);
    out.floor = floor.cpuMsPerSec;
    return out;
  } finally {
    await agent.stop();
  }
}

async function repetition(o) {
  const farPort = await peers.freePort();
  const relay = await peers.startRelay(o.relay, farPort);
  const baresip = await peers.startBaresip(farPort, `127.0.0.1:${relay.port}`);
  const exchange = await peers.startExchange(600);
  const bare = startBareNode();
  const sleeper = startSleeper();
  const ticker = startNodeTicker();
  let agent = null;
  try {
    agent = await startAgent(o.addon, `127.0.0.1:${exchange.port}`);
    // Start-up work settles first: the first device check (3 s after the
    // start), the REGISTER transaction's linger (5 s after its answer), the
    // first garbage collections, and the agent's own start-up timeouts (10 s:
    // a cleared Node.js timer still wakes its loop once at its due time).
    await sleep(12000);
    const idle = await measureIdle(o, { agent: agent.pid, bare: bare.pid, baresip: baresip.proc.pid,
      sleeper: sleeper.pid, ticker: ticker.pid });
    const answer = await peers.answerTimes(`127.0.0.1:${agent.port}`, '1001', o.calls);
    const baresipAnswer = await peers.answerTimes(`127.0.0.1:${baresip.sipPort}`, 'far', o.calls);
    agent.send(`dial ${o.calls}`);
    const line = await agent.next();
    if (!line.startsWith('dialled ')) throw new Error(`dial: ${line}`);
    const outgoing = outgoingTimes(exchange, line.slice(8).split(' ').map(Number));
    await agent.stop();
    agent = null;
    const call = await callCost(o, relay.port, baresip);
    return { idle, answer, baresipAnswer, outgoing, call };
  } finally {
    if (agent) await agent.stop();
    bare.stop();
    sleeper.stop();
    ticker.stop();
    exchange.stop();
    relay.stop();
    baresip.stop();
  }
}

// ---------------------------------------------------------------- report

const f = (x, d = 3) => x.toFixed(d);
const wakeCost = (r) => r.idle.sleeper.cpuMsPerSec / Math.max(r.idle.sleeper.wakeupsPerSec, 1e-9);

function printRepetition(i, r) {
  const a = r.answer;
  console.log(`\nrepetition ${i + 1}`);
  console.log(`  answer INVITE->200 ms: agent median ${f(median(a), 2)} p90 ${f(pct(a, 0.9), 2)} ` +
    `min ${f(Math.min(...a), 2)} first ${f(a[0], 2)} | baresip median ${f(median(r.baresipAnswer), 2)} ` +
    `| ratio ${f(median(a) / median(r.baresipAnswer), 2)}`);
  console.log(`  outgoing makeCall->INVITE ms: median ${f(median(r.outgoing), 2)} p90 ${f(pct(r.outgoing, 0.9), 2)} ` +
    `first ${f(r.outgoing[0], 2)}`);
  const id = r.idle;
  console.log(`  idle CPU ms/s: agent ${f(id.agent.cpuMsPerSec)} (${f(id.agent.wakeupsPerSec, 1)} wake-ups/s), ` +
    `bare node ${f(id.bare.cpuMsPerSec)} (${f(id.bare.wakeupsPerSec, 1)}), ` +
    `engine's share ${f(id.agent.cpuMsPerSec - id.bare.cpuMsPerSec)} | baresip ${f(id.baresip.cpuMsPerSec)} ` +
    `(${f(id.baresip.wakeupsPerSec, 1)})`);
  console.log(`  one wake-up of a do-nothing process: ${f(wakeCost(r), 3)} ms CPU ` +
    `(${f(id.sleeper.wakeupsPerSec, 1)} wake-ups/s); one every 15 s: ${f(wakeCost(r) / 15, 3)} ms/s`);
  console.log(`  bare node woken every 15 s: ${f(id.ticker.cpuMsPerSec)} ms CPU/s (${f(id.ticker.wakeupsPerSec, 2)} ` +
    `wake-ups/s)`);
  const busy = id.agent.threads.filter((t) => t.cpuUsPerSec >= 1 || t.wakeupsPerSec >= 0.1);
  if (busy.length) {
    console.log(`    agent threads awake: ${busy.map((t) => `${t.name} ${f(t.cpuUsPerSec, 1)} us/s ` +
      `${f(t.wakeupsPerSec, 1)}/s`).join(', ')}`);
  }
  console.log(`  call CPU ms/call-s: agent ${f(r.call.agent, 2)} | baresip ${f(r.call.baresip, 2)} ` +
    `| ratio ${f(r.call.agent / r.call.baresip, 2)}`);
  console.log(`    floor of a 20 ms media loop here: ${f(r.call.floor, 2)} ms/s = ${f(r.call.floor / r.call.baresip, 2)}x ` +
    `baresip; agent = ${f(r.call.agent / r.call.floor, 2)}x the floor`);
  console.log(`    agent's busiest threads: ${r.call.agentThreads.map((t) => `${t.name} ${f(t.cpuUsPerSec / 1000, 2)} ms/s`)
    .join(', ')}`);
  console.log(`  memory at rest MiB: agent ${f(id.agent.rssKiB / 1024, 1)} = bare node ${f(id.bare.rssKiB / 1024, 1)} + ` +
    `${f((id.agent.rssKiB - id.bare.rssKiB) / 1024, 1)} | baresip ${f(id.baresip.rssKiB / 1024, 1)}`);
}

function printSummary(rs) {
  const row = (name, agent, baresip, ratio, goal) => console.log(`${name.padEnd(38)}${agent.padStart(16)}` +
    `${baresip.padStart(12)}  ${ratio.padEnd(22)} ${goal}`);
  const m = (fn) => median(rs.map(fn));
  const range = (fn) => `${f(Math.min(...rs.map(fn)), 2)}-${f(Math.max(...rs.map(fn)), 2)}`;
  console.log(`\nmedians of ${rs.length} repetitions (ratios taken inside each repetition)`);
  row('figure', 'agent (Node)', 'baresip', 'ratio (range)', 'goal');
  row('answer INVITE->200, median ms', f(m((r) => median(r.answer)), 2), f(m((r) => median(r.baresipAnswer)), 2),
    `${f(m((r) => median(r.answer) / median(r.baresipAnswer)), 1)}x (${range((r) => median(r.answer) / median(r.baresipAnswer))})`,
    'at most 2 ms');
  row('  p90 / min / first call ms', `${f(m((r) => pct(r.answer, 0.9)), 1)}/${f(m((r) => Math.min(...r.answer)), 1)}/` +
    `${f(m((r) => r.answer[0]), 1)}`, '', '', '');
  row('outgoing makeCall->INVITE, median ms', f(m((r) => median(r.outgoing)), 2), '-', '-', 'at most 1 ms');
  row('idle registered, CPU ms/s', f(m((r) => r.idle.agent.cpuMsPerSec)), f(m((r) => r.idle.baresip.cpuMsPerSec)),
    // baresip may not wake at all in a short window: then there is no ratio.
    rs.every((r) => r.idle.baresip.cpuMsPerSec > 0)
      ? `${f(m((r) => r.idle.agent.cpuMsPerSec / r.idle.baresip.cpuMsPerSec), 1)}x` : '- (baresip slept)',
    'at most 0.05 ms/s');
  row('  engine share (less bare node) ms/s', f(m((r) => r.idle.agent.cpuMsPerSec - r.idle.bare.cpuMsPerSec)), '', '', '');
  row('  wake-ups/s', f(m((r) => r.idle.agent.wakeupsPerSec), 2), f(m((r) => r.idle.baresip.wakeupsPerSec), 2), '', '');
  row('  CPU of one do-nothing wake-up, ms', f(m(wakeCost)), '', '', '');
  row('  bare node woken every 15 s, ms/s', f(m((r) => r.idle.ticker.cpuMsPerSec)), '', '', '');
  row('call CPU ms per call-second', f(m((r) => r.call.agent), 2), f(m((r) => r.call.baresip), 2),
    `${f(m((r) => r.call.agent / r.call.baresip), 2)}x (${range((r) => r.call.agent / r.call.baresip)})`,
    'at most 0.30x');
  row('  floor: a bare 20 ms media loop', f(m((r) => r.call.floor), 2), '',
    `${f(m((r) => r.call.floor / r.call.baresip), 2)}x (${range((r) => r.call.floor / r.call.baresip)})`, '');
  row('  agent / floor', `${f(m((r) => r.call.agent / r.call.floor), 2)}x`, '', '', '');
  row('memory at rest MiB', `node + ${f(m((r) => (r.idle.agent.rssKiB - r.idle.bare.rssKiB) / 1024), 1)}`,
    f(m((r) => r.idle.baresip.rssKiB / 1024), 1), '-', 'at most node + 6 MiB');
}

async function main() {
  const o = options();
  for (const file of [o.addon, o.relay, o.floor]) if (!fs.existsSync(file)) throw new Error(`build first: ${file}`);
  console.log(`engine (Node.js ${process.version}) beside baresip: ${o.reps} repetitions, ${o.calls} calls each way, ` +
    `idle ${o.idle} s, one call held ${o.hold} s; loopback, PCMU, null sound device`);
  const rs = [];
  for (let i = 0; i < o.reps; i++) {
    rs.push(await repetition(o));
    printRepetition(i, rs[i]);
  }
  printSummary(rs);
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
