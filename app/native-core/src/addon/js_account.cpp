// The account functions: registration, its state, and armCrashHandler.
#include "addon/config_parser.h"
#include "addon/js_engine.h"
#include "common/logger.h"
#include "engine/setting_limits.h"
#include "engine/sip_manager.h"

namespace addon {

namespace {

engine::SipManager& manager() { return engine::SipManager::getInstance(); }

}  // namespace

Napi::Value JS_armCrashHandler(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString())
    Napi::TypeError::New(env, "Expected (crashDir: string)").ThrowAsJavaScriptException();
  return env.Undefined();
}

// Three outcomes for the caller: undefined with an exception pending for a wrong argument or a
// throwing getter, false for settings that were refused, and otherwise the engine's own answer.
Napi::Value JS_registerAccount(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !(info[0].IsObject() || info[0].IsFunction())) {
    Napi::TypeError::New(env, "Expected (config: Object)").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  const common::SipConfig config = parseSipConfig(info[0].As<Napi::Object>());
  // A getter that threw: the keys after it were not read, so nothing is sent.
  if (env.IsExceptionPending()) return env.Undefined();
  // Written before the settings are checked, so a refused configuration also leaves a trace of the
  // attempt.
  common::Logger::getInstance().info("NativeBridge",
                                     "RegisterAccount called for " + config.username + "@" + config.server);
  // One error text per refused setting. All of them are logged before returning, so a
  // configuration with two bad settings shows both in one attempt, and the engine is not called.
  const std::vector<std::string> refused = engine::accountSettingErrors(config);
  for (const std::string& text : refused)
    common::Logger::getInstance().error("SipManager", "SIP registration failed: " + text);
  if (!refused.empty()) return Napi::Boolean::New(env, false);
  return Napi::Boolean::New(env, manager().registerAccount(config));
}

// Returns undefined whatever the engine did; a script that needs the resulting state has to ask
// isRegistered or wait for events.
Napi::Value JS_unregisterAccount(const Napi::CallbackInfo& info) {
  manager().unregister();
  return info.Env().Undefined();
}

Napi::Value JS_forceReRegistration(const Napi::CallbackInfo& info) {
  manager().forceReRegistration();
  return info.Env().Undefined();
}

Napi::Value JS_isRegistered(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), manager().isRegistered());
}

Napi::Value JS_getExtension(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), manager().getExtension());
}

}  // namespace addon
