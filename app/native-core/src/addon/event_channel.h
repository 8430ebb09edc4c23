// The add-on's side of the event channel: an EventSink over a Node-API
// thread-safe function ("SipEventCallback", unlimited queue, one owning
// thread). On the main thread it is referenced, so that it keeps the event
// loop alive until shutdown; a worker thread's is not, so that a worker ends
// when its own work does (which shuts the engine down when that worker owns
// it, engine_owner.h) instead of waiting for a shutdown nobody may call.
#pragma once

#include <napi.h>

#include <memory>

#include "common/event_system.h"

namespace addon {

class AddonEventSink : public common::EventSink {
 public:
  // JavaScript thread: the channel no longer keeps the event loop alive;
  // events still arrive while something else does.
  virtual void letLoopEnd(Napi::Env env) = 0;
};

// JavaScript thread. Returns null (with a JavaScript error pending) when the
// thread-safe function cannot be created. keepLoopAlive: referenced (true) or
// not.
std::shared_ptr<AddonEventSink> makeEventSink(Napi::Env env, Napi::Function callback, bool keepLoopAlive);

}  // namespace addon
