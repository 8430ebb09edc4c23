// Stands in for the backend in the host's tests. It runs the plan the test
// wrote for its start number, one step per line:
//   ready | restored | none       write backend.ready / session.restored / session.none
//   wait NAME                     wait until the test creates test/NAME
//   exit CODE                     exit with CODE
//   stop-on-shutdown CODE         exit with CODE once shutdown.requested exists
//   self-kill SIGNAL              end by a signal of its own
//   note-recovery-marker          copy session.crash-recovering to test/recovery.<n>
//   hang                          stay alive (also the plan when there is none)
// Each start writes test/started.<n> with its process id.
'use strict';
const fs = require('fs');
const path = require('path');

const base = process.env.XDG_CONFIG_HOME || path.join(process.env.HOME || '/', '.config');
const appData = path.join(base, 'valto-vennari-sip-client');
const testDir = path.join(appData, 'test');
fs.mkdirSync(testDir, { recursive: true });

let n = 0;
for (;;) {
  try {
    fs.writeFileSync(path.join(testDir, `started.${n}`), String(process.pid), { flag: 'wx' });
    break;
  } catch (e) {
    if (e.code !== 'EEXIST') throw e;
    n += 1;
  }
}

let steps = ['hang'];
try {
  steps = fs.readFileSync(path.join(testDir, `plan.${n}`), 'utf8').split('\n').filter((s) => s.trim());
} catch (e) { /* no plan: hang */ }

const exists = (p) => fs.existsSync(p);
const keepAlive = setInterval(() => {}, 1 << 30);

function run(i) {
  if (i >= steps.length) return;
  const [op, arg] = steps[i].trim().split(/\s+/);
  const next = () => run(i + 1);
  switch (op) {
    case 'ready': fs.writeFileSync(path.join(appData, 'backend.ready'), 'ready'); return next();
    case 'restored': fs.writeFileSync(path.join(appData, 'session.restored'), '1'); return next();
    case 'none': fs.writeFileSync(path.join(appData, 'session.none'), '1'); return next();
    case 'note-recovery-marker': {
      let text = '<missing>';
      try { text = fs.readFileSync(path.join(appData, 'session.crash-recovering'), 'utf8'); } catch (e) { }
      // Written whole, then renamed: the test never sees it half written.
      fs.writeFileSync(path.join(testDir, `recovery.${n}.tmp`), text);
      fs.renameSync(path.join(testDir, `recovery.${n}.tmp`), path.join(testDir, `recovery.${n}`));
      return next();
    }
    case 'wait': {
      const t = setInterval(() => { if (exists(path.join(testDir, arg))) { clearInterval(t); next(); } }, 5);
      return;
    }
    case 'exit': process.exit(Number(arg));
    case 'stop-on-shutdown': {
      setInterval(() => { if (exists(path.join(appData, 'shutdown.requested'))) process.exit(Number(arg)); }, 5);
      return next();
    }
    case 'self-kill': process.kill(process.pid, arg); return;
    case 'hang': return;
    default: throw new Error(`unknown step ${op}`);
  }
}
run(0);
void keepAlive;
