'use strict';
// Shutdown with two live calls (one placed, one answered and the placed one
// held for it), in a child process: both far ends get their BYE, both calls
// are torn down with their events and records, shutdown reports a clean stop
// at once and the process then ends by itself.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { runChild } = require('./support');

const script = `
const { mainBinary } = require(${JSON.stringify(path.join(__dirname, 'support'))});
const { CallRig, startCaller, requests } = require(${JSON.stringify(path.join(__dirname, 'call_support'))});
const core = require(mainBinary());
(async () => {
  const rig = new CallRig(core);
  await rig.start();
  core.makeCall({ Number: '2001' });
  const placed = (await rig.waitEvent('call-connected')).CallId;
  const caller = await startCaller('call_caller.xml', rig.agentAddress, { keys: { caller: '5550501' } });
  const answered = (await rig.waitEvent('incoming-call')).CallId;
  core.answerCall(answered);
  await rig.waitEvent('call-connected', (d) => d.CallId === answered);
  await rig.waitEvent('call-hold', (d) => d.CallId === placed);
  const from = rig.events.length;
  const started = Date.now();
  const ok = core.shutdown();
  const ms = Date.now() - started;
  const callerExit = await caller.exited;
  await rig.exchange.stop();
  console.log(JSON.stringify({ ok, ms, placed, answered, callerExit,
    events: rig.events.slice(from).map((e) => [e.EventType, e.Data.CallId || (e.Data.record || {}).callId]),
    callerGotBye: requests(caller).some((r) => r.startsWith('BYE ')),
    exchangeGotBye: requests(rig.exchange).some((r) => r.startsWith('BYE sip:exchange@')),
    rows: rig.cdrRows().length }));
})().catch((e) => { console.error(e); process.exit(3); });
`;

test('shutdown ends two live calls with BYEs, tears them down and the process exits', () => {
  const r = runChild(script, 60000);
  assert.strictEqual(r.signal, null, r.stderr);
  assert.strictEqual(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.strictEqual(out.ok, true);
  assert.ok(out.ms < 2500, `shutdown took ${out.ms} ms`);
  assert.strictEqual(out.callerExit, 0);
  assert.ok(out.callerGotBye && out.exchangeGotBye, JSON.stringify(out));
  const byCall = (id) => out.events.filter(([, callId]) => callId === id).map(([name]) => name);
  for (const id of [out.placed, out.answered])
    assert.deepStrictEqual(byCall(id), ['call-disconnected', 'cdr-record-added'], JSON.stringify(out.events));
  assert.strictEqual(out.rows, 2);
});
