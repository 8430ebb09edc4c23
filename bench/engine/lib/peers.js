'use strict';
// The benchmarks' peers, all on 127.0.0.1 and free ports: baresip (the
// other engine, auto-answer, a 440 Hz tone as its microphone), the test
// relay (registrar and relay to baresip), sipp as the agent's exchange and
// sipp as a caller, with their message traces read back with times.
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { freePort } = require('../../../app/native-core/tests/js/engine_support');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const peersDir = path.join(__dirname, '..', 'peers');

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Ends a child when this process ends, also on failure.
function bound(proc) {
  const kill = () => proc.kill('SIGKILL');
  process.once('exit', kill);
  proc.once('exit', () => process.removeListener('exit', kill));
  return proc;
}

function baresipConfig(sipPort, ctrlPort, rtpFrom) {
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

async function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// baresip on sipPort (picked by the caller, so that a registrar can be
// started first); registers at `registrar` ("host:port") when given.
async function startBaresip(sipPort, registrar) {
  const dir = tempDir('engine-bench-baresip-');
  const ctrlPort = await freePort();
  const rtpFrom = 30000 + 2 * Math.floor(Math.random() * 10000);
  fs.writeFileSync(path.join(dir, 'config'), baresipConfig(sipPort, ctrlPort, rtpFrom));
  const account = registrar
    ? `<sip:far@${registrar}>;regint=3600;answermode=auto;audio_codecs=PCMU`
    : `<sip:far@127.0.0.1:${sipPort}>;regint=0;answermode=auto;audio_codecs=PCMU`;
  fs.writeFileSync(path.join(dir, 'accounts'), `${account}\n`);
  const log = fs.openSync(path.join(dir, 'baresip.log'), 'w');
  const proc = bound(spawn('baresip', ['-f', dir, '-n', '127.0.0.1'], { stdio: ['ignore', log, log] }));
  fs.closeSync(log);
  const end = Date.now() + 5000;
  while (!(await portOpen(ctrlPort))) {
    if (Date.now() > end || proc.exitCode !== null) {
      throw new Error(`baresip did not start: ${fs.readFileSync(path.join(dir, 'baresip.log'), 'utf8')}`);
    }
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

// The test relay: answers every REGISTER and relays other requests to farPort.
async function startRelay(relayPath, farPort) {
  const proc = bound(spawn(relayPath, ['127.0.0.1', String(farPort)], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const port = await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      const m = /port (\d+)/.exec(String(d));
      if (m) resolve(Number(m[1]));
    });
    proc.once('exit', () => reject(new Error('relay failed')));
  });
  return { port, stop() { proc.stdin.end(); } };
}

// Messages of a sipp trace: {at (ms since the epoch, microsecond
// resolution), dir: 'sent'|'received', text}.
function traceMessages(file) {
  if (!fs.existsSync(file)) return [];
  const out = [];
  const re = /^-{20,} (\d{4})-(\d\d)-(\d\d)\s+(\d\d):(\d\d):(\d\d)\.(\d{6})[^\n]*\n[A-Z]+ message (sent|received)[^\n]*\n\n/gm;
  const text = fs.readFileSync(file, 'utf8').replace(/\r/g, '');
  const heads = [];
  let m;
  while ((m = re.exec(text)) !== null) heads.push(m);
  for (let i = 0; i < heads.length; i++) {
    const h = heads[i];
    const at = new Date(+h[1], +h[2] - 1, +h[3], +h[4], +h[5], +h[6]).getTime() + Number(h[7]) / 1000;
    const body = text.slice(h.index + h[0].length, i + 1 < heads.length ? heads[i + 1].index : text.length);
    out.push({ at, dir: h[8], text: body.trim() });
  }
  return out;
}

function header(text, name) {
  const m = new RegExp(`^${name}:\\s*(.*)$`, 'mi').exec(text);
  return m ? m[1].trim() : '';
}

// sipp as the agent's exchange (peers/exchange.xml), until stop().
async function startExchange(timeoutSec) {
  const dir = tempDir('engine-bench-exchange-');
  const trace = path.join(dir, 'msg.log');
  for (let attempt = 0; attempt < 4; attempt++) {
    const port = await freePort();
    const proc = bound(spawn('sipp', ['-sf', path.join(peersDir, 'exchange.xml'), '-i', '127.0.0.1',
      '-p', String(port), '-t', 'u1', '-timeout', `${timeoutSec}s`, '-trace_msg', '-message_file', trace,
      '-nostdin'], { cwd: dir, stdio: 'ignore' }));
    await sleep(300);
    if (proc.exitCode === null) {
      return {
        port,
        messages: () => traceMessages(trace),
        stop() {
          proc.kill('SIGTERM');
          fs.rmSync(dir, { recursive: true, force: true });
        },
      };
    }
  }
  throw new Error('sipp exchange did not start');
}

// Places `calls` calls one after another from sipp to callee@target
// (peers/answer_caller.xml) and returns, per call in order, the time from
// the INVITE sent to its 200 received, in ms.
async function answerTimes(target, callee, calls) {
  const dir = tempDir('engine-bench-caller-');
  const trace = path.join(dir, 'msg.log');
  const port = await freePort();
  const proc = bound(spawn('sipp', ['-sf', path.join(peersDir, 'answer_caller.xml'), target, '-i', '127.0.0.1',
    '-p', String(port), '-t', 'u1', '-m', String(calls), '-l', '1', '-r', '3', '-timeout', `${calls + 20}s`,
    '-key', 'callee', callee, '-trace_msg', '-message_file', trace, '-nostdin'], { cwd: dir, stdio: 'ignore' }));
  const code = await new Promise((resolve) => proc.once('exit', resolve));
  const messages = traceMessages(trace);
  fs.rmSync(dir, { recursive: true, force: true });
  const perCall = new Map();
  for (const msg of messages) {
    const id = header(msg.text, 'Call-ID');
    if (!perCall.has(id)) perCall.set(id, {});
    const c = perCall.get(id);
    if (msg.dir === 'sent' && msg.text.startsWith('INVITE ') && c.sent === undefined) c.sent = msg.at;
    if (msg.dir === 'received' && /^SIP\/2\.0 200/.test(msg.text) && / INVITE$/.test(header(msg.text, 'CSeq')) &&
      c.ok === undefined) c.ok = msg.at;
  }
  const times = [...perCall.values()].filter((c) => c.sent !== undefined && c.ok !== undefined)
    .map((c) => c.ok - c.sent);
  if (times.length < calls) throw new Error(`sipp caller to ${callee}@${target}: ${times.length}/${calls} answered (exit ${code})`);
  return times;
}

module.exports = { sleep, tempDir, freePort, startBaresip, startRelay, startExchange, answerTimes, header };
