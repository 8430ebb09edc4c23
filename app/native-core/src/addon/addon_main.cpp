// Module registration of orvelo_sip_core. Loading attaches the exported
// functions and touches nothing else: logger, event channel, database and
// engine wait for initialize().
#include <napi.h>

#include "addon/exports.h"

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  addon::attachExports(env, exports);
  return exports;
}

}  // namespace

NODE_API_MODULE(orvelo_sip_core, Init)
