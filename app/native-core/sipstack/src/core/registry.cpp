/*
 * Keeps the id-to-object maps behind one mutex and lets callbacks borrow an object without holding
 * it. For calls and accounts, acquire() raises a busy count, the callback runs unlocked, and the
 * matching release lowers the count and wakes waiting removers. Removal clears the pointer first,
 * so later lookups fail, then waits for the count. Buddies need no count, since a lookup hands out
 * a strong reference.
 */
#include "core/registry.h"

#include <chrono>

namespace sipstack::core {

template <class T>
T* Registry::acquire(std::map<int, Entry<T>>& m, int id, bool isCall) {
  common::LockGuard<common::Mutex> lock(mu_);
  // Ids are not taken out of ended_ again, so a call added later under an ended id still gets
  // nullptr here.
  if (isCall && ended_.count(id)) return nullptr;
  auto it = m.find(id);
  if (it == m.end() || !it->second.obj) return nullptr;
  ++it->second.busy;
  it->second.busyThread = std::this_thread::get_id();
  return it->second.obj;
}

void Registry::releaseCall(int id) {
  {
    common::LockGuard<common::Mutex> lock(mu_);
    auto it = calls_.find(id);
    if (it != calls_.end() && it->second.busy > 0) --it->second.busy;
  }
  // Removers of different ids share cv_, so all are woken and each rechecks its own entry.
  cv_.notify_all();
}

void Registry::releaseAccount(int id) {
  {
    common::LockGuard<common::Mutex> lock(mu_);
    auto it = accounts_.find(id);
    if (it != accounts_.end() && it->second.busy > 0) --it->second.busy;
  }
  cv_.notify_all();
}

void Registry::addCall(int id, Call* call) {
  common::LockGuard<common::Mutex> lock(mu_);
  // Reuses an entry that is still busy, so its count stays matched to the pending release.
  auto& e = calls_[id];
  e.obj = call;
}

// The condition-variable wait holds mu_ through std::unique_lock, which the
// analysis does not follow.
void Registry::removeCall(int id, const Call* call) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<common::Mutex> lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end() || it->second.obj != call) return;
  it->second.obj = nullptr;
  // Wait for a delivery on another thread; one on this thread is the caller.
  // Bounded: a callback blocked on a lock the remover holds must not hang both.
  cv_.wait_for(lock, std::chrono::milliseconds(kRemoveWaitMs), [&]() NO_THREAD_SAFETY_ANALYSIS -> bool {
    // The wait gives up mu_ and another thread may erase the entry meanwhile, so it is looked up
    // afresh.
    auto i = calls_.find(id);
    return i == calls_.end() || i->second.busy == 0 || i->second.busyThread == std::this_thread::get_id();
  });
  auto i = calls_.find(id);
  // The entry stays if the wait timed out, if the id was registered again, or if the callback
  // itself removes the call (busy is still 1).
  if (i != calls_.end() && !i->second.obj && i->second.busy == 0) calls_.erase(i);
}

void Registry::addAccount(int id, Account* acc) {
  common::LockGuard<common::Mutex> lock(mu_);
  accounts_[id].obj = acc;
}

void Registry::removeAccount(int id, const Account* acc) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<common::Mutex> lock(mu_);
  auto it = accounts_.find(id);
  if (it == accounts_.end() || it->second.obj != acc) return;
  it->second.obj = nullptr;
  cv_.wait_for(lock, std::chrono::milliseconds(kRemoveWaitMs), [&]() NO_THREAD_SAFETY_ANALYSIS -> bool {
    auto i = accounts_.find(id);
    return i == accounts_.end() || i->second.busy == 0 || i->second.busyThread == std::this_thread::get_id();
  });
  auto i = accounts_.find(id);
  if (i != accounts_.end() && !i->second.obj && i->second.busy == 0) accounts_.erase(i);
}

void Registry::addBuddy(int id, std::weak_ptr<Buddy> buddy, const Buddy* identity) {
  common::LockGuard<common::Mutex> lock(mu_);
  buddies_[id] = BuddyEntry{std::move(buddy), identity};
}

void Registry::removeBuddy(int id, const Buddy* identity) {
  common::LockGuard<common::Mutex> lock(mu_);
  auto it = buddies_.find(id);
  if (it != buddies_.end() && it->second.identity == identity) buddies_.erase(it);
}

std::shared_ptr<Buddy> Registry::lockBuddy(int id) {
  common::LockGuard<common::Mutex> lock(mu_);
  auto it = buddies_.find(id);
  // Null also when the last owner is gone but the entry is not yet removed.
  return it == buddies_.end() ? nullptr : it->second.obj.lock();
}

void Registry::markCallEnded(int id) {
  common::LockGuard<common::Mutex> lock(mu_);
  ended_.insert(id);
}

bool Registry::callEnded(int id) {
  common::LockGuard<common::Mutex> lock(mu_);
  return ended_.count(id) != 0;
}

}  // namespace sipstack::core

namespace sipstack::core {
// The header's withCall() and withAccount() need these instantiations to link, as the template
// body is visible only here.
template Call* Registry::acquire<Call>(std::map<int, Entry<Call>>&, int, bool);
template Account* Registry::acquire<Account>(std::map<int, Entry<Account>>&, int, bool);
}  // namespace sipstack::core
