// The engine, its event channel and the database are one per process, while
// the add-on may be loaded in several JavaScript environments (the main thread
// and worker threads). The life-cycle functions of all environments run one at
// a time under one lock, and the environment whose initialize() installed the
// active event channel owns the engine: events go to its callback, and when it
// ends (a worker exits or is terminated) without calling shutdown(), the
// engine is shut down for it, so that nothing is left posting to an
// environment that is gone.
#pragma once

#include <napi.h>

#include <mutex>

namespace addon {

// Held by initialize(), initDatabase(), shutdown() and the shutdown at
// environment end, for their whole run.
std::unique_lock<std::mutex> lockLifecycle();

// Module initialisation, once per environment: arranges the shutdown at the
// end of the environment.
void setUpEnvironment(Napi::Env env);

// The owner of the event channel: set when an environment's channel is
// installed, cleared when the channel is withdrawn. Callers hold
// lockLifecycle() whenever several environments may run.
void setEngineOwner(napi_env env);
void clearEngineOwner();

}  // namespace addon
