'use strict';
// The add-ons take OpenSSL and zlib from the Node.js process that loads them
// (libre is linked in without them), and bind every function they call as
// they load. Loading each with every symbol bound at once, the libraries it
// brings along included, shows that this process has all that it calls; a
// copy that calls a function no Node.js has shows that such a lack fails the
// load, with an error naming it, instead of ending the process at its first
// call.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { mainBinary, testBinary } = require('./support');
const { tempDir } = require('./engine_support');

test('each add-on finds every symbol it calls when it loads', () => {
  for (const file of [mainBinary(), testBinary()]) {
    const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(file)})`], {
      env: { ...process.env, LD_BIND_NOW: '1' },
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.strictEqual(r.status, 0, `${file}: ${r.stderr}`);
  }
});

// A Node.js whose OpenSSL lacks a function the add-on calls, as the add-on
// sees it: a copy whose dynamic symbol table names one that no OpenSSL has,
// in place of SSL_get1_peer_certificate (OpenSSL 3 only; libre's TLS calls
// it). The load itself fails, without LD_BIND_NOW: loaded directly, with the
// loader's error naming the function; through the package, with what the
// add-on needs and what this Node.js has.
test('an add-on that calls a function missing from Node.js fails at load, naming it', () => {
  const dir = tempDir('addon-link-');
  const missing = 'XSL_get1_peer_certificate';
  for (const file of [mainBinary(), testBinary()]) {
    const bytes = fs.readFileSync(file);
    const from = Buffer.from('\0SSL_get1_peer_certificate\0');
    const to = Buffer.from(`\0${missing}\0`);
    let renamed = 0;
    for (let at = bytes.indexOf(from); at >= 0; at = bytes.indexOf(from, at + 1), renamed++) to.copy(bytes, at);
    assert.ok(renamed > 0, `${file} does not call SSL_get1_peer_certificate`);
    const copy = path.join(dir, path.basename(file));
    fs.writeFileSync(copy, bytes);

    const loads = [
      { how: 'directly', script: `require(${JSON.stringify(copy)})`, error: `undefined symbol: ${missing}` },
      { how: 'through the package', script: `require(${JSON.stringify(path.join(__dirname, '..', '..'))})`,
        error: `orvelo_sip_core needs a Node.js that provides OpenSSL 3, zlib and Node-API 8; this one ` +
          `(${process.version}, OpenSSL ${process.versions.openssl}) lacks a function it calls: ` +
          `${copy}: undefined symbol: ${missing}` },
    ];
    const env = { ...process.env, ORVELO_SIP_CORE_BINARY: copy };
    delete env.LD_BIND_NOW;
    for (const l of loads) {
      const r = spawnSync(process.execPath, ['-e', `try { ${l.script}; console.log('loaded'); }
        catch (e) { console.log(e.message); process.exitCode = 3; }`], {
        env,
        encoding: 'utf8',
        timeout: 30000,
      });
      assert.strictEqual(r.status, 3, `${copy} ${l.how}: ${r.stdout}${r.stderr}`);
      assert.ok(r.stdout.includes(l.error), `${copy} ${l.how}: ${r.stdout}`);
    }
  }
});
