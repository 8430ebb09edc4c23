#include "addon/engine_owner.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "addon/lifecycle.h"
#include "common/logger.h"

namespace addon {

namespace {

std::mutex gLifecycleMutex;
std::atomic<napi_env> gOwner{nullptr};  // changed under gLifecycleMutex

// Runs on the environment's own thread while Node tears it down. The event
// channel's thread-safe function may be closing already; its gate makes the
// release below safe either way.
void onEnvironmentEnd(void* arg) {
  const napi_env env = *static_cast<napi_env*>(arg);
  delete static_cast<napi_env*>(arg);
  auto lock = lockLifecycle();
  // The main thread's environment ends with the process: there the engine is
  // left as it is, as at any unload.
  if (gOwner.load() != env || syscall(SYS_gettid) == getpid()) return;
  common::Logger::getInstance().info("NativeBridge",
                                     "Environment that started the engine is ending; shutting the engine down");
  // The channel goes first: nothing more may be queued for this environment.
  closeEventChannel();
  shutdownBridge();
}

}  // namespace

std::unique_lock<std::mutex> lockLifecycle() { return std::unique_lock<std::mutex>(gLifecycleMutex); }

void setUpEnvironment(Napi::Env env) {
  // A hook argument of its own for each set-up: Node refuses the same hook
  // twice in one environment.
  auto* arg = new napi_env(env);
  if (napi_add_env_cleanup_hook(env, &onEnvironmentEnd, arg) != napi_ok) delete arg;
}

void setEngineOwner(napi_env env) { gOwner.store(env); }

void clearEngineOwner() { gOwner.store(nullptr); }

}  // namespace addon
