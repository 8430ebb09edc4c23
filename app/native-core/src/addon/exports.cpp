/*
 * Publishes the native functions to JavaScript under fixed names and keeps C++ exceptions from
 * escaping into Node. attachExports() walks a static table and makes one JavaScript function per
 * entry, each carrying a pointer to its entry. When JavaScript calls one, callGuarded() recovers
 * the entry from that pointer, runs the native function, and on an exception logs the reason and
 * returns the failure value the entry names. The table is the only state shared between
 * environments, and it is constant once built.
 */
#include "addon/exports.h"

#include <exception>
#include <string>

#include "addon/js_engine.h"
#include "addon/js_live_listen.h"
#include "addon/js_presence.h"
#include "addon/js_store.h"
#include "addon/js_video.h"
#include "common/logger.h"

namespace addon {

// To export another function, add a row here and adjust kExportCount. Too many rows do not
// compile; too few leave empty entries at the end, which attachExports() skips. The third column
// matters only when the native function throws: a throwing makeCall gives an empty string,
// hangupCall gives false and getAudioDevices gives undefined.
const std::array<ExportEntry, kExportCount>& exportTable() {
  // A function-local static is built once, even when two threads load the add-on together, and
  // lives on after the call. Both matter, since the JavaScript functions keep pointers into it.
  static const std::array<ExportEntry, kExportCount> table = {{
      {"initialize", JS_initialize, FailureResult::kFalse},
      {"shutdown", JS_shutdown, FailureResult::kFalse},
      {"armCrashHandler", JS_armCrashHandler, FailureResult::kUndefined},
      {"registerAccount", JS_registerAccount, FailureResult::kFalse},
      {"unregisterAccount", JS_unregisterAccount, FailureResult::kUndefined},
      {"forceReRegistration", JS_forceReRegistration, FailureResult::kUndefined},
      {"makeCall", JS_makeCall, FailureResult::kEmptyString},
      {"answerCall", JS_answerCall, FailureResult::kFalse},
      {"rejectCall", JS_rejectCall, FailureResult::kFalse},
      {"hangupCall", JS_hangupCall, FailureResult::kFalse},
      {"holdCall", JS_holdCall, FailureResult::kFalse},
      {"unholdCall", JS_unholdCall, FailureResult::kFalse},
      {"muteCall", JS_muteCall, FailureResult::kFalse},
      {"unmuteCall", JS_unmuteCall, FailureResult::kFalse},
      {"sendDTMF", JS_sendDTMF, FailureResult::kFalse},
      {"blindTransfer", JS_blindTransfer, FailureResult::kFalse},
      {"attendedTransfer", JS_attendedTransfer, FailureResult::kFalse},
      {"completeTransfer", JS_completeTransfer, FailureResult::kFalse},
      {"cancelTransfer", JS_cancelTransfer, FailureResult::kFalse},
      {"startConference", JS_startConference, FailureResult::kFalse},
      {"mergeCalls", JS_mergeCalls, FailureResult::kFalse},
      {"hangupAll", JS_hangupAll, FailureResult::kUndefined},
      {"bargeIn", JS_bargeIn, FailureResult::kEmptyString},
      {"switchBargeMode", JS_switchBargeMode, FailureResult::kFalse},
      {"disconnectBarge", JS_disconnectBarge, FailureResult::kFalse},
      {"liveListen", JS_liveListen, FailureResult::kEmptyString},
      {"stopLiveListen", JS_stopLiveListen, FailureResult::kFalse},
      {"getAudioDevices", JS_getAudioDevices, FailureResult::kUndefined},
      {"setAudioDevice", JS_setAudioDevice, FailureResult::kFalse},
      {"setAudioVolume", JS_setAudioVolume, FailureResult::kFalse},
      {"setMicrophoneTxLevel", JS_setMicrophoneTxLevel, FailureResult::kFalse},
      {"resetMicrophoneTxLevel", JS_resetMicrophoneTxLevel, FailureResult::kFalse},
      {"applyPreferredAudioDevices", JS_applyPreferredAudioDevices, FailureResult::kFalse},
      {"getVideoCapability", JS_getVideoCapability, FailureResult::kUndefined},
      {"getVideoDevices", JS_getVideoDevices, FailureResult::kUndefined},
      {"setVideoEnabled", JS_setVideoEnabled, FailureResult::kFalse},
      {"setVideoFrameCallback", JS_setVideoFrameCallback, FailureResult::kFalse},
      {"clearVideoFrameCallback", JS_clearVideoFrameCallback, FailureResult::kFalse},
      {"parkCall", JS_parkCall, FailureResult::kFalse},
      {"retrieveParkedCall", JS_retrieveParkedCall, FailureResult::kEmptyString},
      {"getStateSnapshot", JS_getStateSnapshot, FailureResult::kEmptyString},
      {"isRegistered", JS_isRegistered, FailureResult::kFalse},
      {"getExtension", JS_getExtension, FailureResult::kEmptyString},
      {"handleGuiMessage", JS_handleGuiMessage, FailureResult::kFalse},
      {"initDatabase", JS_initDatabase, FailureResult::kFalse},
      {"loadContacts", JS_loadContacts, FailureResult::kUndefined},
      {"createContact", JS_createContact, FailureResult::kUndefined},
      {"updateContact", JS_updateContact, FailureResult::kUndefined},
      {"deleteContact", JS_deleteContact, FailureResult::kUndefined},
      {"toggleFavorite", JS_toggleFavorite, FailureResult::kUndefined},
      {"setVipLevel", JS_setVipLevel, FailureResult::kUndefined},
      {"toggleDss", JS_toggleDss, FailureResult::kUndefined},
      {"syncServerContacts", JS_syncServerContacts, FailureResult::kUndefined},
      {"loadCDR", JS_loadCDR, FailureResult::kUndefined},
      {"clearCDR", JS_clearCDR, FailureResult::kUndefined},
      {"addBuddy", JS_addBuddy, FailureResult::kFalse},
      {"removeBuddy", JS_removeBuddy, FailureResult::kFalse},
      {"subscribeAllBuddies", JS_subscribeAllBuddies, FailureResult::kUndefined},
      {"getBuddyStatuses", JS_getBuddyStatuses, FailureResult::kUndefined},
  }};
  return table;
}

namespace {

// Makes the value in the environment of the current call, because JavaScript values cannot be
// shared between environments.
Napi::Value failureValue(Napi::Env env, FailureResult kind) {
  switch (kind) {
    case FailureResult::kFalse:
      return Napi::Boolean::New(env, false);
    case FailureResult::kEmptyString:
      return Napi::String::New(env, "");
    // Leaves the switch for the return below, which also serves any value outside the enumeration.
    case FailureResult::kUndefined:
      break;
  }
  return env.Undefined();
}

// Runs inside the catch handlers of callGuarded(), where an exception of its own would escape and
// cost the caller its failure value. Building the text can itself throw when memory is short, so
// it is inside the try as well.
void logFailure(const ExportEntry& e, const char* reason) {
  try {
    common::Logger::getInstance().error("NativeBridge", std::string(e.name) + " failed: " + reason);
  } catch (...) {
    // Not even the log line could be made: the result still tells.
  }
}

// Node calls every exported function through here.
Napi::Value callGuarded(const Napi::CallbackInfo& info) {
  // The pointer is the one guardedFunction() attached; this is how a single callback serves the
  // whole table.
  const auto& e = *static_cast<const ExportEntry*>(info.Data());
  try {
    // A normal return passes through untouched, so a failure that the function reports by its own
    // result is not logged here. A JavaScript error it merely left pending is not a C++ exception
    // either, and reaches the caller as a throw.
    return e.fn(info);
  } catch (const std::exception& ex) {
    logFailure(e, ex.what());
  } catch (...) {
    // Something thrown that is not a std::exception carries no text that could be read here.
    logFailure(e, "unknown error");
  }
  // Reached only after one of the handlers above.
  return failureValue(info.Env(), e.onFailure);
}

}  // namespace

// The entry is kept by address, not copied, so it must outlive the JavaScript function; a
// temporary ExportEntry would leave a dangling pointer. The const_cast is needed because Node-API
// takes a plain void pointer; callGuarded() reads it back as const.
Napi::Function guardedFunction(Napi::Env env, const ExportEntry& entry) {
  return Napi::Function::New<callGuarded>(env, entry.name, const_cast<ExportEntry*>(&entry));
}

// Runs for each environment that loads the add-on: the function objects are new each time, while
// the entries behind them are the same.
void attachExports(Napi::Env env, Napi::Object exports) {
  for (const ExportEntry& e : exportTable()) {
    // An entry without a function is left out altogether, so JavaScript finds the property
    // undefined instead of a function that fails when called.
    if (e.fn) exports.Set(e.name, guardedFunction(env, e));
  }
}

}  // namespace addon
