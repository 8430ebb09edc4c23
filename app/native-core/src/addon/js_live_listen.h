// The live-listen functions (js_live_listen.cpp). JavaScript thread only.
#pragma once

#include <napi.h>

namespace addon {

Napi::Value JS_liveListen(const Napi::CallbackInfo& info);
Napi::Value JS_stopLiveListen(const Napi::CallbackInfo& info);

}  // namespace addon
