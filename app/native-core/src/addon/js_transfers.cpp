// The transfer, conference and park functions. Each reads its arguments and
// calls one engine operation; a transfer's or a conference's outcome arrives
// later as events.
#include <exception>

#include "addon/js_engine.h"
#include "engine/sip_manager.h"

namespace addon {

namespace {

engine::SipManager& manager() { return engine::SipManager::getInstance(); }

bool isObjectLike(const Napi::Value& v) { return v.IsObject() || v.IsFunction(); }

// A missing member and one of another type both give "", so callers cannot tell them from an empty
// string; hasStringMember makes that distinction.
std::string stringMember(Napi::Object o, const char* key) {
  if (!o.Has(key)) return "";
  Napi::Value v = o.Get(key);
  return v.IsString() ? v.As<Napi::String>().Utf8Value() : "";
}

// True for an empty string too, which lets a member that is present but empty override another
// one.
bool hasStringMember(Napi::Object o, const char* key) { return o.Has(key) && o.Get(key).IsString(); }

// The first argument when it is an object; nothing otherwise.
bool paramsObject(const Napi::CallbackInfo& info, Napi::Object* out) {
  // Functions pass because they can carry members as well, and so do arrays; null and primitives
  // do not, and then *out stays untouched.
  if (info.Length() < 1 || !isObjectLike(info[0])) return false;
  *out = info[0].As<Napi::Object>();
  return true;
}

// A string first argument, or an object's CallId whatever its type: one that
// is not a string gives "" and leaves a TypeError pending.
std::string uncheckedCallIdArgument(const Napi::CallbackInfo& info) {
  if (info.Length() < 1) return "";
  if (info[0].IsString()) return info[0].As<Napi::String>().Utf8Value();
  if (!isObjectLike(info[0])) return "";
  Napi::Object o = info[0].As<Napi::Object>();
  // An absent CallId is no error: {} gives "" with nothing pending, whereas { CallId: undefined }
  // has the key and ends in the TypeError below.
  if (!o.Has("CallId")) return "";
  Napi::Value v = o.Get("CallId");
  if (v.IsString()) return v.As<Napi::String>().Utf8Value();
  // This only marks the JavaScript exception as pending; C++ execution goes on, so the return
  // below is needed and the caller continues with "".
  Napi::TypeError::New(info.Env(), "A string was expected").ThrowAsJavaScriptException();
  return "";
}

}  // namespace

// When the argument is no object, both strings stay empty and the engine is still called, so its
// Boolean is the result in that case too. JavaScript cannot influence the third argument, which is
// fixed to false.
Napi::Value JS_blindTransfer(const Napi::CallbackInfo& info) {
  Napi::Object o;
  std::string callId, number;
  if (paramsObject(info, &o)) {
    callId = stringMember(o, "CallId");
    number = stringMember(o, "Number");
  }
  return Napi::Boolean::New(info.Env(), manager().blindTransfer(callId, number, false));
}

// The CallId string is handed over whole; if it names several calls, taking it apart is left to
// the engine.
Napi::Value JS_attendedTransfer(const Napi::CallbackInfo& info) {
  Napi::Object o;
  std::string callIds, number;
  if (paramsObject(info, &o)) {
    callIds = stringMember(o, "CallId");
    number = stringMember(o, "Number");
  }
  return Napi::Boolean::New(info.Env(), manager().attendedTransfer(callIds, number));
}

// Unlike the transfer starters, this and cancelTransfer accept a bare string as well as an object.
Napi::Value JS_completeTransfer(const Napi::CallbackInfo& info) {
  const std::string callId = uncheckedCallIdArgument(info);
  return Napi::Boolean::New(info.Env(), manager().completeTransfer(callId));
}

Napi::Value JS_cancelTransfer(const Napi::CallbackInfo& info) {
  const std::string callId = uncheckedCallIdArgument(info);
  return Napi::Boolean::New(info.Env(), manager().cancelTransfer(callId));
}

Napi::Value JS_startConference(const Napi::CallbackInfo& info) {
  Napi::Object o;
  std::string callId, number;
  if (paramsObject(info, &o)) {
    callId = stringMember(o, "CallId");
    number = stringMember(o, "Number");
  }
  return Napi::Boolean::New(info.Env(), manager().startConference(callId, number));
}

// callIdList has to be one string: a JavaScript array of ids is not a string and arrives at the
// engine as "".
Napi::Value JS_mergeCalls(const Napi::CallbackInfo& info) {
  Napi::Object o;
  std::string callId, list;
  if (paramsObject(info, &o)) {
    callId = stringMember(o, "CallId");
    list = stringMember(o, "callIdList");
  }
  return Napi::Boolean::New(info.Env(), manager().mergeCalls(callId, list));
}

Napi::Value JS_parkCall(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object o;
  std::string callId, target;
  if (paramsObject(info, &o)) {
    callId = stringMember(o, "CallId");
    target = stringMember(o, "ParkTarget");
    // ParkTarget wins unless it is missing, empty or not a string: { ParkTarget: "", Number: "70"
    // } parks to "70".
    if (target.empty()) target = stringMember(o, "Number");
  }
  // A C++ exception must not unwind into Node's C frames, so it is turned into a JavaScript error
  // here; the catch-all covers types not derived from std::exception.
  try {
    return Napi::Boolean::New(env, manager().parkCall(callId, target));
  } catch (const std::exception& e) {
    Napi::Error::New(env, std::string("ParkCall error: ") + e.what()).ThrowAsJavaScriptException();
  } catch (...) {
    Napi::Error::New(env, "ParkCall: unknown error").ThrowAsJavaScriptException();
  }
  // Reached only after a catch block: the caller in JavaScript sees the pending error, not this
  // false.
  return Napi::Boolean::New(env, false);
}

Napi::Value JS_retrieveParkedCall(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object o;
  std::string number, slot, sessionUuid, name;
  if (paramsObject(info, &o)) {
    number = stringMember(o, "Number");
    // Presence decides here, not content: { Number: "100", RemoteNumber: "" } gives "", unlike
    // parkCall's fallback, which skips an empty value.
    if (hasStringMember(o, "RemoteNumber")) number = stringMember(o, "RemoteNumber");
    slot = stringMember(o, "ParkSlot");
    sessionUuid = stringMember(o, "SessionUuid");
    name = stringMember(o, "Name");
  }
  try {
    // The order is number, sessionUuid, slot, name, which differs from the order of reading above;
    // all four are strings, so the compiler would not notice a swap.
    return Napi::String::New(env, manager().retrieveParkedCall(number, sessionUuid, slot, name));
  } catch (const std::exception& e) {
    Napi::Error::New(env, std::string("RetrieveParkedCall error: ") + e.what()).ThrowAsJavaScriptException();
  } catch (...) {
    Napi::Error::New(env, "RetrieveParkedCall: unknown error").ThrowAsJavaScriptException();
  }
  return Napi::String::New(env, "");
}

}  // namespace addon
