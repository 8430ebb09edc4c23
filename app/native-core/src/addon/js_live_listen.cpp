// Live listen from JavaScript: start listening in on a session of the
// exchange and stop again. The outcome arrives as "live-listen-*" events.
#include "addon/js_live_listen.h"

#include "engine/sip_manager.h"

namespace addon {

namespace {

bool isObjectLike(const Napi::Value& v) { return v.IsObject() || v.IsFunction(); }

std::string stringMember(Napi::Object o, const char* key) {
  if (!o.Has(key)) return "";
  Napi::Value v = o.Get(key);
  return v.IsString() ? v.As<Napi::String>().Utf8Value() : "";
}

}  // namespace

// liveListen({ Extension, SessionId }): anything but an object listens to
// nothing, which the engine refuses with its error event.
Napi::Value JS_liveListen(const Napi::CallbackInfo& info) {
  std::string extension;
  std::string sessionId;
  if (info.Length() >= 1 && isObjectLike(info[0])) {
    Napi::Object params = info[0].As<Napi::Object>();
    extension = stringMember(params, "Extension");
    sessionId = stringMember(params, "SessionId");
  }
  return Napi::String::New(info.Env(), engine::SipManager::getInstance().liveListen(extension, sessionId));
}

// stopLiveListen(callId | { CallId }).
Napi::Value JS_stopLiveListen(const Napi::CallbackInfo& info) {
  std::string callId;
  if (info.Length() >= 1) {
    if (info[0].IsString())
      callId = info[0].As<Napi::String>().Utf8Value();
    else if (isObjectLike(info[0]))
      callId = stringMember(info[0].As<Napi::Object>(), "CallId");
  }
  return Napi::Boolean::New(info.Env(), engine::SipManager::getInstance().stopLiveListen(callId));
}

}  // namespace addon
