'use strict';
// Shared by the engine and account Node tests: temporary log folders, reading
// the day's log files, free ports.
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const dgram = require('dgram');

// Temporary folders, removed when the test process ends.
const madeDirs = [];
process.once('exit', () => {
  for (const d of madeDirs) fs.rmSync(d, { recursive: true, force: true });
});

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// The text of one log file (e.g. "sip.log") of every day folder under logDir.
function readLog(logDir, file) {
  if (!fs.existsSync(logDir)) return '';
  return fs.readdirSync(logDir).sort()
    .map((day) => path.join(logDir, day, file))
    .filter((p) => fs.existsSync(p))
    .map((p) => fs.readFileSync(p, 'utf8'))
    .join('');
}

// The messages of one component, without the time/thread/level prefix.
function logMessages(logDir, file, component) {
  const marker = ` ${component} - `;
  return readLog(logDir, file).split('\n').filter((l) => l.includes(marker))
    .map((l) => l.slice(l.indexOf(marker) + marker.length).replace(/\r$/, ''));
}

function tcpFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

function udpFree(port) {
  return new Promise((resolve) => {
    const u = dgram.createSocket('udp4');
    u.once('error', () => resolve(false));
    u.bind(port, '127.0.0.1', () => u.close(() => resolve(true)));
  });
}

// Claims port number `port` for this process among all test processes on
// the machine: an abstract Unix socket named after the port, which the
// kernel frees when the process ends. The suites run in parallel, and a port
// checked as free is only bound later (by the engine, or a peer that starts
// slowly); the claim keeps every other test, C++ or Node, from picking it in
// between. The C++ test support claims the same names.
const claims = [];
function claim(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(`\0orvelo-test-port-${port}`, () => {
      s.unref();
      claims.push(s);
      resolve(true);
    });
  });
}

// The kernel's range of ephemeral ports: every connect() and every bind to
// port 0 on the machine takes one of them, so a port picked there may be
// taken before the peer binds it.
function ephemeralPorts() {
  try {
    const [low, high] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (low <= high) return { low, high };
  } catch {
    // not Linux's /proc: the kernel's usual range
  }
  return { low: 32768, high: 60999 };
}

// A UDP and TCP port number that was free a moment ago, with the `count` - 1
// ports above it (a peer that listens on several neighbouring ports, as
// baresip does for SIP over TLS or its RTP range). Even, from 20000 up to
// the ephemeral range (else above it). The ports stay claimed until the
// process ends.
async function freePort(count = 1) {
  const ephemeral = ephemeralPorts();
  let low = 20000;
  let high = ephemeral.low - count;
  if (high - low < 2000) {
    low = (ephemeral.high + 2) & ~1;
    high = 65536 - count;
  }
  if (high - low < 2000) {
    low = 20000;
    high = 65536 - count;
  }
  const choices = Math.floor((high - low) / 2) + 1;
  for (let i = 0; i < 200; i++) {
    const port = low + 2 * Math.floor(Math.random() * choices);
    let free = true;
    for (let p = port; p < port + count && free; p++) free = await claim(p);
    for (let p = port; p < port + count && free; p++) free = await tcpFree(p) && await udpFree(p);
    if (free) return port;
  }
  throw new Error('no free port');
}

// Whether port `port` of 127.0.0.1 can be bound for `transport` ('udp', 'tcp') now.
function portFree(port, transport) {
  return transport === 'tcp' ? tcpFree(port) : udpFree(port);
}

module.exports = { tempDir, readLog, logMessages, freePort, portFree };

// sipp as a peer on 127.0.0.1:port, bounded by its own timeout; every
// message it receives or sends is read back from its trace.
const { spawn } = require('child_process');

