// Connection, current user and schema of the store. The contact queries are in
// contact_store.cpp, the call-history queries in cdr_store.cpp.
#include "store/database_manager.h"

#include <sqlite3.h>

#include "common/logger.h"

namespace store {

namespace {

constexpr const char* kComponent = "DatabaseManager";

// The UNIQUE constraint allows an extension once per type and user, and the directory sync relies
// on it to find existing rows. IF NOT EXISTS leaves an existing table as it is, so a column added
// to this text does not reach older files.
constexpr const char* kCreateContacts =
    "CREATE TABLE IF NOT EXISTS Contacts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL DEFAULT '', "
    "extension TEXT DEFAULT '', "
    "number TEXT DEFAULT '', "
    "department TEXT DEFAULT '', "
    "contactType TEXT DEFAULT 'GDC', "
    "directoryUser TEXT DEFAULT '', "
    "isDss INTEGER DEFAULT 0, "
    "isFavorite INTEGER DEFAULT 0, "
    "vipLevel INTEGER DEFAULT 0, "
    "dssStatus TEXT DEFAULT 'unknown', "
    "email TEXT DEFAULT '', "
    "notes TEXT DEFAULT '', "
    "loginUser TEXT DEFAULT '', "
    "createdAt TEXT DEFAULT (datetime('now')), "
    "updatedAt TEXT DEFAULT (datetime('now')), "
    "UNIQUE(extension, contactType, loginUser))";

// AUTOINCREMENT never hands out a deleted id again, so id order is insertion order. The history
// pages and the trimming depend on that.
constexpr const char* kCreateCdr =
    "CREATE TABLE IF NOT EXISTS Cdr ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "RemotePartyName TEXT DEFAULT '', "
    "RemotePartyNumber TEXT DEFAULT '', "
    "CallID TEXT DEFAULT '', "
    "AnswerStamp TEXT DEFAULT '', "
    "CallStamp TEXT DEFAULT '', "
    "EndStamp TEXT DEFAULT '', "
    "CallDirection TEXT DEFAULT '', "
    "LoginUser TEXT DEFAULT '', "
    "Duration TEXT DEFAULT '00:00:00', "
    "isAnswer INTEGER DEFAULT 0)";

constexpr const char* kCreateDss =
    "CREATE TABLE IF NOT EXISTS Dss ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT DEFAULT '', "
    "contact TEXT UNIQUE, "
    "department TEXT DEFAULT '', "
    "type TEXT DEFAULT 'VOIP', "
    "registered INTEGER DEFAULT 0, "
    "dssgroup TEXT DEFAULT '', "
    "loginUser TEXT DEFAULT '', "
    "dtmf TEXT DEFAULT '')";

constexpr const char* kCreateParkedCalls =
    "CREATE TABLE IF NOT EXISTS ParkedCalls ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "callId TEXT DEFAULT '', "
    "remotePartyName TEXT DEFAULT '', "
    "remotePartyNumber TEXT DEFAULT '', "
    "parkSlot TEXT DEFAULT '', "
    "parkedEpoch INTEGER DEFAULT 0, "
    "parkedBy TEXT DEFAULT '', "
    "loginUser TEXT DEFAULT '', "
    "active INTEGER DEFAULT 1)";

// Every call-history query selects one user's rows by LoginUser and orders or
// trims them by id; without this index each call end (retention count and
// delete) and each history page scans the rows of every user in the file.
constexpr const char* kCreateCdrUserIndex = "CREATE INDEX IF NOT EXISTS idx_Cdr_LoginUser_id ON Cdr(LoginUser, id)";

}  // namespace

DatabaseManager& DatabaseManager::getInstance() {
  static DatabaseManager instance;
  return instance;
}

// Function-local statics are destroyed in the reverse order of their completed construction, so
// touching the logger here makes it go after this object.
DatabaseManager::DatabaseManager() {
  // The logger must outlive us: our destructor logs "Database closed".
  common::Logger::getInstance();
}

DatabaseManager::~DatabaseManager() { close(); }

bool DatabaseManager::open(const std::string& path) {
  common::LockGuard<common::Mutex> lock(mutex_);
  auto& log = common::Logger::getInstance();
  // SQLite takes the path as a C string: a NUL would open a shorter path.
  if (path.find('\0') != std::string::npos) {
    log.error(kComponent, "Failed to open database: the path contains a NUL character");
    return false;
  }
  if (db_) {
    log.warn(kComponent, "Database already open, closing first");
    // Statements live only inside methods that hold the lock, so none is open on the connection at
    // this point.
    sqlite3_close(db_);
    db_ = nullptr;
  }
  // A local handle keeps db_ null until the open has succeeded, and a null db_ is what the other
  // methods test.
  sqlite3* handle = nullptr;
  if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) {
    log.error(kComponent, std::string("Failed to open database: ") +
                              (handle ? sqlite3_errmsg(handle) : "out of memory"));
    // SQLite can hand back a handle even when the open fails, and it must be closed. The message
    // is read before that; closing a null handle does nothing.
    sqlite3_close(handle);
    return false;
  }
  // Must come before the exec calls, which return false while db_ is null.
  db_ = handle;
  exec("PRAGMA journal_mode = WAL");
  // This setting and the busy timeout belong to the connection and have to be set on each open,
  // whereas WAL mode is kept in the file.
  exec("PRAGMA foreign_keys = ON");
  exec("PRAGMA busy_timeout = 5000");
  initTables();
  log.info(kComponent, "Database opened: " + path);
  return true;
}

void DatabaseManager::close() {
  common::LockGuard<common::Mutex> lock(mutex_);
  closeLocked();
}

// A second close, or the destructor after a close, finds db_ null and does nothing, so the message
// is logged once per connection.
void DatabaseManager::closeLocked() {
  if (!db_) return;
  sqlite3_close(db_);
  db_ = nullptr;
  common::Logger::getInstance().info(kComponent, "Database closed");
}

void DatabaseManager::setCurrentUser(const std::string& user) {
  common::LockGuard<common::Mutex> lock(mutex_);
  // A method already running holds the lock and finishes for the old user; the next one uses the
  // new name.
  currentUser_ = user;
}

bool DatabaseManager::exec(const std::string& sql) {
  if (!db_) return false;
  char* err = nullptr;
  // The text may hold several statements separated by semicolons; SQLite stops at the first that
  // fails.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The text is copied before sqlite3_free releases it; freeing a null pointer does nothing.
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    common::Logger::getInstance().error(kComponent, "SQL exec error: " + message + " | SQL: " + sql.substr(0, 200));
    return false;
  }
  return true;
}

void DatabaseManager::initTables() {
  exec(kCreateContacts);
  exec(kCreateCdr);
  exec(kCreateDss);
  exec(kCreateParkedCalls);
  // Comes after the Cdr table, which must exist before it can be indexed.
  exec(kCreateCdrUserIndex);
  common::Logger::getInstance().info(kComponent, "Database tables initialized");
}

}  // namespace store
