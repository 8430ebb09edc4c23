'use strict';
// How long the JavaScript thread is held by registerAccount when it replaces
// an account, and by unregisterAccount, when the registrar does not answer.
// Two registrars on 127.0.0.1, both plain sockets of this process: one that
// never answers (the REGISTER is still under way when the account goes), one
// that answers each REGISTER 200 but never the un-REGISTER. Every call is
// timed from outside (process.hrtime around it); the figures are printed in
// milliseconds. The goal is below 50 ms for each call, whatever the server
// does.
//
//   node bench/js_blocking/account_calls.js [calls=20] [path/to/orvelo_sip_core.node]
const dgram = require('dgram');
const path = require('path');

const calls = Number(process.argv[2] || 20);
const addonPath = path.resolve(process.argv[3] || path.join(__dirname, '..', '..', 'build', 'addon',
  'orvelo_sip_core.node'));
const core = require(addonPath);

const header = (text, name) => text.match(new RegExp(`^${name}:[^\\r\\n]*`, 'gmi')) || [];
const isUnregister = (text) => /expires=0/i.test(header(text, 'Contact').join('')) ||
  /^Expires:\s*0\s*$/mi.test(text);

async function startRegistrar(answerRegister) {
  const sock = dgram.createSocket('udp4');
  let n = 0;
  sock.on('message', (msg, rinfo) => {
    const text = msg.toString('latin1');
    if (!answerRegister || !text.startsWith('REGISTER ') || isUnregister(text)) return;
    const ok = ['SIP/2.0 200 OK', ...header(text, 'Via'), ...header(text, 'From'),
      `${header(text, 'To')[0]};tag=reg${++n}`, ...header(text, 'Call-ID'), ...header(text, 'CSeq'),
      `${header(text, 'Contact')[0].replace(/;expires=\d+/, '')};expires=120`, 'Content-Length: 0', '', ''].join('\r\n');
    sock.send(ok, rinfo.port, rinfo.address);
  });
  await new Promise((r) => sock.bind(0, '127.0.0.1', r));
  return { port: sock.address().port, close: () => sock.close() };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function timed(fn) {
  const t0 = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

function summary(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `n=${s.length} median=${at(0.5).toFixed(2)} p95=${at(0.95).toFixed(2)} max=${s[s.length - 1].toFixed(2)}`;
}

// Waits until `count` registrations have been reported (bounded).
async function registrations(events, count) {
  const end = Date.now() + 5000;
  while (events.filter((e) => e.EventType === 'registration-state' && e.Data.isRegistered).length < count &&
    Date.now() < end) await sleep(2);
}

async function measure(answerRegister) {
  const registrar = await startRegistrar(answerRegister);
  const events = [];
  core.initialize({ localPort: 0, transport: 'udp' }, (e) => events.push(JSON.parse(e)));
  const account = (i) => ({ server: `127.0.0.1:${registrar.port}`, username: '1001', password: 'x',
    transport: 'udp', displayName: `A${i}` });
  const replace = [];
  const unregister = [];
  let reg = 0;
  core.registerAccount(account(0));
  if (answerRegister) await registrations(events, ++reg);
  for (let i = 1; i <= calls; i++) {
    replace.push(timed(() => core.registerAccount(account(i))));
    if (answerRegister) await registrations(events, ++reg);
  }
  for (let i = 0; i < calls; i++) {
    unregister.push(timed(() => core.unregisterAccount()));
    core.registerAccount(account(i));
    if (answerRegister) await registrations(events, ++reg);
  }
  const stop = timed(() => core.shutdown());
  registrar.close();
  return { replace, unregister, stop };
}

(async () => {
  console.log(`add-on: ${addonPath}`);
  for (const [label, answerRegister] of [['registrar never answers', false],
    ['registrar never answers the un-REGISTER', true]]) {
    const r = await measure(answerRegister);
    console.log(`${label}:`);
    console.log(`  registerAccount replacing an account (ms): ${summary(r.replace)}`);
    console.log(`  unregisterAccount (ms):                     ${summary(r.unregister)}`);
    console.log(`  shutdown afterwards (ms):                   ${r.stop.toFixed(1)}`);
  }
})().catch((e) => { console.error(e); process.exit(1); });
