// The exported functions that reach the SIP engine: life cycle, sound
// devices, the account and calls. JavaScript thread only. Argument rules: a value is
// used only when it has the expected JavaScript type, otherwise its default
// applies; "object" means an object or a function (null is none).
#pragma once

#include <napi.h>

namespace addon {

// js_lifecycle.cpp
Napi::Value JS_initialize(const Napi::CallbackInfo& info);
Napi::Value JS_shutdown(const Napi::CallbackInfo& info);
Napi::Value JS_initDatabase(const Napi::CallbackInfo& info);

// js_devices.cpp
Napi::Value JS_getAudioDevices(const Napi::CallbackInfo& info);
Napi::Value JS_setAudioDevice(const Napi::CallbackInfo& info);
Napi::Value JS_setAudioVolume(const Napi::CallbackInfo& info);
Napi::Value JS_setMicrophoneTxLevel(const Napi::CallbackInfo& info);
Napi::Value JS_resetMicrophoneTxLevel(const Napi::CallbackInfo& info);
Napi::Value JS_applyPreferredAudioDevices(const Napi::CallbackInfo& info);

// js_account.cpp
Napi::Value JS_armCrashHandler(const Napi::CallbackInfo& info);
Napi::Value JS_registerAccount(const Napi::CallbackInfo& info);
Napi::Value JS_unregisterAccount(const Napi::CallbackInfo& info);
Napi::Value JS_forceReRegistration(const Napi::CallbackInfo& info);
Napi::Value JS_isRegistered(const Napi::CallbackInfo& info);
Napi::Value JS_getExtension(const Napi::CallbackInfo& info);

// js_calls.cpp
Napi::Value JS_makeCall(const Napi::CallbackInfo& info);
Napi::Value JS_answerCall(const Napi::CallbackInfo& info);
Napi::Value JS_rejectCall(const Napi::CallbackInfo& info);
Napi::Value JS_hangupCall(const Napi::CallbackInfo& info);
Napi::Value JS_hangupAll(const Napi::CallbackInfo& info);
Napi::Value JS_holdCall(const Napi::CallbackInfo& info);
Napi::Value JS_unholdCall(const Napi::CallbackInfo& info);
Napi::Value JS_getStateSnapshot(const Napi::CallbackInfo& info);

// js_transfers.cpp
Napi::Value JS_blindTransfer(const Napi::CallbackInfo& info);
Napi::Value JS_attendedTransfer(const Napi::CallbackInfo& info);
Napi::Value JS_completeTransfer(const Napi::CallbackInfo& info);
Napi::Value JS_cancelTransfer(const Napi::CallbackInfo& info);
Napi::Value JS_startConference(const Napi::CallbackInfo& info);
Napi::Value JS_mergeCalls(const Napi::CallbackInfo& info);
Napi::Value JS_parkCall(const Napi::CallbackInfo& info);
Napi::Value JS_retrieveParkedCall(const Napi::CallbackInfo& info);
// js_call_media.cpp
Napi::Value JS_muteCall(const Napi::CallbackInfo& info);
Napi::Value JS_unmuteCall(const Napi::CallbackInfo& info);
Napi::Value JS_sendDTMF(const Napi::CallbackInfo& info);
Napi::Value JS_bargeIn(const Napi::CallbackInfo& info);
Napi::Value JS_switchBargeMode(const Napi::CallbackInfo& info);
Napi::Value JS_disconnectBarge(const Napi::CallbackInfo& info);

}  // namespace addon
