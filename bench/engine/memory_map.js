'use strict';
// Where the agent's memory at rest lies: the agent (agent.js, registered at
// a sipp exchange, idle) beside a bare Node.js process, resident memory per
// mapping from /proc/PID/smaps, grouped by file (anonymous mappings, heap and
// stacks as one group each), the agent's less the bare process's, largest
// first. Each group is split into clean (shared or private, read from a file
// and droppable) and dirty private memory (written: relocations, data, heap).
//
//   node bench/engine/memory_map.js [--settle 12] [--build build] [--all 0] [--detail NAME]
// --all 1 lists every group, also those of equal size in both processes;
// --detail lists the mappings of the files whose name contains NAME one by
// one (address range, permissions, offset, size, resident and dirty KiB).
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const peers = require('./lib/peers');
const { startAgent } = require('./lib/agent');

function options() {
  const o = { settle: 12, all: 0, detail: '', build: path.join(__dirname, '..', '..', 'build') };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in o) || argv[i + 1] === undefined) throw new Error(`unknown option ${argv[i]}`);
    o[key] = key === 'build' ? path.resolve(argv[i + 1]) : key === 'detail' ? argv[i + 1] : Number(argv[i + 1]);
  }
  o.addon = path.join(o.build, 'addon', 'orvelo_sip_core.node');
  return o;
}

// {group: {rss, clean, dirty}} in KiB.
function mappings(pid) {
  const groups = {};
  let cur = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const file = head[1].trim();
      const name = !file ? '[anonymous]' : file.startsWith('[') ? file.replace(/:.*/, ']') : path.basename(file);
      cur = groups[name] || (groups[name] = { rss: 0, clean: 0, dirty: 0 });
      continue;
    }
    const m = /^(Rss|Shared_Clean|Private_Clean|Shared_Dirty|Private_Dirty):\s+(\d+) kB/.exec(line);
    if (!m || !cur) continue;
    const kib = Number(m[2]);
    if (m[1] === 'Rss') cur.rss += kib;
    else if (m[1].endsWith('Clean')) cur.clean += kib;
    else cur.dirty += kib;
  }
  return groups;
}

// The mappings of files whose name contains `part`, one line each.
function detail(pid, part) {
  const out = [];
  let cur = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) (\S+) \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      cur = head[5].includes(part) ? { range: `${head[1]}-${head[2]}`, perms: head[3], offset: head[4],
        kib: (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024, rss: 0, dirty: 0, file: path.basename(head[5]) } : null;
      if (cur) out.push(cur);
      continue;
    }
    const m = /^(Rss|Private_Dirty|Shared_Dirty):\s+(\d+) kB/.exec(line);
    if (m && cur) cur[m[1] === 'Rss' ? 'rss' : 'dirty'] += Number(m[2]);
  }
  return out;
}

function rollup(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(/^Rss:\s+(\d+)/m.exec(text)[1]);
}

async function main() {
  const o = options();
  if (!fs.existsSync(o.addon)) throw new Error(`build first: ${o.addon}`);
  const exchange = await peers.startExchange(120);
  const bare = spawn(process.execPath, ['-e', 'process.stdin.resume()'], { stdio: ['pipe', 'ignore', 'inherit'] });
  let agent = null;
  try {
    agent = await startAgent(o.addon, `127.0.0.1:${exchange.port}`);
    await peers.sleep(o.settle * 1000);
    const a = mappings(agent.pid);
    const b = mappings(bare.pid);
    const total = (rollup(agent.pid) - rollup(bare.pid)) / 1024;
    console.log(`memory at rest: agent ${(rollup(agent.pid) / 1024).toFixed(1)} MiB = bare node ` +
      `${(rollup(bare.pid) / 1024).toFixed(1)} + ${total.toFixed(2)} MiB`);
    const rows = [...new Set([...Object.keys(a), ...Object.keys(b)])].map((name) => {
      const x = a[name] || { rss: 0, clean: 0, dirty: 0 };
      const y = b[name] || { rss: 0, clean: 0, dirty: 0 };
      return { name, rss: x.rss - y.rss, clean: x.clean - y.clean, dirty: x.dirty - y.dirty, agent: x.rss };
    }).filter((r) => o.all || r.rss !== 0).sort((p, q) => q.rss - p.rss);
    console.log(`${'mapping'.padEnd(40)}${'+KiB'.padStart(8)}${'clean'.padStart(8)}${'dirty'.padStart(8)}` +
      `${'agent KiB'.padStart(11)}`);
    for (const r of rows) {
      console.log(`${r.name.slice(0, 39).padEnd(40)}${String(r.rss).padStart(8)}${String(r.clean).padStart(8)}` +
        `${String(r.dirty).padStart(8)}${String(r.agent).padStart(11)}`);
    }
    if (o.detail) {
      for (const [who, pid] of [['agent', agent.pid], ['bare node', bare.pid]]) {
        console.log(`\n${who}: mappings of ${o.detail}`);
        for (const d of detail(pid, o.detail)) {
          console.log(`  ${d.file} ${d.range} ${d.perms} off ${d.offset} ${d.kib} KiB: rss ${d.rss} dirty ${d.dirty}`);
        }
      }
    }
  } finally {
    if (agent) await agent.stop();
    bare.stdin.end();
    exchange.stop();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
