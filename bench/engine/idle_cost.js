'use strict';
// Idle cost of the SIP core: CPU time and wake-ups per second of a Node
// process whose engine is started and registered (to a sipp registrar on
// 127.0.0.1) and then left alone, beside a bare Node process measured the
// same way. The figures are read from outside the measured process, from
// /proc/PID/task/*: schedstat (time on the CPU, in ns) and status (voluntary
// and involuntary context switches: a voluntary one is a thread going back
// to sleep after a wake-up). The goal for the engine's own share is below
// 0.1 ms of CPU per second.
//
//   node bench/engine/idle_cost.js [seconds=10] [path/to/orvelo_sip_core.node]
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const seconds = Number(process.argv[2] || 10);
const addonPath = path.resolve(process.argv[3] || path.join(__dirname, '..', '..', 'build', 'addon',
  'orvelo_sip_core.node'));

// One reading of every thread of process pid.
function sample(pid) {
  const threads = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const dir = `/proc/${pid}/task/${tid}`;
      const cpuNs = Number(fs.readFileSync(`${dir}/schedstat`, 'utf8').split(' ')[0]);
      const status = fs.readFileSync(`${dir}/status`, 'utf8');
      const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
      threads[tid] = {
        name: fs.readFileSync(`${dir}/comm`, 'utf8').trim(),
        cpuNs,
        switches: field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches'),
      };
    } catch (e) {
      // the thread ended while we looked
    }
  }
  return threads;
}

// Per thread and in total: CPU microseconds and wake-ups per second between
// two readings (threads that appeared count from zero).
function rates(before, after, secs) {
  const rows = [];
  for (const [tid, a] of Object.entries(after)) {
    const b = before[tid] || { cpuNs: 0, switches: 0 };
    rows.push({ tid, name: a.name, cpuUsPerSec: (a.cpuNs - b.cpuNs) / 1000 / secs,
      wakeupsPerSec: (a.switches - b.switches) / secs });
  }
  const total = rows.reduce((t, r) => ({ cpuUsPerSec: t.cpuUsPerSec + r.cpuUsPerSec,
    wakeupsPerSec: t.wakeupsPerSec + r.wakeupsPerSec }), { cpuUsPerSec: 0, wakeupsPerSec: 0 });
  return { total, threads: rows.sort((x, y) => y.cpuUsPerSec - x.cpuUsPerSec) };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Child: start the engine (or not), say "ready", then idle until stdin ends.
async function child(mode) {
  let core = null;
  if (mode === 'engine') {
    core = require(addonPath);
    const logDir = fs.mkdtempSync('/tmp/orvelo-idle-');
    process.on('exit', () => fs.rmSync(logDir, { recursive: true, force: true }));
    if (!core.initialize({ logDir, localPort: 0, transport: 'udp' }, () => {})) throw new Error('initialize failed');
    core.registerAccount({ server: process.env.IDLE_REGISTRAR, username: '1001', password: 's3cret', transport: 'udp' });
    for (let i = 0; i < 100 && !core.isRegistered(); i++) await sleep(50);
    if (!core.isRegistered()) throw new Error('not registered');
  }
  process.stdin.on('data', () => {});
  process.stdin.on('end', () => {
    if (core) {
      core.unregisterAccount();
      core.shutdown();
    }
  });
  process.stdout.write('ready\n');
}

// Runs a child and measures it from here while it idles.
async function measure(mode, env) {
  const proc = spawn(process.execPath, [__filename, String(seconds), addonPath], {
    env: { ...process.env, ...env, IDLE_MODE: mode }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((r) => proc.once('exit', r));
  await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
    proc.once('exit', () => reject(new Error(`${mode} run failed`)));
  });
  await sleep(1000);  // let start-up work settle
  const before = sample(proc.pid);
  await sleep(seconds * 1000);
  const after = sample(proc.pid);
  proc.stdin.end();
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
  return rates(before, after, seconds);
}

function print(label, r) {
  console.log(`${label}: ${(r.total.cpuUsPerSec / 1000).toFixed(3)} ms CPU/s, ` +
    `${r.total.wakeupsPerSec.toFixed(1)} wake-ups/s`);
  // Busy threads, and every named one (an idle media clock shows as zero).
  for (const t of r.threads.filter((x) => x.cpuUsPerSec >= 1 || x.wakeupsPerSec >= 0.1 || x.name !== 'node')) {
    console.log(`  ${t.name.padEnd(16)} ${t.cpuUsPerSec.toFixed(1).padStart(8)} us/s ` +
      `${t.wakeupsPerSec.toFixed(1).padStart(6)} wake-ups/s`);
  }
}

async function main() {
  // The registrar and its helpers live with the add-on's tests.
  const { startSippPeer } = require('../../app/native-core/tests/js/engine_support');
  const sipp = await startSippPeer('reg_registrar.xml', 'udp', seconds + 60);
  try {
    console.log(`idle for ${seconds} s after initialize + registerAccount (registrar 127.0.0.1:${sipp.port})`);
    const bare = await measure('bare', {});
    const engine = await measure('engine', { IDLE_REGISTRAR: `127.0.0.1:${sipp.port}` });
    print('bare node      ', bare);
    print('node + engine  ', engine);
    console.log(`engine's share: ${((engine.total.cpuUsPerSec - bare.total.cpuUsPerSec) / 1000).toFixed(3)} ms CPU/s, ` +
      `${(engine.total.wakeupsPerSec - bare.total.wakeupsPerSec).toFixed(1)} wake-ups/s (goal: below 0.1 ms/s)`);
  } finally {
    await sipp.stop();
  }
}

if (process.env.IDLE_MODE) {
  child(process.env.IDLE_MODE).catch((e) => {
    console.error(e.stack || String(e));
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(e.stack || String(e));
    process.exit(1);
  });
}
