// The mute, DTMF and barge-in functions. Each reads its arguments and calls
// one engine operation; what happens later arrives as events.
#include <cstdint>

#include "addon/js_engine.h"
#include "engine/sip_manager.h"

namespace addon {

namespace {

engine::SipManager& manager() { return engine::SipManager::getInstance(); }

bool isObjectLike(const Napi::Value& v) { return v.IsObject() || v.IsFunction(); }

// A member that is present with another type counts as absent, so a numeric CallId reads as "".
bool hasString(Napi::Object o, const char* key) { return o.Has(key) && o.Get(key).IsString(); }

std::string stringMember(Napi::Object o, const char* key) {
  return hasString(o, key) ? o.Get(key).As<Napi::String>().Utf8Value() : "";
}

// A string first argument, or an object's string CallId; "" otherwise.
std::string callIdArgument(const Napi::CallbackInfo& info) {
  if (info.Length() < 1) return "";
  if (info[0].IsString()) return info[0].As<Napi::String>().Utf8Value();
  if (isObjectLike(info[0])) return stringMember(info[0].As<Napi::Object>(), "CallId");
  return "";
}

// An object first argument; a string or anything else gives none.
bool objectArgument(const Napi::CallbackInfo& info, Napi::Object* out) {
  // On false *out is left alone. The callers' params is then a default-constructed Napi::Object
  // that refers to no JavaScript value, so it may be used only inside the if.
  if (info.Length() < 1 || !isObjectLike(info[0])) return false;
  *out = info[0].As<Napi::Object>();
  return true;
}

}  // namespace

// Mutes unless told otherwise: a string argument, a missing "mute" or one that is not a Boolean
// all give true, while {CallId:"a", mute:false} unmutes that call.
Napi::Value JS_muteCall(const Napi::CallbackInfo& info) {
  const std::string callId = callIdArgument(info);
  bool mute = true;
  if (info.Length() >= 1 && isObjectLike(info[0])) {
    Napi::Object o = info[0].As<Napi::Object>();
    if (o.Has("mute") && o.Get("mute").IsBoolean()) mute = o.Get("mute").As<Napi::Boolean>().Value();
  }
  return Napi::Boolean::New(info.Env(), manager().setMute(callId, mute));
}

// Stricter than JS_muteCall about CallId: a present one of the wrong type throws instead of
// turning into "". An object without CallId, or no argument at all, still passes "" to setMute.
Napi::Value JS_unmuteCall(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string callId;
  if (info.Length() >= 1 && info[0].IsString()) {
    callId = info[0].As<Napi::String>().Utf8Value();
  } else if (info.Length() >= 1 && isObjectLike(info[0])) {
    Napi::Object o = info[0].As<Napi::Object>();
    if (o.Has("CallId")) {
      Napi::Value v = o.Get("CallId");
      // A CallId that is not a string names no call: throw without acting.
      // (The empty identifier would unmute every call.)
      if (!v.IsString()) {
        Napi::TypeError::New(env, "A string was expected").ThrowAsJavaScriptException();
        return Napi::Boolean::New(env, false);
      }
      callId = v.As<Napi::String>().Utf8Value();
    }
  }
  return Napi::Boolean::New(env, manager().setMute(callId, false));
}

// Without an object both texts stay empty and the engine is still asked, so its answer is what the
// script gets. Digit is passed on whole, whatever its length.
Napi::Value JS_sendDTMF(const Napi::CallbackInfo& info) {
  Napi::Object params;
  std::string callId, digits;
  if (objectArgument(info, &params)) {
    callId = stringMember(params, "CallId");
    digits = stringMember(params, "Digit");
  }
  return Napi::Boolean::New(info.Env(), manager().sendDTMF(callId, digits));
}

Napi::Value JS_bargeIn(const Napi::CallbackInfo& info) {
  Napi::Object params;
  std::string target;
  if (objectArgument(info, &params)) {
    // The type decides here, not the content: {Number:"", TargetNumber:"20"} gives "", while a
    // Number that is not a string falls through to TargetNumber.
    if (hasString(params, "Number"))
      target = stringMember(params, "Number");
    else
      target = stringMember(params, "TargetNumber");
  }
  return Napi::String::New(info.Env(), manager().bargeIn(target));
}

Napi::Value JS_switchBargeMode(const Napi::CallbackInfo& info) {
  Napi::Object params;
  std::string callId;
  int32_t mode = 0;
  if (objectArgument(info, &params)) {
    callId = stringMember(params, "CallId");
    // Int32Value drops a fraction, so 2.7 becomes 2. The range is not checked here, and the
    // unsigned cast below turns -1 into 4294967295.
    if (params.Has("Mode") && params.Get("Mode").IsNumber()) mode = params.Get("Mode").As<Napi::Number>().Int32Value();
  }
  return Napi::Boolean::New(info.Env(), manager().switchBargeMode(callId, static_cast<uint32_t>(mode)));
}

Napi::Value JS_disconnectBarge(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), manager().disconnectBarge(callIdArgument(info)));
}

}  // namespace addon
