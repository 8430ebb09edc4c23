// The video-frame channel: setVideoFrameCallback / clearVideoFrameCallback
// and the drain that hands the sink's newest frames to JavaScript as Buffers.
#pragma once

#include <napi.h>

namespace addon {

// setVideoFrameCallback(fn) → true; a non-function throws the TypeError
// "setVideoFrameCallback(fn) requires a function" and gives null.
Napi::Value JS_setVideoFrameCallback(const Napi::CallbackInfo& info);
// clearVideoFrameCallback() → true; arguments are ignored.
Napi::Value JS_clearVideoFrameCallback(const Napi::CallbackInfo& info);

// getVideoCapability() → {configEnabled, available, canTransmit, codecCount,
// deviceCount, activeCodec, reason, width, height, fps}: the video state the
// engine's start-up found. Arguments are ignored.
Napi::Value JS_getVideoCapability(const Napi::CallbackInfo& info);
// getVideoDevices() → {devices: [{id, name, driver}], available, reason}.
Napi::Value JS_getVideoDevices(const Napi::CallbackInfo& info);
// setVideoEnabled(callId, enabled) or setVideoEnabled({CallId, enabled}) →
// Boolean; without an identifier the TypeError "setVideoEnabled requires
// CallId".
Napi::Value JS_setVideoEnabled(const Napi::CallbackInfo& info);

}  // namespace addon
