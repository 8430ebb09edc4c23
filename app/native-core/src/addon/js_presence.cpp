// addBuddy, removeBuddy, subscribeAllBuddies and getBuddyStatuses: each one
// call into BuddyManager; the statuses come back as events.
#include "addon/js_presence.h"

#include "store/buddy_manager.h"

namespace addon {

namespace {

store::BuddyManager& buddies() { return store::BuddyManager::getInstance(); }

// A member that is missing reads as undefined, so it gives the same empty string as a number or
// null does. After a getter throws, the value is not a string either, and the exception stays
// pending for the caller to check.
std::string stringMember(const Napi::Object& o, const char* key) {
  Napi::Value v = o.Get(key);
  return v.IsString() ? v.As<Napi::String>().Utf8Value() : std::string();
}

}  // namespace

// Without an object argument nothing is thrown: all three strings stay empty and BuddyManager is
// still called, so its Boolean also answers a malformed call.
Napi::Value JS_addBuddy(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string extension, name, department;
  if (info.Length() > 0 && info[0].IsObject()) {
    Napi::Object o = info[0].As<Napi::Object>();
    extension = stringMember(o, "extension");
    name = stringMember(o, "name");
    department = stringMember(o, "department");
    // A getter that threw: nothing is called.
    if (env.IsExceptionPending()) return env.Undefined();
  }
  return Napi::Boolean::New(env, buddies().addBuddy(extension, name, department));
}

// Takes the extension as a bare string, not as an object; a number such as 101 is not converted
// and reaches removeBuddy as "".
Napi::Value JS_removeBuddy(const Napi::CallbackInfo& info) {
  std::string extension;
  if (info.Length() > 0 && info[0].IsString()) extension = info[0].As<Napi::String>().Utf8Value();
  return Napi::Boolean::New(info.Env(), buddies().removeBuddy(extension));
}

Napi::Value JS_subscribeAllBuddies(const Napi::CallbackInfo& info) {
  buddies().subscribeAllBuddies();
  return info.Env().Undefined();
}

Napi::Value JS_getBuddyStatuses(const Napi::CallbackInfo& info) {
  buddies().getBuddyStatuses();
  return info.Env().Undefined();
}

}  // namespace addon
