// The engine, its event channel and the database are one per process, while
// the add-on may be loaded in several JavaScript environments (the main thread
// and worker threads). The life-cycle functions of all environments run one at
// a time under one lock, and the environment whose initialize() installed the
// active event channel owns the engine: events go to its callback, and when it
// ends (a worker exits or is terminated) without calling shutdown(), the
// engine is shut down for it, so that nothing is left posting to an
// environment that is gone. A worker's event channel does not keep the worker
// running (event_channel.h): a worker that started the engine and has nothing
// left to do ends, and the engine stops with it.
#pragma once

#include <napi.h>

#include <mutex>

namespace addon {

// The lock held by initialize(), initDatabase(), shutdown() and the shutdown
// at environment end, for their whole run. The holding thread is marked, so
// that a life-cycle call made from inside one (a configuration getter of
// initialize() calling shutdown()) is refused instead of waiting for itself.
class LifecycleLock {
 public:
  LifecycleLock();
  ~LifecycleLock();
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// For the life-cycle functions, before they take the lock: when the calling
// thread holds it already, logs ERROR "<function>() refused: ..." (component
// "NativeBridge"), throws the same text as a JavaScript Error and returns
// true; the function then returns at once.
bool refuseReentrantLifecycleCall(Napi::Env env, const char* function);

// Whether the calling thread is the process's main thread (not a worker).
bool onMainThread();

// Module initialisation, once per environment: arranges the shutdown at the
// end of the environment.
void setUpEnvironment(Napi::Env env);

// The owner of the event channel: set when an environment's channel is
// installed, cleared when the channel is withdrawn. Callers hold
// the LifecycleLock whenever several environments may run.
void setEngineOwner(napi_env env);
void clearEngineOwner();

}  // namespace addon
