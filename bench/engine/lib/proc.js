'use strict';
// Readings of a process from outside, from /proc/PID: CPU time of every
// thread (schedstat, in ns), wake-ups (voluntary and involuntary context
// switches of every thread: a voluntary one is a thread going back to sleep
// after a wake-up) and resident memory.
const fs = require('fs');

function statusField(text, name) {
  const m = new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text);
  return m ? Number(m[1]) : 0;
}

// One reading: {at (hrtime ns), cpuNs, switches, rssKiB, threads: {tid: {name, cpuNs, switches}}}.
function sample(pid) {
  const out = { at: process.hrtime.bigint(), cpuNs: 0, switches: 0, rssKiB: 0, threads: {} };
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const dir = `/proc/${pid}/task/${tid}`;
      const cpuNs = Number(fs.readFileSync(`${dir}/schedstat`, 'utf8').split(' ')[0]);
      const status = fs.readFileSync(`${dir}/status`, 'utf8');
      const switches = statusField(status, 'voluntary_ctxt_switches') + statusField(status, 'nonvoluntary_ctxt_switches');
      out.threads[tid] = { name: fs.readFileSync(`${dir}/comm`, 'utf8').trim(), cpuNs, switches };
      out.cpuNs += cpuNs;
      out.switches += switches;
    } catch (e) {
      // the thread ended while we looked
    }
  }
  out.rssKiB = statusField(fs.readFileSync(`/proc/${pid}/status`, 'utf8'), 'VmRSS');
  return out;
}

// Rates between two readings: CPU ms per second, wake-ups per second, and
// the busiest threads (threads that appeared in between count from zero).
function between(a, b) {
  const secs = Number(b.at - a.at) / 1e9;
  const threads = Object.entries(b.threads).map(([tid, t]) => {
    const before = a.threads[tid] || { cpuNs: 0, switches: 0 };
    return { tid, name: t.name, cpuUsPerSec: (t.cpuNs - before.cpuNs) / 1000 / secs,
      wakeupsPerSec: (t.switches - before.switches) / secs };
  }).sort((x, y) => y.cpuUsPerSec - x.cpuUsPerSec);
  return { secs, cpuMsPerSec: (b.cpuNs - a.cpuNs) / 1e6 / secs, wakeupsPerSec: (b.switches - a.switches) / secs,
    threads };
}

module.exports = { sample, between };
