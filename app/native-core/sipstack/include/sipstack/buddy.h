// Presence of another SIP user: a SUBSCRIBE (Event: presence) kept alive and
// the PIDF documents its NOTIFYs carry.
//
// Ownership: a Buddy is owned through std::shared_ptr (create() refuses one
// that is not). A callback holds a reference for its whole run, so the object
// outlives every callback that started; when the application lets go while
// one runs, the buddy is deleted on the callback thread as it returns.
//
// Threads: methods may be called from any application thread. onBuddyState
// and onBuddyEvSubState run on the stack's callback thread, holding no stack
// lock; they may call getInfo(). shutdown() (and so deleting a Buddy) ends
// the subscription and stops all later callbacks; it never waits for one
// that runs. A subclass whose callbacks read its own members calls
// shutdown() first thing in its destructor.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "sipstack/error.h"

namespace sipstack {

class Account;

enum pjsua_buddy_status {
  PJSUA_BUDDY_STATUS_UNKNOWN = 0,
  PJSUA_BUDDY_STATUS_ONLINE = 1,
  PJSUA_BUDDY_STATUS_OFFLINE = 2,
};

enum pjrpid_activity {
  PJRPID_ACTIVITY_UNKNOWN = 0,
  PJRPID_ACTIVITY_AWAY = 1,
  PJRPID_ACTIVITY_BUSY = 2,
};

enum pjsip_evsub_state {
  PJSIP_EVSUB_STATE_NULL = 0,
  PJSIP_EVSUB_STATE_SENT = 1,
  PJSIP_EVSUB_STATE_ACCEPTED = 2,
  PJSIP_EVSUB_STATE_PENDING = 3,
  PJSIP_EVSUB_STATE_ACTIVE = 4,
  PJSIP_EVSUB_STATE_TERMINATED = 5,
  PJSIP_EVSUB_STATE_UNKNOWN = 6,
};

struct PresenceStatus {
  pjsua_buddy_status status = PJSUA_BUDDY_STATUS_UNKNOWN;
  // The note when there is one, else "Online" or "Offline"; "?" without a
  // subscription or without a tuple in the last document.
  std::string statusText = "?";
  pjrpid_activity activity = PJRPID_ACTIVITY_UNKNOWN;
  std::string note;
  std::string rpidId;
};

struct BuddyConfig {
  std::string uri;         // sip:user@host
  bool subscribe = false;  // start the presence subscription at create()
};

struct BuddyInfo {
  std::string uri;
  std::string contact;
  bool presMonitorEnabled = false;
  pjsip_evsub_state subState = PJSIP_EVSUB_STATE_NULL;
  std::string subStateName;  // "NULL", "SENT", "ACCEPTED", "PENDING", "ACTIVE", "TERMINATED"
  int subTermCode = 0;        // SIP code that ended the subscription (404, 481, ...), 0 otherwise
  std::string subTermReason;  // that response's reason, or the NOTIFY's reason ("rejected", ...)
  PresenceStatus presStatus;
};

struct OnBuddyEvSubStateParam {
  pjsip_evsub_state state = PJSIP_EVSUB_STATE_NULL;
  int code = 0;
  std::string reason;
};

class Buddy : public std::enable_shared_from_this<Buddy> {
 public:
  Buddy();
  virtual ~Buddy();
  Buddy(const Buddy&) = delete;
  Buddy& operator=(const Buddy&) = delete;

  // Adds the buddy on an account that exists in the stack; subscribes when
  // cfg.subscribe is set. Throws Error (EINVALIDURI for a URI that is not a
  // plain SIP URI, EINVALIDOP without a valid account or when the buddy is
  // not owned through std::shared_ptr).
  void create(Account& acc, const BuddyConfig& cfg);
  bool isValid() const;
  int getId() const { return id_.load(); }
  BuddyInfo getInfo() const;
  // true: (re)start the subscription; false: end it (un-SUBSCRIBE).
  void subscribePresence(bool subscribe);
  // Asks for a fresh NOTIFY (a refresh of the live subscription).
  void updatePresence();
  // Ends the subscription and removes the buddy; no callback starts
  // afterwards. Idempotent; any thread, also while a callback runs.
  void shutdown();

  virtual void onBuddyState() {}
  virtual void onBuddyEvSubState(OnBuddyEvSubStateParam& prm) { (void)prm; }

 private:
  std::atomic<int> id_{-1};  // read by callbacks while shutdown() may clear it
};

}  // namespace sipstack
