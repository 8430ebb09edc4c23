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

module.exports = require(findBinary());
