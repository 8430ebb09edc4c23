'use strict';
// Shared by the engine and account Node tests: temporary log folders, reading
// the day's log files, free ports.
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const dgram = require('dgram');

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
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

// A UDP and TCP port number that was free a moment ago.
async function freePort() {
  for (let i = 0; i < 20; i++) {
    const port = await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.once('error', reject);
      s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    const udpFree = await new Promise((resolve) => {
      const u = dgram.createSocket('udp4');
      u.once('error', () => resolve(false));
      u.bind(port, '127.0.0.1', () => u.close(() => resolve(true)));
    });
    if (udpFree) return port;
  }
  throw new Error('no free port');
}

module.exports = { tempDir, readLog, logMessages, freePort };
