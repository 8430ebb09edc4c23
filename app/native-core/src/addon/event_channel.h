// The add-on's side of the event channel: an EventSink over a Node-API
// thread-safe function ("SipEventCallback", unlimited queue, one owning
// thread, referenced so that it keeps the event loop alive until shutdown).
#pragma once

#include <napi.h>

#include <memory>

#include "common/event_system.h"

namespace addon {

// JavaScript thread. Returns null (with a JavaScript error pending) when the
// thread-safe function cannot be created.
std::shared_ptr<common::EventSink> makeEventSink(Napi::Env env, Napi::Function callback);

}  // namespace addon
