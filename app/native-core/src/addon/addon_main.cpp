// Module registration of orvelo_sip_core. Loading, in each JavaScript
// environment, arranges the engine's shutdown at the environment's end
// (engine_owner.h) and attaches the exported functions; it touches nothing
// else: logger, event channel, database and engine wait for initialize().
#include <napi.h>

#include "addon/engine_owner.h"
#include "addon/exports.h"

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  addon::setUpEnvironment(env);
  addon::attachExports(env, exports);
  return exports;
}

}  // namespace

NODE_API_MODULE(orvelo_sip_core, Init)
