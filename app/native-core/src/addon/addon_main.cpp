// Module registration of orvelo_sip_core: attaches the exported functions.
#include <napi.h>

namespace {

Napi::Object Init(Napi::Env /*env*/, Napi::Object exports) {
  return exports;
}

}  // namespace

NODE_API_MODULE(orvelo_sip_core, Init)
