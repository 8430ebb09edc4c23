'use strict';
// Shared by the add-on's Node tests: where the built add-ons are, and a
// bounded child-process runner for exit tests.
const path = require('path');
const fs = require('fs');
const { spawnSync } = require('child_process');

function mainBinary() {
  if (process.env.ORVELO_SIP_CORE_BINARY) return path.resolve(process.env.ORVELO_SIP_CORE_BINARY);
  return path.resolve(__dirname, '..', '..', '..', '..', 'build', 'addon', 'orvelo_sip_core.node');
}

// The test-only twin: ORVELO_SIP_CORE_TEST_BINARY, else beside the add-on.
function testBinary() {
  if (process.env.ORVELO_SIP_CORE_TEST_BINARY) return path.resolve(process.env.ORVELO_SIP_CORE_TEST_BINARY);
  return path.join(path.dirname(mainBinary()), 'orvelo_sip_core_test.node');
}

function loadTestAddon() {
  const file = testBinary();
  if (!fs.existsSync(file)) throw new Error(`${file} not built`);
  return require(file);
}

// Runs `script` in a fresh node process with TEST_ADDON naming the test
// add-on; returns its exit status, signal, output and run time.
function runChild(script, timeoutMs = 15000) {
  const started = Date.now();
  const r = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, TEST_ADDON: testBinary() },
    timeout: timeoutMs,
    encoding: 'utf8',
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr, ms: Date.now() - started };
}

// Resolves after the event loop has had `turns` chances to run queued
// thread-safe-function calls.
async function settle(turns = 5) {
  for (let i = 0; i < turns; i++) await new Promise((r) => setTimeout(r, 5));
}

async function waitFor(predicate, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 2));
  }
}

module.exports = { mainBinary, testBinary, loadTestAddon, runChild, settle, waitFor };
