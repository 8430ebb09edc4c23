// handleGuiMessage(message): the web pages' commands, handed on as JSON
// texts by the backend, run through the dispatcher on the real engine.
#include "addon/gui_dispatcher.h"
#include "addon/gui_engine_operations.h"
#include "addon/js_store.h"

namespace addon {

Napi::Value JS_handleGuiMessage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return Napi::Boolean::New(env, false);
  static EngineGuiOperations operations;
  return Napi::Boolean::New(env, dispatchGuiMessage(info[0].As<Napi::String>().Utf8Value(), operations));
}

}  // namespace addon
