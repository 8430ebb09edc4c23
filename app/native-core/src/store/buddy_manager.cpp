/*
 * Tracks monitored extensions as presence subscriptions and reports their state to the page, one
 * at a time as presence changes or all together on request. addBuddy() creates a buddy on the
 * current account and puts it in the map only once the stack has taken it. The paths that drop
 * buddies move them out of the map under the lock and unsubscribe them afterwards. After an
 * account change the order matters: accountReplaced() parks the extensions, applyAccountDomain()
 * puts the new domain in force, and subscribeAllBuddies() then brings them back.
 */
#include "store/buddy_manager.h"

#include <atomic>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "store/contact_manager.h"

namespace store {

namespace {

common::Logger& logger() { return common::Logger::getInstance(); }
std::atomic<void (*)()> gRegisterThread{nullptr};

// Does nothing until a registrar has been set. Entries that go on to create or unsubscribe buddies
// call it before taking the lock.
void registerThread() {
  if (auto fn = gRegisterThread.load()) fn();
}

}  // namespace

// ---- ActiveBuddy ----

ActiveBuddy::ActiveBuddy(std::string u, std::string n, std::string e, std::string d)
    : uri(std::move(u)), name(std::move(n)), extension(std::move(e)), department(std::move(d)) {}

ActiveBuddy::~ActiveBuddy() {
  // Before the texts go: ends the subscription. No callback runs (a running
  // one holds the object; this may be its thread, after it returned).
  shutdown();
}

// Reads the stack's current presence and may throw; onBuddyState() and dssStatus() both catch
// that.
PresenceView ActiveBuddy::view() {
  sipstack::BuddyInfo i = getInfo();
  PresenceView v;
  v.status = i.presStatus.status;
  v.statusText = i.presStatus.statusText;
  v.note = i.presStatus.note;
  v.activity = i.presStatus.activity;
  return v;
}

void ActiveBuddy::onBuddyState() {
  try {
    PresenceView v = view();
    logger().info("ActiveBuddy", "Buddy state: " + extension + " (presStatus=" + std::to_string(v.status) +
                                     " activity=" + std::to_string(v.activity) + " statusText=\"" + v.statusText +
                                     "\" note=\"" + v.note + "\")");
    DssUpdate u = liveUpdate(v);
    // No event goes out, so the page keeps the status it last received for this extension.
    if (u.skip) {
      logger().info("ActiveBuddy", "Empty status text for " + extension + ", skipping");
      return;
    }
    if (!u.park) logger().info("ActiveBuddy", "Buddy state changed: " + extension + " \u2192 " + u.dssStatus);
    common::EventSystem::getInstance().emit("dss-status-update", dssUpdateJson(extension, u));
  } catch (...) {
    // Building and emitting the fallback can throw as well, hence the inner try: no exception may
    // leave this callback.
    try {
      logger().info("ActiveBuddy", "Buddy state error for: " + extension);
      DssUpdate u;
      u.dssStatus = "unknown";
      u.registrationStatus = "unregistered";
      common::EventSystem::getInstance().emit("dss-status-update", dssUpdateJson(extension, u));
    } catch (...) {
    }
  }
}

std::string ActiveBuddy::dssStatus() {
  try {
    return snapshotStatus(view());
  } catch (...) {
    return "unknown";
  }
}

// The text is fetched only for a status that is neither "unregistered" nor "unknown". This is a
// second read of the presence, so it can fail, or be newer, even though the status was read.
BulkEntry ActiveBuddy::bulkEntry() {
  const std::string status = dssStatus();
  std::string text;
  bool read = false;
  if (status != "unregistered" && status != "unknown") {
    try {
      text = getInfo().presStatus.statusText;
      read = true;
    } catch (...) {
    }
  }
  // A null pointer means the text was not read, which differs from a text that was read and is
  // empty. The store:: prefix is needed because this method's name hides the free function.
  return store::bulkEntry(status, read ? &text : nullptr);
}

// ---- BuddyManager ----

BuddyManager& BuddyManager::getInstance() {
  static BuddyManager instance;
  return instance;
}

BuddyManager::~BuddyManager() {
  std::map<std::string, std::shared_ptr<ActiveBuddy>> left;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    left.swap(buddies_);
  }
  dropAll(left);
}

void BuddyManager::setThreadRegistrar(void (*fn)()) { gRegisterThread.store(fn); }

