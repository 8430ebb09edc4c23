'use strict';
// Loads the built add-on. ORVELO_SIP_CORE_BINARY names another build.
const path = require('path');
const fs = require('fs');

function findBinary() {
  if (process.env.ORVELO_SIP_CORE_BINARY) return path.resolve(process.env.ORVELO_SIP_CORE_BINARY);
  const candidates = [
    path.join(__dirname, 'orvelo_sip_core.node'),
    path.join(__dirname, '..', '..', 'build', 'addon', 'orvelo_sip_core.node'),
  ];
  const found = candidates.find((p) => fs.existsSync(p));
  if (!found) throw new Error('orvelo_sip_core.node not found; build it with ./test.sh or ./run.sh');
  return found;
}

// The add-on takes OpenSSL 3 and zlib from the Node.js that loads it, and
// binds every function it calls as it loads: a function this Node.js lacks
// fails the load here, with the loader's words, rather than ending the
// process at its first call.
function load(file) {
  try {
    return require(file);
  } catch (e) {
    if (!/undefined symbol/.test(e.message)) throw e;
    const openssl = process.versions.openssl ? `OpenSSL ${process.versions.openssl}` : 'no OpenSSL';
    throw new Error(`orvelo_sip_core needs a Node.js that provides OpenSSL 3, zlib and Node-API 8; ` +
      `this one (${process.version}, ${openssl}) lacks a function it calls: ${e.message}`, { cause: e });
  }
}

module.exports = load(findBinary());
