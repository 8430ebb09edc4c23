// A Node-API thread-safe function that may be used from any thread and stays
// safe to touch after Node has torn it down. Node frees a thread-safe
// function when the environment ends (also while native code still holds
// it); its finalizer marks the gate closed, and every later call or release
// becomes a no-op instead of a use after free.
//
// Threads: create() and unref() on the JavaScript thread; call() and
// release() on any thread. The gate's mutex is a leaf lock.
#pragma once

#include <napi.h>

#include <memory>

#include "common/thread_annotations.h"

namespace addon {

// Calls fn(arg) with `undefined` as this from a thread-safe function's call
// function. Plain Node-API calls: while Node tears the environment down they
// fail quietly instead of turning into a fatal throw. An exception thrown by
// fn goes to Node's uncaught-exception handling (process 'uncaughtException',
// else the process ends), whatever Node's policy for add-on callbacks is.
// Returns false when fn could not be called or threw.
inline bool callFromThreadsafeFunction(napi_env env, napi_value fn, napi_value arg) {
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return false;
  const napi_status status = napi_call_function(env, undefined, fn, 1, &arg, nullptr);
  if (status == napi_ok) return true;
  bool pending = false;
  if (status == napi_pending_exception && napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value error = nullptr;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
  }
  return false;
}

template <typename DataType, void (*CallJs)(Napi::Env, Napi::Function, std::nullptr_t*, DataType*)>
class GatedTsfn {
 public:
  using Tsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, DataType, CallJs>;

  // One owning thread. Returns null (with a JavaScript error pending) when
  // Node refuses to create the function.
  static std::shared_ptr<GatedTsfn> create(Napi::Env env, Napi::Function fn, const char* name, size_t maxQueue) {
    auto gate = std::shared_ptr<GatedTsfn>(new GatedTsfn);
    // The finalizer keeps the gate alive until it has run.
    auto* holder = new std::shared_ptr<GatedTsfn>(gate);
    Tsfn tsfn = Tsfn::New(env, fn, name, maxQueue, 1, static_cast<std::nullptr_t*>(nullptr), &finalize, holder);
    if (static_cast<napi_threadsafe_function>(tsfn) == nullptr) {
      delete holder;
      return nullptr;
    }
    common::LockGuard<common::Mutex> lock(gate->mutex_);
    gate->tsfn_ = tsfn;
    gate->alive_ = true;
    return gate;
  }

  // Queues data without blocking. Anything but napi_ok leaves data with the
  // caller.
  napi_status call(DataType* data) {
    common::LockGuard<common::Mutex> lock(mutex_);
    if (!alive_ || released_) return napi_closing;
    return tsfn_.NonBlockingCall(data);
  }

  // Gives up the owning thread's hold once (items already queued are still
  // delivered); does nothing after Node has torn the function down.
  void release() {
    common::LockGuard<common::Mutex> lock(mutex_);
    if (!alive_ || released_) return;
    released_ = true;
    tsfn_.Release();
  }

  // Lets the event loop end while the function exists. A failure leaves a
  // JavaScript error pending.
  void unref(Napi::Env env) {
    common::LockGuard<common::Mutex> lock(mutex_);
    if (alive_) tsfn_.Unref(env);
  }

  bool alive() {
    common::LockGuard<common::Mutex> lock(mutex_);
    return alive_;
  }

 private:
  GatedTsfn() = default;

  static void finalize(Napi::Env, std::shared_ptr<GatedTsfn>* holder, std::nullptr_t*) {
    {
      common::LockGuard<common::Mutex> lock((*holder)->mutex_);
      (*holder)->alive_ = false;
    }
    delete holder;
  }

  common::Mutex mutex_;
  Tsfn tsfn_ GUARDED_BY(mutex_);
  bool alive_ GUARDED_BY(mutex_) = false;
  bool released_ GUARDED_BY(mutex_) = false;
};

}  // namespace addon
