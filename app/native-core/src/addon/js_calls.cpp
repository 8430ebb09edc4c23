// The call functions: place, answer, reject, hold and hang up calls, and the state
// snapshot. Each reads its arguments, writes at most one log line and calls
// one engine operation; what happens later arrives as events.
#include "addon/js_engine.h"
#include "common/logger.h"
#include "engine/sip_manager.h"

namespace addon {

namespace {

engine::SipManager& manager() { return engine::SipManager::getInstance(); }

void logInfo(const std::string& line) { common::Logger::getInstance().info("NativeBridge", line); }

bool isObjectLike(const Napi::Value& v) { return v.IsObject() || v.IsFunction(); }

std::string stringMember(Napi::Object o, const char* key) {
  if (!o.Has(key)) return "";
  Napi::Value v = o.Get(key);
  return v.IsString() ? v.As<Napi::String>().Utf8Value() : "";
}

// Accepts real Booleans only: 1 or the string "true" gives def.
bool boolMember(Napi::Object o, const char* key, bool def) {
  if (!o.Has(key)) return def;
  Napi::Value v = o.Get(key);
  return v.IsBoolean() ? v.As<Napi::Boolean>().Value() : def;
}

// A string first argument, or an object's string CallId; "" otherwise.
std::string callIdArgument(const Napi::CallbackInfo& info) {
  if (info.Length() < 1) return "";
  if (info[0].IsString()) return info[0].As<Napi::String>().Utf8Value();
  if (isObjectLike(info[0])) return stringMember(info[0].As<Napi::Object>(), "CallId");
  return "";
}

// As callIdArgument, but an object's CallId is taken whatever its type: one
// that is not a string gives "" and leaves a TypeError pending.
std::string uncheckedCallIdArgument(const Napi::CallbackInfo& info) {
  if (info.Length() < 1) return "";
  if (info[0].IsString()) return info[0].As<Napi::String>().Utf8Value();
  if (!isObjectLike(info[0])) return "";
  Napi::Object o = info[0].As<Napi::Object>();
  if (!o.Has("CallId")) return "";
  Napi::Value v = o.Get("CallId");
  if (v.IsString()) return v.As<Napi::String>().Utf8Value();
  Napi::TypeError::New(info.Env(), "A string was expected").ThrowAsJavaScriptException();
  return "";
}

}  // namespace

// Both argument errors return "" along with the pending TypeError; otherwise the result is the
// text the engine's makeCall returns. The members are read before Number is checked, so getters on
// them run even when the call is then refused.
Napi::Value JS_makeCall(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !isObjectLike(info[0])) {
    Napi::TypeError::New(env, "Expected (params: Object)").ThrowAsJavaScriptException();
    return Napi::String::New(env, "");
  }
  Napi::Object params = info[0].As<Napi::Object>();
  const std::string number = stringMember(params, "Number");
  const std::string name = stringMember(params, "Name");
  const bool isVideo = boolMember(params, "isVideoCall", false);
  const std::string sessionUuid = stringMember(params, "SessionUuid");
  // Also reached when Number is present but not a string: {Number:100} reads as "" and is refused
  // like a missing one.
  if (number.empty()) {
    Napi::TypeError::New(env, "Number is required").ThrowAsJavaScriptException();
    return Napi::String::New(env, "");
  }
  logInfo("MakeCall: number=" + number + " name=" + name + " video=" + (isVideo ? "true" : "false"));
  return Napi::String::New(env, manager().makeCall(number, name, isVideo, sessionUuid, ""));
}

Napi::Value JS_answerCall(const Napi::CallbackInfo& info) {
  const std::string callId = callIdArgument(info);
  bool withVideo = false;
  if (info.Length() >= 1 && isObjectLike(info[0])) {
    Napi::Object o = info[0].As<Napi::Object>();
    // Two names for the same wish: either one being true is enough, and a false in one does not
    // cancel a true in the other.
    if (boolMember(o, "isVideoCall", false)) withVideo = true;
    if (boolMember(o, "withVideo", false)) withVideo = true;
  }
  // A Boolean second argument has the last word over the object's flags, so
  // answerCall({CallId:"a", isVideoCall:true}, false) answers without video. It is also the way to
  // ask for video when the first argument is a plain string.
  if (info.Length() >= 2 && info[1].IsBoolean()) withVideo = info[1].As<Napi::Boolean>().Value();
  logInfo("AnswerCall: callId=" + callId + " withVideo=" + (withVideo ? "true" : "false"));
  return Napi::Boolean::New(info.Env(), manager().answerCall(callId, withVideo));
}

// An object without CallId, like a missing argument, reaches the engine as "" with no error
// raised. The same holds for the hangup, hold and unhold functions below.
Napi::Value JS_rejectCall(const Napi::CallbackInfo& info) {
  const std::string callId = uncheckedCallIdArgument(info);
  return Napi::Boolean::New(info.Env(), manager().rejectCall(callId));
}

Napi::Value JS_hangupCall(const Napi::CallbackInfo& info) {
  const std::string callId = uncheckedCallIdArgument(info);
  // Logged before the engine is asked, so the line is there whatever the outcome; the result
  // itself is not logged.
  logInfo("HangupCall: callId=" + callId);
  return Napi::Boolean::New(info.Env(), manager().hangupCall(callId));
}

Napi::Value JS_holdCall(const Napi::CallbackInfo& info) {
  const std::string callId = uncheckedCallIdArgument(info);
  return Napi::Boolean::New(info.Env(), manager().holdCall(callId));
}

Napi::Value JS_unholdCall(const Napi::CallbackInfo& info) {
  const std::string callId = uncheckedCallIdArgument(info);
  return Napi::Boolean::New(info.Env(), manager().unholdCall(callId));
}

// Takes no argument into account and gives undefined, so the script cannot tell from the return
// value whether any call was ended.
Napi::Value JS_hangupAll(const Napi::CallbackInfo& info) {
  manager().hangupAll();
  return info.Env().Undefined();
}

// The engine's text is handed over unchanged as a JavaScript string; any parsing is up to the
// script.
Napi::Value JS_getStateSnapshot(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), manager().getStateSnapshot());
}

}  // namespace addon
