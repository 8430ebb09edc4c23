// Maps stack ids to the application's Account, Call and Buddy objects and
// delivers callbacks to them. An object is looked up per delivery, so no new
// callback reaches a removed object.
// - Accounts and calls: removing one waits (up to kRemoveWaitMs) for a
//   delivery running on another thread to return. The bound exists because
//   the application may remove an object while holding a lock that the
//   running callback waits for; the callback must then not touch its object
//   after that lock.
// - Buddies are owned through std::shared_ptr: a delivery holds a reference
//   for its whole run, so the object outlives every callback that started
//   and removal never waits. When the application has let go meanwhile, the
//   delivery's reference is the last one and the buddy is deleted on the
//   callback thread as the callback returns.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "core/thread_annotations.h"
#include "sipstack/account.h"
#include "sipstack/buddy.h"
#include "sipstack/call.h"

namespace sipstack::core {

class Registry {
 public:
  static constexpr int kRemoveWaitMs = 3000;

  // Any thread.
  void addCall(int id, Call* call) EXCLUDES(mu_);
  void removeCall(int id, const Call* call) EXCLUDES(mu_);
  void addAccount(int id, Account* acc) EXCLUDES(mu_);
  void removeAccount(int id, const Account* acc) EXCLUDES(mu_);
  // `buddy` is the object's own weak reference (weak_from_this()).
  void addBuddy(int id, std::weak_ptr<Buddy> buddy, const Buddy* identity) EXCLUDES(mu_);
  // Returns at once: a delivery still running keeps its own reference.
  void removeBuddy(int id, const Buddy* identity) EXCLUDES(mu_);
  // After DISCONNECTED was delivered: the call's object gets nothing more.
  void markCallEnded(int id) EXCLUDES(mu_);
  bool callEnded(int id) EXCLUDES(mu_);

  // Callback threads (or an API thread for reports made before an operation
  // returns). f runs without the registry lock.
  // (The maps are only passed by address; acquire() takes the lock.)
  template <class F>
  void withCall(int id, F&& f) NO_THREAD_SAFETY_ANALYSIS {
    Call* obj = acquire(calls_, id, true);
    if (!obj) return;
    struct Done {
      Registry* r;
      int id;
      ~Done() { r->releaseCall(id); }
    } done{this, id};
    f(*obj);
  }
  template <class F>
  void withAccount(int id, F&& f) NO_THREAD_SAFETY_ANALYSIS {
    Account* obj = acquire(accounts_, id, false);
    if (!obj) return;
    struct Done {
      Registry* r;
      int id;
      ~Done() { r->releaseAccount(id); }
    } done{this, id};
    f(*obj);
  }
  template <class F>
  void withBuddy(int id, F&& f) {
    std::shared_ptr<Buddy> obj = lockBuddy(id);
    if (obj) f(*obj);
  }

 private:
  template <class T>
  struct Entry {
    T* obj = nullptr;
    int busy = 0;
    std::thread::id busyThread;
  };
  template <class T>
  T* acquire(std::map<int, Entry<T>>& m, int id, bool isCall) EXCLUDES(mu_);
  void releaseCall(int id) EXCLUDES(mu_);
  void releaseAccount(int id) EXCLUDES(mu_);
  std::shared_ptr<Buddy> lockBuddy(int id) EXCLUDES(mu_);

  struct BuddyEntry {
    std::weak_ptr<Buddy> obj;
    const Buddy* identity = nullptr;
  };

  common::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<int, Entry<Call>> calls_ GUARDED_BY(mu_);
  std::map<int, Entry<Account>> accounts_ GUARDED_BY(mu_);
  std::map<int, BuddyEntry> buddies_ GUARDED_BY(mu_);
  std::set<int> ended_ GUARDED_BY(mu_);
};

}  // namespace sipstack::core
