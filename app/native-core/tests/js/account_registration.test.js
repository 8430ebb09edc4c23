'use strict';
// Registration through the real add-on against sipp as registrar on
// 127.0.0.1: digest challenge then 200 over UDP and TCP, the REGISTER's
// identity, expiry and route, refresh before expiry, forced re-registration,
// replacement, unregistration, shutdown while registered, 403 and an absent
// registrar; and that the password reaches no log file.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { mainBinary, waitFor, settle } = require('./support');
const { tempDir, freePort, startSippPeer, readLog, logMessages } = require('./engine_support');

const core = require(mainBinary());
const PASSWORD = 's3cret';
const events = [];
const onEvent = (text) => events.push(JSON.parse(text));
const regEvents = () => events.filter((e) => e.EventType.startsWith('registration-'));

function allLogs(logDir) {
  return ['sip.log', 'app.log', 'native-bridge.log', 'websocket.log'].map((f) => readLog(logDir, f)).join('');
}

async function withEngine(transport, body) {
  const logDir = tempDir('account-');
  events.length = 0;
  assert.strictEqual(core.initialize({ logDir, localPort: 0, transport, password: PASSWORD }, onEvent), true);
  try {
    await body(logDir);
  } finally {
    assert.strictEqual(core.shutdown(), true);
  }
  assert.ok(!allLogs(logDir).includes(PASSWORD), 'the password is in a log file');
  return logDir;
}

for (const transport of ['udp', 'tcp']) {
  test(`registers with a digest challenge over ${transport}, unregisters, and shuts down unregistered`, async () => {
    const sipp = await startSippPeer('reg_registrar.xml', transport);
    const { port } = sipp;
    try {
      const displayName = transport === 'udp' ? 'Agent One' : '';
      await withEngine(transport, async (logDir) => {
        assert.strictEqual(core.isRegistered(), false);
        assert.strictEqual(core.registerAccount({ server: `127.0.0.1:${port}`, username: '1001', password: PASSWORD,
          transport, displayName, registrationTimeout: 120 }), true);
        await waitFor(() => regEvents().length >= 1, 8000);
        assert.deepStrictEqual(regEvents()[0], { EventType: 'registration-state',
          Data: { isRegistered: true, statusCode: 200, extension: '1001' } });
        assert.strictEqual(core.isRegistered(), true);
        assert.strictEqual(core.getExtension(), '1001');

        const regs = sipp.registers();
        assert.strictEqual(regs.length, 2);
        assert.strictEqual(regs[0].authorization, undefined);
        assert.match(regs[1].authorization, /^Digest username="1001", realm="test.local"/);
        const aor = `<sip:1001@127.0.0.1:${port}>`;
        for (const r of regs) {
          assert.strictEqual(r.requestLine, `REGISTER sip:127.0.0.1:${port} SIP/2.0`);
          // From and To both name the identity, display name included.
          assert.strictEqual(r.from.replace(/;tag=.*/, ''), displayName ? `"${displayName}" ${aor}` : aor);
          assert.strictEqual(r.to, displayName ? `"${displayName}" ${aor}` : aor);
          assert.match(r.contact, /;expires=120$/);
          assert.ok(r.route.startsWith(`<sip:1001@127.0.0.1:${port};transport=${transport};lr`), r.route);
        }
        assert.ok(logMessages(logDir, 'sip.log', 'SipManager')
          .includes(`SIP registration initiated for 1001@127.0.0.1:${port}`));
        assert.ok(logMessages(logDir, 'native-bridge.log', 'NativeBridge')
          .includes(`RegisterAccount called for 1001@127.0.0.1:${port}`));

        core.unregisterAccount();
        assert.strictEqual(core.isRegistered(), false);
        await waitFor(() => sipp.messages().some((m) => m.dir === 'sent' && m.text.startsWith('SIP/2.0 200') &&
          /expires=0/.test(m.text)), 8000);
        const unreg = sipp.registers().filter((r) => /expires=0/.test(r.contact));
        assert.ok(unreg.some((r) => r.authorization), 'the un-REGISTER answers its challenge');
        core.unregisterAccount();  // no account: nothing happens
        await settle();
        assert.strictEqual(regEvents().length, 1, 'unregistration emits no event');
      });
    } finally {
      await sipp.stop();
    }
  });
}

