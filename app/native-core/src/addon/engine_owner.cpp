#include "addon/engine_owner.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "addon/lifecycle.h"
#include "common/logger.h"

namespace addon {

namespace {

std::mutex gLifecycleMutex;
std::atomic<napi_env> gOwner{nullptr};  // changed under gLifecycleMutex
thread_local bool tHoldsLifecycle = false;

// Runs on the environment's own thread while Node tears it down. The event
// channel's thread-safe function may be closing already; its gate makes the
// release below safe either way.
void onEnvironmentEnd(void* arg) {
  const napi_env env = *static_cast<napi_env*>(arg);
  delete static_cast<napi_env*>(arg);
  // Never while this thread is inside a life-cycle call itself.
  if (tHoldsLifecycle) return;
  LifecycleLock lock;
  // The main thread's environment ends with the process: there the engine is
  // left as it is, as at any unload.
  if (gOwner.load() != env || onMainThread()) return;
  common::Logger::getInstance().info("NativeBridge",
                                     "Environment that started the engine is ending; shutting the engine down");
  // The channel goes first: nothing more may be queued for this environment.
  closeEventChannel();
  shutdownBridge();
}

}  // namespace

LifecycleLock::LifecycleLock() : lock_(gLifecycleMutex) { tHoldsLifecycle = true; }

LifecycleLock::~LifecycleLock() { tHoldsLifecycle = false; }

bool onMainThread() { return syscall(SYS_gettid) == getpid(); }

bool refuseReentrantLifecycleCall(Napi::Env env, const char* function) {
  if (!tHoldsLifecycle) return false;
  const std::string text = std::string(function) +
                           "() refused: initialize(), initDatabase() or shutdown() is already running on this thread";
  common::Logger::getInstance().error("NativeBridge", text);
  Napi::Error::New(env, text).ThrowAsJavaScriptException();
  return true;
}

void setUpEnvironment(Napi::Env env) {
  // A hook argument of its own for each set-up: Node refuses the same hook
  // twice in one environment.
  auto* arg = new napi_env(env);
  if (napi_add_env_cleanup_hook(env, &onEnvironmentEnd, arg) != napi_ok) delete arg;
}

void setEngineOwner(napi_env env) { gOwner.store(env); }

void clearEngineOwner() { gOwner.store(nullptr); }

}  // namespace addon
