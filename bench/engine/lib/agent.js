'use strict';
// The agent under measurement: agent.js in a Node.js process of its own,
// driven by lines on its stdin and answering with lines on its stdout.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const peers = require('./peers');

// A function that resolves with the next whole line of `stream`.
function lineReader(stream) {
  let buf = '';
  const lines = [];
  const waiting = [];
  stream.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      lines.push(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
    }
    while (waiting.length && lines.length) waiting.shift()(lines.shift());
  });
  return () => new Promise((resolve) => (lines.length ? resolve(lines.shift()) : waiting.push(resolve)));
}

// The agent with the add-on at `addon`, registered at `server`
// ("host:port"); resolves once it says it is ready. stop() ends its stdin
// (it unregisters and shuts down) and kills it if it has not ended in 10 s.
async function startAgent(addon, server) {
  const port = await peers.freePort();
  const logDir = peers.tempDir('engine-bench-agent-');
  const proc = spawn(process.execPath, [path.join(__dirname, '..', 'agent.js')], {
    env: { ...process.env, AGENT_ADDON: addon, AGENT_SERVER: server, AGENT_PORT: String(port), AGENT_LOG_DIR: logDir },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((r) => proc.once('exit', r));
  const next = lineReader(proc.stdout);
  const first = await Promise.race([next(), exited.then(() => 'exited')]);
  if (first !== 'ready') throw new Error('the agent did not start');
  return {
    pid: proc.pid, port, next,
    send(line) { proc.stdin.write(`${line}\n`); },
    async stop() {
      proc.stdin.end();
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
      fs.rmSync(logDir, { recursive: true, force: true });
    },
  };
}

module.exports = { lineReader, startAgent };
