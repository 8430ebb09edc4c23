#include "addon/exports.h"

#include "addon/js_engine.h"
#include "addon/js_video.h"

namespace addon {

const std::array<ExportEntry, kExportCount>& exportTable() {
  static const std::array<ExportEntry, kExportCount> table = {{
      {"initialize", JS_initialize},
      {"shutdown", JS_shutdown},
      {"armCrashHandler", JS_armCrashHandler},
      {"registerAccount", JS_registerAccount},
      {"unregisterAccount", JS_unregisterAccount},
      {"forceReRegistration", JS_forceReRegistration},
      {"makeCall", nullptr},
      {"answerCall", nullptr},
      {"rejectCall", nullptr},
      {"hangupCall", nullptr},
      {"holdCall", nullptr},
      {"unholdCall", nullptr},
      {"muteCall", nullptr},
      {"unmuteCall", nullptr},
      {"sendDTMF", nullptr},
      {"blindTransfer", nullptr},
      {"attendedTransfer", nullptr},
      {"completeTransfer", nullptr},
      {"cancelTransfer", nullptr},
      {"startConference", nullptr},
      {"mergeCalls", nullptr},
      {"hangupAll", nullptr},
      {"bargeIn", nullptr},
      {"switchBargeMode", nullptr},
      {"disconnectBarge", nullptr},
      {"liveListen", nullptr},
      {"stopLiveListen", nullptr},
      {"getAudioDevices", JS_getAudioDevices},
      {"setAudioDevice", JS_setAudioDevice},
      {"setAudioVolume", JS_setAudioVolume},
      {"setMicrophoneTxLevel", JS_setMicrophoneTxLevel},
      {"resetMicrophoneTxLevel", JS_resetMicrophoneTxLevel},
      {"applyPreferredAudioDevices", JS_applyPreferredAudioDevices},
      {"getVideoCapability", nullptr},
      {"getVideoDevices", nullptr},
      {"setVideoEnabled", nullptr},
      {"setVideoFrameCallback", JS_setVideoFrameCallback},
      {"clearVideoFrameCallback", JS_clearVideoFrameCallback},
      {"parkCall", nullptr},
      {"retrieveParkedCall", nullptr},
      {"getStateSnapshot", nullptr},
      {"isRegistered", JS_isRegistered},
      {"getExtension", JS_getExtension},
      {"handleGuiMessage", nullptr},
      {"initDatabase", JS_initDatabase},
      {"loadContacts", nullptr},
      {"createContact", nullptr},
      {"updateContact", nullptr},
      {"deleteContact", nullptr},
      {"toggleFavorite", nullptr},
      {"setVipLevel", nullptr},
      {"toggleDss", nullptr},
      {"syncServerContacts", nullptr},
      {"loadCDR", nullptr},
      {"clearCDR", nullptr},
      {"addBuddy", nullptr},
      {"removeBuddy", nullptr},
      {"subscribeAllBuddies", nullptr},
      {"getBuddyStatuses", nullptr},
  }};
  return table;
}

void attachExports(Napi::Env env, Napi::Object exports) {
  for (const ExportEntry& e : exportTable()) {
    if (e.fn) exports.Set(e.name, Napi::Function::New(env, e.fn, e.name));
  }
}

}  // namespace addon
