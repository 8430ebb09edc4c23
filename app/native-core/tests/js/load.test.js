'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { mainBinary, loadTestAddon } = require('./support');

const EXPORT_ORDER = [
  'initialize', 'shutdown', 'armCrashHandler', 'registerAccount', 'unregisterAccount', 'forceReRegistration',
  'makeCall', 'answerCall', 'rejectCall', 'hangupCall', 'holdCall', 'unholdCall', 'muteCall', 'unmuteCall',
  'sendDTMF', 'blindTransfer', 'attendedTransfer', 'completeTransfer', 'cancelTransfer', 'startConference',
  'mergeCalls', 'hangupAll', 'bargeIn', 'switchBargeMode', 'disconnectBarge', 'liveListen', 'stopLiveListen',
  'getAudioDevices', 'setAudioDevice', 'setAudioVolume', 'setMicrophoneTxLevel', 'resetMicrophoneTxLevel',
  'applyPreferredAudioDevices', 'getVideoCapability', 'getVideoDevices', 'setVideoEnabled',
  'setVideoFrameCallback', 'clearVideoFrameCallback', 'parkCall', 'retrieveParkedCall', 'getStateSnapshot',
  'isRegistered', 'getExtension', 'handleGuiMessage', 'initDatabase', 'loadContacts', 'createContact',
  'updateContact', 'deleteContact', 'toggleFavorite', 'setVipLevel', 'toggleDss', 'syncServerContacts', 'loadCDR',
  'clearCDR', 'addBuddy', 'removeBuddy', 'subscribeAllBuddies', 'getBuddyStatuses',
];

test('the package loads the built add-on; attached functions follow the export order', () => {
  process.env.ORVELO_SIP_CORE_BINARY = process.env.ORVELO_SIP_CORE_BINARY || mainBinary();
  const core = require('../..');
  assert.strictEqual(typeof core, 'object');

  const table = loadTestAddon().testing.exportTable();
  assert.deepStrictEqual(table.map(([name]) => name), EXPORT_ORDER);
  const attached = table.filter(([, has]) => has).map(([name]) => name);
  assert.deepStrictEqual(Object.keys(core), attached);
  for (const name of Object.keys(core)) {
    assert.strictEqual(typeof core[name], 'function');
    assert.strictEqual(core[name].name, name);
  }
  // What exists today; grows as the operations arrive.
  assert.ok(attached.includes('setVideoFrameCallback') && attached.includes('clearVideoFrameCallback'));
});
