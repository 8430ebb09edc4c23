'use strict';
// Loads the SIP core add-on and prints what it exports.
const core = require('../app/native-core');
const names = Object.keys(core);
console.log(`orvelo_sip_core exports ${names.length} functions:`);
for (const n of names) console.log(`  ${n}`);