// Compares explicit ASCII ranges, so the result does not depend on the locale. "*21#" passes; an
// empty text, "12 3" and "12@x" do not.
bool BuddyManager::isDialable(const std::string& extension) {
  if (extension.empty()) return false;
  for (unsigned char c : extension) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
                    c == '#' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void BuddyManager::dropAll(std::map<std::string, std::shared_ptr<ActiveBuddy>>& buddies) {
  for (auto& [ext, b] : buddies) {
    (void)ext;
    // Each buddy has its own try, so one failing unsubscribe does not keep the others subscribed.
    try {
      b->subscribePresence(false);
    } catch (...) {
    }
  }
  buddies.clear();
}

bool BuddyManager::addBuddy(const std::string& extension, const std::string& name, const std::string& department) {
  registerThread();
  // Held until the buddy is in the map, so the duplicate check and the insertion are one step and
  // two threads cannot both subscribe the same extension.
  common::LockGuard<common::Mutex> lock(mu_);
  if (domain_.empty()) {
    logger().warn("BuddyManager", "Cannot add buddy - domain not set");
    return false;
  }
  if (!isDialable(extension)) {
    logger().warn("BuddyManager", "Cannot add buddy - invalid extension \"" + extension + "\"");
    return false;
  }
  // The tracked buddy stays as it is: a new name or department given here is not taken over.
  if (buddies_.count(extension)) {
    logger().info("BuddyManager", "Buddy already tracked: " + extension + " (" + name + ") \u2014 skipping");
    return true;
  }
  // '#' is not allowed bare in a SIP URI's user part.
  std::string user;
  // Turns "*21#" into the user part "*21%23". The map key and the events keep the extension as it
  // was given.
  for (char c : extension) user += c == '#' ? std::string("%23") : std::string(1, c);
  auto buddy = std::make_shared<ActiveBuddy>("sip:" + user + "@" + domain_, name, extension, department);
  if (!account_) {
    logger().error("BuddyManager", "Cannot add buddy - no SIP account registered");
    return false;
  }
  try {
    sipstack::BuddyConfig cfg;
    cfg.uri = buddy->uri;
    cfg.subscribe = true;
    buddy->create(*account_, cfg);
  } catch (const sipstack::Error& e) {
    logger().error("BuddyManager", "Failed to add buddy " + extension + ": " + e.info());
    return false;
  }
  logger().info("BuddyManager", "Buddy added: " + extension + " (" + name + ") uri=" + buddy->uri);
  // Reached only after create() succeeded, so a failed subscription leaves no entry and can be
  // tried again.
  buddies_[extension] = std::move(buddy);
  return true;
}

bool BuddyManager::removeBuddy(const std::string& extension) {
  registerThread();
  std::shared_ptr<ActiveBuddy> gone;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    auto it = buddies_.find(extension);
    if (it == buddies_.end()) return false;
    // Moved out before the erase so that the buddy outlives its map entry and can be unsubscribed
    // without the lock.
    gone = std::move(it->second);
    buddies_.erase(it);
  }
  try {
    gone->subscribePresence(false);
  } catch (...) {
  }
  gone.reset();
  logger().info("BuddyManager", "Buddy removed: " + extension);
  return true;
}

void BuddyManager::subscribeAllBuddies() {
  logger().info("BuddyManager", "Subscribing all DSS-enabled contacts");
  std::vector<Contact> contacts = ContactManager::getInstance().dssContacts();
  for (const Contact& c : contacts) {
    if (c.number.empty()) continue;
    addBuddy(c.number, c.name, c.department);
  }
  logger().info("BuddyManager", "Subscribed to " + std::to_string(contacts.size()) + " DSS buddies");
  // Extensions of a replaced account come back on the new one.
  std::vector<Pending> again;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    // Without an account or a domain addBuddy() would refuse them all, so the list then stays in
    // pending_ for a later call.
    if (account_ && !domain_.empty()) again.swap(pending_);
  }
  // Runs after the lock is released because addBuddy() takes it. An extension already added from
  // the contacts above is simply found as tracked.
  for (const Pending& p : again) addBuddy(p.extension, p.name, p.department);
}

// Unlike accountReplaced() this adds nothing to pending_, so the dropped extensions come back only
// if something adds them again, such as the contact list in subscribeAllBuddies().
void BuddyManager::unsubscribeAllBuddies() {
  registerThread();
  std::map<std::string, std::shared_ptr<ActiveBuddy>> gone;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    logger().info("BuddyManager", "Unsubscribing all buddies (" + std::to_string(buddies_.size()) + ")");
    gone.swap(buddies_);
  }
  dropAll(gone);
}

void BuddyManager::getBuddyStatuses() {
  common::LockGuard<common::Mutex> lock(mu_);
  std::string statuses = "[";
  for (auto& [ext, b] : buddies_) {
    // A size above 1 means an entry already follows the bracket, so a comma is due. With no
    // buddies the result is "[]".
    if (statuses.size() > 1) statuses += ",";
    statuses += bulkEntryJson(ext, b->bulkEntry());
  }
  statuses += "]";
  common::EventSystem::getInstance().emit("dss-bulk-status-update",
                                          common::JsonBuilder().setRaw("statuses", statuses));
}

void BuddyManager::accountReplaced(sipstack::Account* account, const std::string& presenceDomain) {
  registerThread();
  std::map<std::string, std::shared_ptr<ActiveBuddy>> gone;
  {
    common::LockGuard<common::Mutex> lock(mu_);
    if (!buddies_.empty())
      logger().info("BuddyManager", "Account replaced: dropping " + std::to_string(buddies_.size()) + " buddies");
    // Appended, not assigned: extensions still waiting from an earlier replacement are kept. This
    // must come before the swap empties the map.
    for (auto& [ext, b] : buddies_) pending_.push_back({ext, b->name, b->department});
    gone.swap(buddies_);
    // Changed under the same lock that empties the map, so no buddy of the old account stays
    // tracked beside the new one. The pointer is not owned and must stay valid until it is
    // replaced here.
    account_ = account;
    nextDomain_ = presenceDomain;
  }
  dropAll(gone);
}

void BuddyManager::applyAccountDomain() {
  common::LockGuard<common::Mutex> lock(mu_);
  // Copied, not moved, so each further registration can apply it again. It also overrides a value
  // given through setDomain().
  domain_ = nextDomain_;
}

// Affects only buddies added later; the URI of an existing one is fixed when it is built.
void BuddyManager::setDomain(const std::string& domain) {
  common::LockGuard<common::Mutex> lock(mu_);
  domain_ = domain;
}

std::string BuddyManager::domain() {
  common::LockGuard<common::Mutex> lock(mu_);
  return domain_;
}

}  // namespace store
