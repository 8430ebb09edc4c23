'use strict';
// Shared by the call tests: sipp as the exchange (registrar and far end of
// outgoing calls) and as callers of the agent's extension, and an engine
// started on a free port with its events collected.
const fs = require('fs');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { waitFor } = require('./support');
const { tempDir, freePort, startSippPeer, logMessages } = require('./engine_support');

const PASSWORD = 's3cret';

// Each message of a sipp trace as {dir: 'received'|'sent', text}.
function traceMessages(dir) {
  const file = path.join(dir, 'msg.log');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split(/^-{20,}.*$/m).map((b) => b.trim()).filter(Boolean)
    .map((b) => {
      const nl = b.indexOf('\n');
      return { dir: /received/.test(b.slice(0, nl)) ? 'received' : 'sent', text: b.slice(nl + 1).trim() };
    });
}

// A sipp caller (peers/<scenario>) of the agent at address ("host:port").
// keys: values of the scenario's [caller], [fromname], [hdr1], [hdr2];
// calls: how many calls, all at once.
async function startCaller(scenario, address, { transport = 'udp', calls = 1, keys = {}, timeoutSec = 30 } = {}) {
  const dir = tempDir('caller-');
  const port = await freePort();
  const allKeys = { caller: '5551234', fromname: '', hdr1: 'X-Test-A: 1', hdr2: 'X-Test-B: 2', ...keys };
  const args = ['-sf', path.join(__dirname, 'peers', scenario), address, '-i', '127.0.0.1',
    '-p', String(port), '-t', transport === 'tcp' ? 't1' : 'u1', '-m', String(calls), '-l', String(calls),
    '-r', '50', '-timeout', `${timeoutSec}s`, '-trace_msg', '-message_file', path.join(dir, 'msg.log'),
    '-trace_err', '-error_file', path.join(dir, 'err.log'), '-nostdin'];
  for (const [k, v] of Object.entries(allKeys)) args.push('-key', k, v);
  const proc = spawn('sipp', args, { cwd: dir, stdio: 'ignore' });
  const killOnExit = () => proc.kill('SIGKILL');
  process.once('exit', killOnExit);
  const exited = new Promise((resolve) => proc.once('exit', (code) => {
    process.removeListener('exit', killOnExit);
    resolve(code);
  }));
  return {
    dir,
    port,
    exited,
    messages: () => traceMessages(dir),
    running: () => proc.exitCode === null && proc.signalCode === null,
    stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      return exited;
    },
  };
}

// Status codes of the responses a sipp peer received (or sent), in order.
function statusCodes(peer, dir) {
  return peer.messages().filter((m) => m.dir === dir && m.text.startsWith('SIP/2.0 '))
    .map((m) => Number(m.text.slice(8, 11)));
}

// Request lines (method and URI) a sipp peer received.
function requests(peer) {
  return peer.messages().filter((m) => m.dir === 'received' && !m.text.startsWith('SIP/2.0 '))
    .map((m) => m.text.split(/\r?\n/)[0]);
}

// The engine on a free port, registered with the exchange; events collected.
class CallRig {
  constructor(core) {
    this.core = core;
    this.events = [];
  }

  // exchange: the exchange's scenario (peers/ by name, or an absolute path);
  // port: the engine's SIP port (a free one when not given).
  async start({ transport = 'udp', settings = {}, register = true, exchange = 'call_exchange.xml', port = 0 } = {}) {
    this.transport = transport;
    this.settings = settings;
    this.logDir = tempDir('calls-');
    this.dbPath = path.join(this.logDir, 'store.db');
    this.exchange = await startSippPeer(exchange, transport, 60);
    this.events.length = 0;
    // The port stays claimed among the test processes (freePort), but a
    // program outside them may bind it before the engine does: only that
    // failure, as sip.log names it, is tried again on another port. Any
    // other failed start, or any on a port the test chose, fails the test.
    const failures = () => logMessages(this.logDir, 'sip.log', 'SipManager')
      .filter((m) => m.startsWith('PJSIP initialization failed: '));
    for (let attempt = 1; ; attempt++) {
      this.enginePort = port || await freePort();
      const before = failures().length;
      const ok = this.initialize();
      if (ok === true) break;
      const failure = failures().slice(before).join('\n');
      const portTaken = new RegExp(`cannot bind [0-9.]+:${this.enginePort} \\(Address already in use\\)`).test(failure);
      if (!portTaken || attempt === 3 || port) {
        await this.exchange.stop();
        throw new Error(`initialize failed: ${failure || 'no failure in sip.log'}`);
      }
    }
    if (register) await this.register();
  }

  // The engine's initialize on enginePort with the rig's settings; its result.
  initialize() {
    return this.core.initialize({ logDir: this.logDir, dbPath: this.dbPath, loginUser: 'agent1',
      localPort: this.enginePort, transport: this.transport, ...this.settings },
    (text) => this.events.push(JSON.parse(text)));
  }

  // Registers the agent with the exchange and waits until it is registered.
  async register() {
    const from = this.events.length;
    this.core.registerAccount({ server: `127.0.0.1:${this.exchange.port}`, username: '1001', password: PASSWORD,
      transport: this.transport, displayName: 'Agent One', ...this.settings });
    await waitFor(() => this.core.isRegistered(), 8000);
    // The event comes through the JavaScript queue after the state: wait
    // for it, so that it never lands among a test's own events.
    await waitFor(() => this.events.slice(from).some((e) => e.EventType === 'registration-state' && e.Data.isRegistered),
      8000);
    // Callers reach the agent where its registration says it is.
    const contact = this.exchange.registers()[0].contact;
    this.agentAddress = /@([^;>]+)/.exec(contact)[1];
  }

  async stop() {
    try {
      if (this.core.shutdown() !== true) throw new Error('shutdown failed');
    } finally {
      await this.exchange.stop();
    }
  }

  of(type) { return this.events.filter((e) => e.EventType === type).map((e) => e.Data); }

  // The event names after index `from`, without registration and device noise.
  callEventNames(from = 0) {
    return this.events.slice(from).map((e) => e.EventType)
      .filter((t) => !t.startsWith('registration-') && !t.startsWith('audio-'));
  }

  async waitEvent(type, pred = () => true, timeoutMs = 8000) {
    await waitFor(() => this.of(type).some(pred), timeoutMs);
    return this.of(type).find(pred);
  }

  snapshot() { return JSON.parse(this.core.getStateSnapshot()); }

  // Rows of the call-record table (after shutdown or while running).
  cdrRows() {
    const query = 'SELECT RemotePartyName, RemotePartyNumber, CallID, CallDirection, LoginUser, isAnswer, ' +
      'AnswerStamp, Duration FROM Cdr ORDER BY id';
    const out = execFileSync('sqlite3', ['-json', this.dbPath, query], { encoding: 'utf8' });
    return out.trim() ? JSON.parse(out) : [];
  }
}

module.exports = { startCaller, statusCodes, requests, CallRig, PASSWORD };