test('refresh before expiry, forced re-registration, replacement, shutdown while registered', async () => {
  const sipp = await startSippPeer('reg_registrar.xml', 'udp');
  const { port } = sipp;
  try {
    const params = { server: `127.0.0.1:${port}`, username: '1001', password: PASSWORD, transport: 'udp',
      registrationTimeout: 17 };
    await withEngine('udp', async () => {
      assert.strictEqual(core.registerAccount(params), true);
      // Expiry 17 s, refreshed 15 s before it runs out: about 2 s later.
      await waitFor(() => regEvents().length >= 2, 8000);
      const first = sipp.registers();
      assert.ok(first.length >= 3);
      assert.strictEqual(new Set(first.map((r) => r['call-id'])).size, 1, 'the refresh keeps the Call-ID');

      const before = sipp.registers().length;
      core.forceReRegistration();
      await waitFor(() => sipp.registers().length > before, 5000);
      await waitFor(() => regEvents().length >= 3, 5000);
      assert.ok(regEvents().every((e) => e.EventType === 'registration-state' && e.Data.isRegistered));

      const oldCallId = first[0]['call-id'];
      assert.strictEqual(core.registerAccount({ ...params, displayName: 'Second' }), true);
      await waitFor(() => sipp.registers().some((r) => r.from.startsWith('"Second"')) && core.isRegistered(), 8000);
      const regs = sipp.registers();
      const oldUnreg = regs.findIndex((r) => r['call-id'] === oldCallId && /expires=0/.test(r.contact));
      const newReg = regs.findIndex((r) => r.from.startsWith('"Second"'));
      assert.ok(oldUnreg >= 0 && oldUnreg < newReg, 'the first account is unregistered before the second registers');
    });
    // shutdown() returned: the second account's un-REGISTER went out first.
    // sipp may write its trace a little after it answered, so wait for it.
    const lastRegister = () => sipp.registers().at(-1);
    await waitFor(() => /expires=0/.test(lastRegister().contact) && lastRegister().authorization, 3000).catch(() => {});
    const last = lastRegister();
    assert.ok(last.from.startsWith('"Second"') && /expires=0/.test(last.contact), JSON.stringify(last));
    assert.ok(last.authorization, 'the un-REGISTER at shutdown answers its challenge');
    assert.strictEqual(core.isRegistered(), false);
  } finally {
    await sipp.stop();
  }
});

test('403 gives registration-state then registration-failed; an absent registrar fails with a code >= 400', async () => {
  const sipp = await startSippPeer('reg_forbidden.xml', 'tcp');
  const { port } = sipp;
  try {
    await withEngine('tcp', async () => {
      assert.strictEqual(core.registerAccount({ server: `127.0.0.1:${port}`, username: '1001', password: 'wrong',
        transport: 'tcp' }), true);
      await waitFor(() => regEvents().length >= 2, 8000);
      const data = { isRegistered: false, statusCode: 403, extension: '1001' };
      assert.deepStrictEqual(regEvents().slice(0, 2), [{ EventType: 'registration-state', Data: data },
        { EventType: 'registration-failed', Data: data }]);
      assert.strictEqual(core.isRegistered(), false);

      events.length = 0;
      const closed = await freePort();  // nothing listens there
      assert.strictEqual(core.registerAccount({ server: `127.0.0.1:${closed}`, username: '1002', password: 'x',
        transport: 'tcp' }), true);
      await waitFor(() => regEvents().some((e) => e.EventType === 'registration-failed'), 8000);
      const failed = regEvents().find((e) => e.EventType === 'registration-failed');
      assert.ok(failed.Data.statusCode >= 400, JSON.stringify(failed));
      assert.strictEqual(failed.Data.extension, '1002');
    });
  } finally {
    await sipp.stop();
  }
});

test('argument checks of the account functions; state before any registration', () => {
  assert.throws(() => core.registerAccount(), { name: 'TypeError', message: 'Expected (config: Object)' });
  assert.throws(() => core.registerAccount('x'), { name: 'TypeError', message: 'Expected (config: Object)' });
  assert.throws(() => core.armCrashHandler(), { name: 'TypeError', message: 'Expected (crashDir: string)' });
  assert.strictEqual(core.armCrashHandler('/tmp'), undefined);
  assert.strictEqual(core.unregisterAccount(), undefined);
  assert.strictEqual(core.forceReRegistration(), undefined);
  assert.strictEqual(core.isRegistered(), false);
  assert.strictEqual(typeof core.getExtension(), 'string');
});
