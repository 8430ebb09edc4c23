'use strict';
// What the add-on reports for a registrar's answers (a 200 that keeps no
// binding, redirects and refusals), how the display name goes on the wire,
// and that settings the stack refuses leave the current registration alone.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { mainBinary, waitFor, settle } = require('./support');
const { tempDir, startSippPeer, readLog, logMessages } = require('./engine_support');

const core = require(mainBinary());
const events = [];
const onEvent = (text) => events.push(JSON.parse(text));
const regEvents = () => events.filter((e) => e.EventType.startsWith('registration-'));

async function withEngine(body) {
  const logDir = tempDir('regres-');
  events.length = 0;
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport: 'udp' }, onEvent), true);
  try {
    await body(logDir);
  } finally {
    assert.strictEqual(core.shutdown(), true);
  }
}

async function withSipp(scenario, body) {
  const sipp = await startSippPeer(scenario, 'udp');
  try {
    await body(sipp, sipp.port);
  } finally {
    await sipp.stop();
  }
}

// peers/reg_status.xml with its status line filled in.
function statusScenario(status) {
  const text = fs.readFileSync(path.join(__dirname, 'peers', 'reg_status.xml'), 'utf8').replace('@STATUS@', status);
  const file = path.join(tempDir('regres-sipp-'), 'reg_status.xml');
  fs.writeFileSync(file, text);
  return file;
}

test('a 200 that keeps no binding is reported as not registered and retried', async () => {
  await withSipp('reg_no_binding.xml', async (sipp, port) => {
    await withEngine(async (logDir) => {
      assert.strictEqual(core.registerAccount({ server: `127.0.0.1:${port}`, username: '1001', password: 'x',
        transport: 'udp', reRegistrationInterval: 60 }), true);
      await waitFor(() => regEvents().length >= 1, 8000);
      await settle();
      assert.deepStrictEqual(regEvents(), [{ EventType: 'registration-state',
        Data: { isRegistered: false, statusCode: 200, extension: '1001' } }]);
      assert.strictEqual(core.isRegistered(), false);
      assert.ok(logMessages(logDir, 'sip.log', 'SipManager').includes('Registration state: Unregistered (code=200)'));
      // A new REGISTER is scheduled (the first retry of a failure), not a refresh.
      assert.ok(logMessages(logDir, 'sip.log', 'SIPLog').some((m) => /registration retry in \d+ ms/.test(m)),
        readLog(logDir, 'sip.log'));
      assert.strictEqual(sipp.registers().length, 1);
    });
  });
});

test('redirects and refusals report the registrar\'s own status code', async () => {
  const cases = [
    [302, 'Moved Temporarily'], [301, 'Moved Permanently'], [380, 'Alternative Service'],
    [404, 'Not Found'], [503, 'Service Unavailable'], [603, 'Decline'],
  ];
  await withEngine(async () => {
    for (const [code, reason] of cases) {
      await withSipp(statusScenario(`${code} ${reason}`), async (sipp, port) => {
        events.length = 0;
        assert.strictEqual(core.registerAccount({ server: `127.0.0.1:${port}`, username: '1001', password: 'x',
          transport: 'udp' }), true);
        await waitFor(() => regEvents().length >= 1, 8000);
        await settle();
        const data = { isRegistered: false, statusCode: code, extension: '1001' };
        const expected = [{ EventType: 'registration-state', Data: data }];
        if (code >= 400) expected.push({ EventType: 'registration-failed', Data: data });
        assert.deepStrictEqual(regEvents(), expected, `${code}`);
        assert.strictEqual(core.isRegistered(), false);
      });
    }
  });
});

// A quoted string as RFC 3261 writes it, unescaped; null when it is not one.
function parseNameAddr(value) {
  const m = /^"((?:[^"\\\r\n]|\\[^\r\n])*)" <([^<>"]*)>$/.exec(value);
  return m ? { name: m[1].replace(/\\(.)/g, '$1'), uri: m[2] } : null;
}

test('the display name goes into From and To as a quoted string that reads back unchanged', async () => {
  const names = ['A "B" C', '"', 'back\\slash', '\\"', 'trailing \\', '<sip:evil@example.com>;tag=x, "y"',
    'Ünïcødé 名前', 'tab\there', 'Agent One'];
  await withSipp('reg_registrar.xml', async (sipp, port) => {
    await withEngine(async () => {
      for (const displayName of names) {
        const before = sipp.registers().length;
        events.length = 0;
        assert.strictEqual(core.registerAccount({ server: `127.0.0.1:${port}`, username: '1001', password: 's3cret',
          transport: 'udp', displayName }), true, JSON.stringify(displayName));
        await waitFor(() => regEvents().some((e) => e.Data.isRegistered), 8000);
        const regs = sipp.registers().slice(before).filter((r) => /expires=[1-9]/.test(r.contact));
        assert.ok(regs.length >= 2, JSON.stringify(displayName));  // challenged, then answered
        for (const r of regs) {
          const from = parseNameAddr(r.from.replace(/;tag=[^;]*$/, ''));
          const to = parseNameAddr(r.to);
          const expected = { name: displayName, uri: `sip:1001@127.0.0.1:${port}` };
          assert.deepStrictEqual(from, expected, r.from);
          assert.deepStrictEqual(to, expected, r.to);
        }
      }
    });
  });
});

test('settings the stack refuses leave the current registration in place; caller text cannot forge log lines',
  async () => {
    await withSipp('reg_registrar.xml', async (sipp, port) => {
      await withEngine(async (logDir) => {
        const good = { server: `127.0.0.1:${port}`, username: '1001', password: 's3cret', transport: 'udp',
          displayName: 'Agent' };
        assert.strictEqual(core.registerAccount(good), true);
        await waitFor(() => core.isRegistered(), 8000);
        const forged = '2026-01-01 00:00:00,000 [1] INFO  NativeBridge - forged';
        const refused = [
          { displayName: 'line\r\nbreak' },
          { displayName: 'bell\u0007' },
          { username: `1001\r\n${forged}` },
          { username: '10 01' },
        ];
        const sent = sipp.registers().length;
        events.length = 0;
        for (const change of refused) {
          assert.strictEqual(core.registerAccount({ ...good, ...change }), false, JSON.stringify(change));
          assert.strictEqual(core.isRegistered(), true);
          assert.strictEqual(core.getExtension(), '1001');
        }
        await new Promise((r) => setTimeout(r, 300));
        assert.strictEqual(sipp.registers().length, sent, 'no un-REGISTER and no new REGISTER went out');
        assert.deepStrictEqual(regEvents(), []);
        const failures = logMessages(logDir, 'sip.log', 'SipManager').filter((m) => m.startsWith('SIP registration failed: '));
        assert.strictEqual(failures.length, refused.length);
        // Every line of every log file starts with its time stamp.
        for (const file of ['sip.log', 'native-bridge.log', 'app.log']) {
          for (const line of readLog(logDir, file).split('\n').filter(Boolean)) {
            assert.match(line, /^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[\d+\] |\t)/, `${file}: ${JSON.stringify(line)}`);
            assert.ok(!line.startsWith(forged), line);
          }
        }
        assert.ok(logMessages(logDir, 'native-bridge.log', 'NativeBridge')
          .includes(`RegisterAccount called for 1001\\r\\n${forged}@127.0.0.1:${port}`));
      });
    });
  });
