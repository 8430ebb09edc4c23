// The SIP core's local store: one SQLite connection to one database file,
// holding the contact book and the call history of every agent who signs in
// on this machine. Every row carries its owner, and every query is scoped to
// the user who is signed in now (setCurrentUser).
//
// Threads: the JavaScript thread (contact and history requests, open, close)
// and the SIP stack's threads (the call record at call end, the busy-lamp
// contact list after a registration). One plain store lock serialises them:
// each public method holds it from start to end, so a method never calls
// another public method. Nothing else is locked while it is held except the
// logger's leaf lock.
//
// Errors: nothing is thrown. A failure gives the operation's empty result (an
// empty list, a record with id 0, false) and an ERROR log line; with no
// database open every operation returns its empty result silently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "store/cdr_record.h"
#include "store/contact.h"

struct sqlite3;

namespace store {

class DatabaseManager {
 public:
  static DatabaseManager& getInstance();

  // Opens (or creates) the file, sets WAL mode, foreign keys and a 5 s busy
  // timeout, and creates the tables. An open database is closed first.
  bool open(const std::string& path) EXCLUDES(mutex_);
  void close() EXCLUDES(mutex_);
  // The owner bound into every scoped query; survives close and open.
  void setCurrentUser(const std::string& user) EXCLUDES(mutex_);

  // Contact book of the current user.
  std::vector<Contact> loadContacts() EXCLUDES(mutex_);
  Contact createContact(const Contact& contact) EXCLUDES(mutex_);
  Contact updateContact(const Contact& contact) EXCLUDES(mutex_);
  bool deleteContact(int64_t id) EXCLUDES(mutex_);
  Contact toggleFavorite(int64_t id) EXCLUDES(mutex_);
  Contact toggleDss(int64_t id) EXCLUDES(mutex_);
  Contact setVipLevel(int64_t id, int32_t level) EXCLUDES(mutex_);
  std::vector<Contact> dssContacts() EXCLUDES(mutex_);
  Contact contactByExtension(const std::string& extension) EXCLUDES(mutex_);
  void syncServerContacts(const std::vector<Contact>& contacts) EXCLUDES(mutex_);

  // Call history of the current user, capped at the newest kCdrKeep rows.
  CdrRecord insertCDR(const CdrRecord& record) EXCLUDES(mutex_);
  std::vector<CdrRecord> loadCDR(const std::string& direction, const std::string& search, int32_t limit,
                                 int32_t offset) EXCLUDES(mutex_);
  int32_t countCDR(const std::string& direction, const std::string& search) EXCLUDES(mutex_);
  // Deletes the current user's oldest rows beyond `keep`. The caller holds
  // the store lock (storeMutex()). False when the delete failed (a locked
  // file); true when it ran, when nothing was beyond `keep`, and when no
  // database is open.
  bool cleanupOldCdr(int32_t keep) REQUIRES(mutex_);

  // For callers that run several steps under one hold of the store lock
  // (clearing the history).
  common::Mutex& storeMutex() ORV_TSA(lock_returned(mutex_)) { return mutex_; }
  std::string currentUserLocked() const REQUIRES(mutex_) { return currentUser_; }

  // Tests read connection settings through it; nothing else may use it.
  sqlite3* connectionForTest() NO_THREAD_SAFETY_ANALYSIS { return db_; }

  static constexpr int32_t kCdrKeep = 100;

 private:
  DatabaseManager();
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // True when every statement of the text ran; a failure is logged here.
  bool exec(const std::string& sql) REQUIRES(mutex_);
  void initTables() REQUIRES(mutex_);
  void closeLocked() REQUIRES(mutex_);
  Contact contactById(int64_t id) REQUIRES(mutex_);
  Contact toggleFlag(int64_t id, const char* sql, const char* operation, const char* logPrefix) EXCLUDES(mutex_);

  common::Mutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_) = nullptr;
  std::string currentUser_ GUARDED_BY(mutex_);
};

}  // namespace store
