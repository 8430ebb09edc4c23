// Busy-lamp keys: one presence subscription (ActiveBuddy) per monitored
// extension of the signed-in user, subscribed after each successful
// registration, dropped when registration fails, when the account is
// replaced or removed, and at shutdown.
//
// Threads: the JavaScript thread (all entries) and the SIP stack's callback
// workers (the registration handler's domain, subscribeAllBuddies and
// unsubscribeAllBuddies; ActiveBuddy::onBuddyState).
// Lock order: engine locks → the buddy lock → SIP stack. The stack calls back
// holding none of its own locks, so the registration handler may take the
// buddy lock and call into the stack; ActiveBuddy::onBuddyState takes no
// lock of the SIP core. Buddies are shared with the stack's callbacks: one
// that runs keeps its buddy alive until it returns, so a buddy that leaves
// the map is deleted when its last callback ends. Buddies leaving the map are
// unsubscribed and released after the lock is released.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "sipstack/account.h"
#include "sipstack/buddy.h"
#include "store/presence_mapping.h"

namespace store {

// One monitored extension, owned through std::shared_ptr (the stack's
// callbacks hold it while they run). Its four texts are set before create()
// and never change; every mapping reads the stack's presence afresh.
class ActiveBuddy : public sipstack::Buddy {
 public:
  ActiveBuddy(std::string uri, std::string name, std::string extension, std::string department);
  ~ActiveBuddy() override;

  // SIP stack callback worker. Emits "dss-status-update"; never throws.
  void onBuddyState() override;
  // Any thread: the snapshot status ("unknown" when the presence cannot be read).
  std::string dssStatus();
  BulkEntry bulkEntry();

  const std::string uri;
  const std::string name;
  const std::string extension;
  const std::string department;

 private:
  PresenceView view();
};

class BuddyManager {
 public:
  static BuddyManager& getInstance();
  ~BuddyManager();

  // true when the extension is tracked afterwards (newly or already).
  bool addBuddy(const std::string& extension, const std::string& name, const std::string& department)
      EXCLUDES(mu_);
  // true when a tracked buddy was removed.
  bool removeBuddy(const std::string& extension) EXCLUDES(mu_);
  void subscribeAllBuddies() EXCLUDES(mu_);
  void unsubscribeAllBuddies() EXCLUDES(mu_);
  void getBuddyStatuses() EXCLUDES(mu_);  // emits "dss-bulk-status-update"

  // The engine, when its account changes (null: removed). Buddies of the old
  // account are unsubscribed and deleted; their extensions are subscribed
  // again on the new account after its next successful registration.
  // presenceDomain is what that registration makes the domain.
  void accountReplaced(sipstack::Account* account, const std::string& presenceDomain) EXCLUDES(mu_);
  // The engine's registration handler, after a successful registration.
  void applyAccountDomain() EXCLUDES(mu_);
  void setDomain(const std::string& domain) EXCLUDES(mu_);
  std::string domain() EXCLUDES(mu_);
  // Makes the calling thread known to the SIP stack (set by the engine).
  static void setThreadRegistrar(void (*fn)());

  // Letters, digits, '*', '#' and '+' only: anything else could change the
  // presence URI it is pasted into.
  static bool isDialable(const std::string& extension);

 private:
  BuddyManager() = default;
  struct Pending {
    std::string extension, name, department;
  };
  static void dropAll(std::map<std::string, std::shared_ptr<ActiveBuddy>>& buddies);

  common::Mutex mu_;
  std::map<std::string, std::shared_ptr<ActiveBuddy>> buddies_ GUARDED_BY(mu_);
  std::string domain_ GUARDED_BY(mu_);
  std::string nextDomain_ GUARDED_BY(mu_);
  sipstack::Account* account_ GUARDED_BY(mu_) = nullptr;
  std::vector<Pending> pending_ GUARDED_BY(mu_);  // dropped with a replaced account
};

}  // namespace store
