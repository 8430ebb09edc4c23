// The busy-lamp (presence) functions. JavaScript thread only; a value is
// used only when it has the expected JavaScript type.
#pragma once

#include <napi.h>

namespace addon {

Napi::Value JS_addBuddy(const Napi::CallbackInfo& info);
Napi::Value JS_removeBuddy(const Napi::CallbackInfo& info);
Napi::Value JS_subscribeAllBuddies(const Napi::CallbackInfo& info);
Napi::Value JS_getBuddyStatuses(const Napi::CallbackInfo& info);

}  // namespace addon
