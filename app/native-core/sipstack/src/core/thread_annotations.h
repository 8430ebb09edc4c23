// Clang thread-safety annotations and the annotated mutex wrappers of the SIP
// stack. The stack is a layer of its own and includes no application header;
// the names match the application's wrappers (common::Mutex, LockGuard,
// GUARDED_BY, ...) so that lock contracts read the same in every layer.
// The macros are empty for compilers other than clang.
#pragma once

#include <mutex>

#ifndef ORV_TSA
#if defined(__clang__)
#define ORV_TSA(x) __attribute__((x))
#else
#define ORV_TSA(x)
#endif

#define CAPABILITY(x) ORV_TSA(capability(x))
#define SCOPED_CAPABILITY ORV_TSA(scoped_lockable)
#define GUARDED_BY(x) ORV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORV_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORV_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORV_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORV_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORV_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORV_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORV_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORV_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ORV_TSA(no_thread_safety_analysis)
#endif

namespace sipstack::common {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

template <typename M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~LockGuard() RELEASE() { m_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& m_;
};

}  // namespace sipstack::common
