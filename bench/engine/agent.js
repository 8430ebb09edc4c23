'use strict';
// The agent as the benchmarks run it: a Node.js process with the add-on,
// started and registered, that answers every "incoming-call" event at once
// with answerCall from its event callback (as a page that answers at once
// would). Its parent drives it by lines on stdin and reads its answers on
// stdout:
//   (start)    -> "ready"               initialized and registered
//   "dial N"   -> "dialled T1 T2 ..."   N calls to the exchange one after another;
//                                       Ti: wall-clock ms just before makeCall
//   "call N"   -> "connected"           N calls, each waiting for "call-connected"
//   "hangup"   -> "down"                hangupAll, waiting for every "call-disconnected"
//   end of stdin: unregisterAccount and shutdown.
// Environment: AGENT_ADDON (the .node file), AGENT_SERVER (registrar
// host:port), AGENT_PORT (its SIP port), AGENT_LOG_DIR.
const { EventEmitter } = require('events');
const { performance } = require('perf_hooks');

const core = require(process.env.AGENT_ADDON);
const events = new EventEmitter();
const counts = {};

function onEvent(text) {
  const e = JSON.parse(text);
  if (e.EventType === 'incoming-call') core.answerCall(e.Data.CallId);
  counts[e.EventType] = (counts[e.EventType] || 0) + 1;
  events.emit(e.EventType, e.Data);
}

// Resolves once `type` has been seen n times in all (bounded).
function seen(type, n, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if ((counts[type] || 0) < n) return false;
      events.removeListener(type, check);
      clearTimeout(timer);
      resolve();
      return true;
    };
    const timer = setTimeout(() => {
      events.removeListener(type, check);
      reject(new Error(`no ${type} (${counts[type] || 0}/${n})`));
    }, timeoutMs);
    if (!check()) events.on(type, check);
  });
}

const wallMs = () => performance.timeOrigin + performance.now();

async function dial(n) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const connected = (counts['call-connected'] || 0) + 1;
    const down = (counts['call-disconnected'] || 0) + 1;
    times.push(wallMs());
    const id = core.makeCall({ Number: '2001', Name: 'Bench', SessionUuid: `dial-${i}` });
    if (!id) throw new Error('makeCall failed');
    await seen('call-connected', connected);
    core.hangupCall(id);
    await seen('call-disconnected', down);
    await new Promise((r) => setTimeout(r, 150));  // the ended call is deleted 100 ms later
  }
  return times;
}

async function call(n) {
  for (let i = 0; i < n; i++) {
    const connected = (counts['call-connected'] || 0) + 1;
    if (!core.makeCall({ Number: 'far', Name: 'Far End', SessionUuid: `call-${i}` })) throw new Error('makeCall failed');
    await seen('call-connected', connected);
  }
}

async function main() {
  const ok = core.initialize({ logDir: process.env.AGENT_LOG_DIR, logLevel: Number(process.env.AGENT_LOG_LEVEL || 2), localPort: Number(process.env.AGENT_PORT),
    transport: 'udp', vad: false, echoCancel: false, ecTailLen: 0 }, onEvent);
  if (ok !== true) throw new Error('initialize failed');
  core.registerAccount({ server: process.env.AGENT_SERVER, username: '1001', password: 'secret', transport: 'udp' });
  await seen('registration-state', 1);
  for (let i = 0; i < 200 && !core.isRegistered(); i++) await new Promise((r) => setTimeout(r, 25));
  if (!core.isRegistered()) throw new Error('not registered');

  let buffer = '';
  let work = Promise.resolve();
  process.stdin.on('data', (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const [cmd, arg] = buffer.slice(0, nl).split(' ');
      buffer = buffer.slice(nl + 1);
      work = work.then(async () => {
        if (cmd === 'dial') {
          process.stdout.write(`dialled ${(await dial(Number(arg))).map((t) => t.toFixed(3)).join(' ')}\n`);
        } else if (cmd === 'call') {
          await call(Number(arg));
          process.stdout.write('connected\n');
        } else if (cmd === 'hangup') {
          // Every call that connected ends with one "call-disconnected".
          core.hangupAll();
          await seen('call-disconnected', counts['call-connected'] || 0);
          process.stdout.write('down\n');
        }
      }).catch((e) => {
        console.error(e.stack || String(e));
        process.exit(1);
      });
    }
  });
  process.stdin.on('end', () => {
    work.then(() => {
      core.unregisterAccount();
      core.shutdown();
    });
  });
  process.stdout.write('ready\n');
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
