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

// A UDP and TCP port number that was free a moment ago, with the `count` - 1
// ports above it (a peer that listens on several neighbouring ports, as
// baresip does for SIP over TLS or its RTP range).
async function freePort(count = 1) {
  for (let i = 0; i < 50; i++) {
    const port = await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.once('error', reject);
      s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    if (port + count > 65536) continue;
    let free = true;
    for (let p = port; p < port + count && free; p++) free = (p === port || await tcpFree(p)) && await udpFree(p);
    if (free) return port;
  }
  throw new Error('no free port');
}

module.exports = { tempDir, readLog, logMessages, freePort };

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

// True when the kernel shows a socket bound to 127.0.0.1:port (for TCP:
// listening). Looking does not disturb the process that is binding it.
function portBound(port, transport) {
  const want = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const table = fs.readFileSync(transport === 'tcp' ? '/proc/net/tcp' : '/proc/net/udp', 'utf8');
  return table.split('\n').slice(1).some((line) => {
    const f = line.trim().split(/\s+/);
    return f[1] === want && (transport !== 'tcp' || f[3] === '0A');
  });
}

// Resolves once something listens on 127.0.0.1:port (bounded).
async function sippReady(port, transport) {
  const end = Date.now() + 5000;
  while (Date.now() < end) {
    if (portBound(port, transport)) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('sipp did not start');
}

// sipp on a free port of its own, listening when the promise resolves; the
// port is the result's `port`. A port taken by another process in the
// meantime (sipp then ends at once) makes it start again on another.
async function startSippPeer(scenario, transport = 'udp', timeoutSec = 40) {
  for (let attempt = 0; attempt < 4; attempt++) {
    const port = await freePort();
    const sipp = startSipp(scenario, port, transport, timeoutSec);
    const end = Date.now() + 5000;
    while (Date.now() < end && sipp.running() && !portBound(port, transport)) {
      await new Promise((r) => setTimeout(r, 10));
    }
    if (sipp.running() && portBound(port, transport)) return Object.assign(sipp, { port });
    await sipp.stop();
  }
  throw new Error(`sipp ${scenario} did not start`);
}

module.exports.startSipp = startSipp;
module.exports.sippReady = sippReady;
module.exports.startSippPeer = startSippPeer;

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