function startSipp(scenario, port, transport, timeoutSec = 40) {
  const dir = tempDir('sipp-');
  // A scenario of peers/ by name, or any file by its absolute path.
  const file = path.isAbsolute(scenario) ? scenario : path.join(__dirname, 'peers', scenario);
  const proc = spawn('sipp', ['-sf', file, '-i', '127.0.0.1', '-p', String(port),
    '-t', transport === 'tcp' ? 't1' : 'u1', '-timeout', `${timeoutSec}s`, '-trace_msg',
    '-message_file', path.join(dir, 'msg.log'), '-trace_logs', '-log_file', path.join(dir, 'log.log'), '-nostdin'],
  { cwd: dir, stdio: 'ignore' });
  // Never outlive the test process, also when it fails.
  const killOnExit = () => proc.kill('SIGKILL');
  process.once('exit', killOnExit);
  proc.once('exit', () => process.removeListener('exit', killOnExit));
  return {
    dir,
    pid: proc.pid,
    // Each message as {dir: 'received'|'sent', text}.
    messages() {
      const file = path.join(dir, 'msg.log');
      if (!fs.existsSync(file)) return [];
      return fs.readFileSync(file, 'utf8').split(/^-{20,}.*$/m).map((b) => b.trim()).filter(Boolean)
        .map((b) => {
          const nl = b.indexOf('\n');
          return { dir: /received/.test(b.slice(0, nl)) ? 'received' : 'sent', text: b.slice(nl + 1).trim() };
        });
    },
    // The REGISTER requests received, as header maps (lower-case names);
    // retransmissions (same Call-ID and CSeq) count once.
    registers() {
      const seen = new Set();
      return this.messages().filter((m) => m.dir === 'received' && m.text.startsWith('REGISTER '))
        .map((m) => {
          const h = { requestLine: m.text.split(/\r?\n/)[0] };
          for (const line of m.text.split(/\r?\n/).slice(1)) {
            const i = line.indexOf(':');
            if (i > 0) h[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
          }
          return h;
        })
        .filter((h) => {
          const key = `${h['call-id']} ${h.cseq}`;
          if (seen.has(key)) return false;
          seen.add(key);
          return true;
        });
    },
    running() {
      return proc.exitCode === null && proc.signalCode === null;
    },
    stop() {
      return new Promise((resolve) => {
        if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
        proc.once('exit', resolve);
        proc.kill('SIGTERM');
      });
    },
  };
}

// The open descriptors of process `pid` as "fd target" texts, the target as
// /proc shows it: a path, "socket:[inode]", "pipe:[inode]",
// "anon_inode:[eventpoll]". Empty once the process has ended.
function openFiles(pid) {
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return [];  // it has ended
  }
  const out = [];
  for (const fd of fds) {
    try {
      out.push(`${fd} ${fs.readlinkSync(`/proc/${pid}/fd/${fd}`)}`);
    } catch {
      // closed meanwhile
    }
  }
  return out;
}

// The sockets (their "socket:[inode]" targets) whose local port is `port`,
// from /proc/net/udp or tcp. address: only those bound to it ("0100007F"
// for 127.0.0.1); listening: TCP sockets that listen only.
function socketsOnPort(port, transport, { address = null, listening = false } = {}) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const table = fs.readFileSync(transport === 'tcp' ? '/proc/net/tcp' : '/proc/net/udp', 'utf8');
  return table.split('\n').slice(1).map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length > 9 && f[1].endsWith(`:${hexPort}`) && (!address || f[1] === `${address}:${hexPort}`) &&
      (!listening || f[3] === '0A'))
    .map((f) => `socket:[${f[9]}]`);
}

// True when the process `pid` holds a socket bound to 127.0.0.1:port (for
// TCP: listening). Someone else's socket on the port does not count: it is
// what makes sipp fail to bind and end. Looking does not disturb sipp.
function portBound(port, transport, pid) {
  return holdsAnyOf(pid, socketsOnPort(port, transport, { address: '0100007F', listening: transport === 'tcp' }));
}

// True when the process `pid` holds a TCP connection to 127.0.0.1:port.
function connectedTo(port, pid) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const sockets = fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1).map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length > 9 && f[2] === `0100007F:${hexPort}`).map((f) => `socket:[${f[9]}]`);
  return holdsAnyOf(pid, sockets);
}

// Whether the process `pid` holds one of `targets` (openFiles' targets).
function holdsAnyOf(pid, targets) {
  return targets.length > 0 && openFiles(pid).some((entry) => targets.includes(entry.slice(entry.indexOf(' ') + 1)));
}

module.exports.connectedTo = connectedTo;

// sipp on a free port of its own, listening when the promise resolves; the
// port is the result's `port`. A port taken by another process in the
// meantime (sipp then ends at once) makes it start again on another.
async function startSippPeer(scenario, transport = 'udp', timeoutSec = 40) {
  for (let attempt = 0; attempt < 4; attempt++) {
    const port = await freePort();
    const sipp = startSipp(scenario, port, transport, timeoutSec);
    const end = Date.now() + 5000;
    // Only sipp's own socket counts: someone else's on the port makes sipp end.
    while (Date.now() < end && sipp.running() && !portBound(port, transport, sipp.pid)) {
      await new Promise((r) => setTimeout(r, 10));
    }
    if (sipp.running() && portBound(port, transport, sipp.pid)) return Object.assign(sipp, { port });
    await sipp.stop();
  }
  throw new Error(`sipp ${scenario} did not start`);
}

module.exports.startSippPeer = startSippPeer;
module.exports.openFiles = openFiles;
module.exports.socketsOnPort = socketsOnPort;

// The log entries whose first line contains `marker`, each with the lines
// that the logger's multi-line form put under it (indented by a tab): the
// text after the marker's line, lines joined by CRLF as a SIP message has
// them.
function logEntries(logDir, file, marker) {
  const lines = readLog(logDir, file).split('\n');
  const out = [];
  lines.forEach((line, i) => {
    if (!line.includes(marker)) return;
    const body = [];
    for (let j = i + 1; j < lines.length && lines[j].startsWith('\t'); ++j) body.push(lines[j].slice(1));
    out.push(body.join('\r\n'));
  });
  return out;
}

module.exports.logEntries = logEntries;
