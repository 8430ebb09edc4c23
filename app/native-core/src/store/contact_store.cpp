// Contact queries of the store. Every value is a bound parameter and every
// statement is scoped to the current user, read-backs included.
#include <sqlite3.h>

#include <algorithm>

#include "common/logger.h"
#include "store/database_manager.h"
#include "store/sql_util.h"

namespace store {

namespace {

constexpr const char* kComponent = "DatabaseManager";

// The name column has SQLite's default binary collation, so capitals sort before small letters:
// "Adam", "Zoe", "adam".
constexpr const char* kSelectContactsOfUser = "SELECT * FROM Contacts WHERE loginUser = ? ORDER BY name ASC";
constexpr const char* kInsertContact =
    "INSERT INTO Contacts (name, extension, number, department, contactType, directoryUser, isDss, isFavorite, "
    "vipLevel, dssStatus, loginUser) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The type condition keeps directory contacts ('GDC') out of reach of edits. updatedAt is set by
// hand because a column default applies only on insert.
constexpr const char* kUpdateContact =
    "UPDATE Contacts SET name = ?, extension = ?, number = ?, department = ?, updatedAt = datetime('now') "
    "WHERE id = ? AND loginUser = ? AND contactType = 'PDC'";
// Directory contacts match no row here either, so deleteContact sees 0 changes for them.
constexpr const char* kDeleteContact = "DELETE FROM Contacts WHERE id = ? AND loginUser = ? AND contactType = 'PDC'";
// Flips the flag inside one statement, with no separate read: 1 becomes 0, anything else becomes
// 1. There is no type condition, so directory contacts can be favourites too.
constexpr const char* kToggleFavorite =
    "UPDATE Contacts SET isFavorite = CASE WHEN isFavorite = 1 THEN 0 ELSE 1 END, updatedAt = datetime('now') "
    "WHERE id = ? AND loginUser = ?";
constexpr const char* kToggleDss =
    "UPDATE Contacts SET isDss = CASE WHEN isDss = 1 THEN 0 ELSE 1 END, updatedAt = datetime('now') "
    "WHERE id = ? AND loginUser = ?";
// The level is the first parameter, unlike the toggles, where the id is; this is why setVipLevel
// does not go through toggleFlag.
constexpr const char* kSetVipLevel =
    "UPDATE Contacts SET vipLevel = ?, updatedAt = datetime('now') WHERE id = ? AND loginUser = ?";
// Scoped to the current user as well: a read-back must never hand out
// another agent's row.
constexpr const char* kSelectContactById = "SELECT * FROM Contacts WHERE id = ? AND loginUser = ?";
// One user can have the same extension once per contact type, so two rows may match. LIMIT 1 takes
// one of them, and without an ORDER BY nothing fixes which.
constexpr const char* kSelectContactByExtension =
    "SELECT * FROM Contacts WHERE extension = ? AND loginUser = ? LIMIT 1";
constexpr const char* kSelectDssContacts = "SELECT * FROM Contacts WHERE isDss = 1 AND loginUser = ?";
// The conflict target must name the same columns as the UNIQUE constraint of the Contacts table.
// An existing row gets only a new name, department and time, so its favourite, busy-lamp and VIP
// settings survive a sync.
constexpr const char* kUpsertServerContact =
    "INSERT INTO Contacts (name, extension, number, department, contactType, directoryUser, loginUser, updatedAt) "
    "VALUES (?, ?, ?, ?, 'GDC', ?, ?, datetime('now')) "
    "ON CONFLICT(extension, contactType, loginUser) DO UPDATE SET name = excluded.name, "
    "department = excluded.department, updatedAt = datetime('now')";

// The caller must have bound all parameters. The column lookup is built once and used for every
// row of the result.
std::vector<Contact> readContacts(Statement& stmt) {
  std::vector<Contact> contacts;
  const RowColumns columns(stmt.get());
  while (stmt.step() == SQLITE_ROW) contacts.push_back(contactFromRow(stmt.get(), columns));
  return contacts;
}

}  // namespace

std::vector<Contact> DatabaseManager::loadContacts() {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return {};
  Statement stmt(db_, kSelectContactsOfUser);
  if (!stmt.ok()) {
    common::Logger::getInstance().error(kComponent, std::string("loadContacts prepare failed: ") + sqlite3_errmsg(db_));
    return {};
  }
  stmt.bindText(1, currentUser_);
  std::vector<Contact> contacts = readContacts(stmt);
  common::Logger::getInstance().info(
      kComponent, "Loaded " + std::to_string(contacts.size()) + " contacts for user " + currentUser_);
  return contacts;
}

Contact DatabaseManager::createContact(const Contact& contact) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return {};
  auto& log = common::Logger::getInstance();
  // Declared outside the block, so it is still there for the read-back after the insert statement
  // is gone.
  int64_t id = 0;
  {
    Statement stmt(db_, kInsertContact);
    if (!stmt.ok()) {
      log.error(kComponent, std::string("createContact prepare failed: ") + sqlite3_errmsg(db_));
      return {};
    }
    stmt.bindText(1, contact.name);
    // The one number goes into both columns: "201" is stored as extension and as number, and
    // contactByExtension can find it.
    stmt.bindText(2, contact.number);
    stmt.bindText(3, contact.number);
    stmt.bindText(4, contact.department);
    // An empty type is stored as 'PDC', although the column's own default is 'GDC'. Only 'PDC'
    // rows can later be edited or deleted.
    stmt.bindText(5, contact.contactType.empty() ? std::string("PDC") : contact.contactType);
    stmt.bindText(6, currentUser_);
    stmt.bindInt(7, contact.isDss ? 1 : 0);
    stmt.bindInt(8, contact.isFavorite ? 1 : 0);
    stmt.bindInt(9, contact.vipLevel);
    // The literal lives as long as the program, so SQLITE_STATIC lets SQLite use it without a
    // copy. A new contact starts as "unknown" whatever contact.dssStatus says.
    sqlite3_bind_text(stmt.get(), 10, "unknown", -1, SQLITE_STATIC);
    stmt.bindText(11, currentUser_);
    // A second contact with the same extension and type for this user breaks the UNIQUE constraint
    // and ends here, with an id of 0 as the result.
    if (stmt.step() != SQLITE_DONE) {
      log.error(kComponent, std::string("createContact failed: ") + sqlite3_errmsg(db_));
      return {};
    }
    id = sqlite3_last_insert_rowid(db_);
  }
  log.info(kComponent, "Contact created: id=" + std::to_string(id) + " name=" + contact.name);
  // Reading the row back also picks up the column defaults. contactById expects the lock, which is
  // still held.
  return contactById(id);
}

Contact DatabaseManager::updateContact(const Contact& contact) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return {};
  auto& log = common::Logger::getInstance();
  {
    Statement stmt(db_, kUpdateContact);
    if (!stmt.ok()) {
      log.error(kComponent, std::string("updateContact prepare failed: ") + sqlite3_errmsg(db_));
      return {};
    }
    stmt.bindText(1, contact.name);
    stmt.bindText(2, contact.number);
    stmt.bindText(3, contact.number);
    stmt.bindText(4, contact.department);
    stmt.bindInt64(5, contact.id);
    stmt.bindText(6, currentUser_);
    // A failed step (a locked file) changed nothing: report the failure,
    // not the row as it was.
    if (stmt.step() != SQLITE_DONE) {
      log.error(kComponent, std::string("updateContact failed: ") + sqlite3_errmsg(db_));
      return {};
    }
  }
  log.info(kComponent, "Contact updated: id=" + std::to_string(contact.id));
  // Another user's id matches neither the update nor this read-back, so the caller gets id 0.
  return contactById(contact.id);
}

bool DatabaseManager::deleteContact(int64_t id) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return false;
  int changes = 0;
  {
    Statement stmt(db_, kDeleteContact);
    if (!stmt.ok()) return false;
    stmt.bindInt64(1, id);
    stmt.bindText(2, currentUser_);
    if (stmt.step() != SQLITE_DONE) {
      common::Logger::getInstance().error(kComponent, std::string("deleteContact failed: ") + sqlite3_errmsg(db_));
      return false;
    }
    // Only a finished DELETE sets the count; after a failed one it would
    // still be that of the connection's previous write.
    changes = sqlite3_changes(db_);
  }
  common::Logger::getInstance().info(
      kComponent, "Contact deleted: id=" + std::to_string(id) + " (changes=" + std::to_string(changes) + ")");
  // A DELETE that matches nothing still ends with SQLITE_DONE, so only the count tells whether a
  // row went. It is 0 for an unknown id, another user's row or a directory contact.
  return changes > 0;
}

// Common body of the two toggles. The statement passed in must take the id as parameter 1 and the
// user as parameter 2. An update that matches no row is no error here; the read-back then finds
// nothing and returns id 0.
Contact DatabaseManager::toggleFlag(int64_t id, const char* sql, const char* operation, const char* logPrefix) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return {};
  {
    Statement stmt(db_, sql);
    if (!stmt.ok()) return {};
    stmt.bindInt64(1, id);
    stmt.bindText(2, currentUser_);
    if (stmt.step() != SQLITE_DONE) {
      common::Logger::getInstance().error(kComponent,
                                          std::string(operation) + " failed: " + sqlite3_errmsg(db_));
      return {};
    }
  }
  common::Logger::getInstance().info(kComponent, logPrefix + std::to_string(id));
  return contactById(id);
}

Contact DatabaseManager::toggleFavorite(int64_t id) {
  return toggleFlag(id, kToggleFavorite, "toggleFavorite", "Favorite toggled: id=");
}

Contact DatabaseManager::toggleDss(int64_t id) { return toggleFlag(id, kToggleDss, "toggleDss", "DSS toggled: id="); }

Contact DatabaseManager::setVipLevel(int64_t id, int32_t level) {
  // -3 becomes 0, 7 stays 7 and 15 becomes 10. Level 0 takes the VIP mark away, since isVIP means
  // a level above 0.
  const int32_t clamped = std::clamp<int32_t>(level, 0, 10);
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return {};
  {
    Statement stmt(db_, kSetVipLevel);
    if (!stmt.ok()) return {};
    stmt.bindInt(1, clamped);
    stmt.bindInt64(2, id);
    stmt.bindText(3, currentUser_);
    if (stmt.step() != SQLITE_DONE) {
      common::Logger::getInstance().error(kComponent, std::string("setVipLevel failed: ") + sqlite3_errmsg(db_));
      return {};
    }
  }
  common::Logger::getInstance().info(
      kComponent, "VIP level set: id=" + std::to_string(id) + " level=" + std::to_string(clamped));
  return contactById(id);
}

// Takes no lock and does not test db_: callers hold the lock and have checked the connection.
// Calling a public lookup instead would lock the same mutex twice.
Contact DatabaseManager::contactById(int64_t id) {
  Statement stmt(db_, kSelectContactById);
  if (!stmt.ok()) return {};
  stmt.bindInt64(1, id);
  stmt.bindText(2, currentUser_);
  if (stmt.step() != SQLITE_ROW) return {};
  return contactFromRow(stmt.get(), RowColumns(stmt.get()));
}

// Compares the whole extension, not a part of it; id 0 means that none matched.
Contact DatabaseManager::contactByExtension(const std::string& extension) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return {};
  Statement stmt(db_, kSelectContactByExtension);
  if (!stmt.ok()) return {};
  stmt.bindText(1, extension);
  stmt.bindText(2, currentUser_);
  if (stmt.step() != SQLITE_ROW) return {};
  return contactFromRow(stmt.get(), RowColumns(stmt.get()));
}

std::vector<Contact> DatabaseManager::dssContacts() {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return {};
  Statement stmt(db_, kSelectDssContacts);
  if (!stmt.ok()) return {};
  stmt.bindText(1, currentUser_);
  // The rows are copied out while the lock is held, so the caller can use the list without it.
  return readContacts(stmt);
}

// Adds and updates entries in one transaction. Contacts that are missing from the list are not
// deleted.
void DatabaseManager::syncServerContacts(const std::vector<Contact>& contacts) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return;
  auto& log = common::Logger::getInstance();
  // The write lock is taken once, before the first entry: on a file that
  // another connection holds, the sync waits one busy timeout and stores
  // nothing, rather than waiting once per entry and committing what got by.
  if (!exec("BEGIN IMMEDIATE")) {
    log.error(kComponent, std::string("syncServerContacts failed: ") + sqlite3_errmsg(db_));
    return;
  }
  size_t stored = 0;
  bool lost = false;  // the transaction is gone: nothing of the list is stored
  std::string why;
  {
    // One prepared statement serves all entries. The block ends its life before COMMIT.
    Statement stmt(db_, kUpsertServerContact);
    if (!stmt.ok()) {
      log.error(kComponent, std::string("syncServerContacts prepare failed: ") + sqlite3_errmsg(db_));
      // BEGIN IMMEDIATE already took the write lock; without the rollback this connection would
      // keep it and the next BEGIN would fail.
      exec("ROLLBACK");
      return;
    }
    for (const Contact& contact : contacts) {
      // A statement that has been stepped must be reset before it accepts new values. On the first
      // pass this changes nothing.
      sqlite3_reset(stmt.get());
      stmt.bindText(1, contact.name);
      stmt.bindText(2, contact.number);
      stmt.bindText(3, contact.number);
      stmt.bindText(4, contact.department);
      stmt.bindText(5, currentUser_);
      stmt.bindText(6, currentUser_);
      // SQLITE_DONE comes back for a new row and for an updated one, so stored counts both.
      if (stmt.step() == SQLITE_DONE) {
        ++stored;
        continue;
      }
      // One entry that fails is skipped. Some errors (a full disk, I/O)
      // end the whole transaction, though: the entries before it are gone,
      // and the ones after would each commit on their own.
      log.warn(kComponent, "syncServerContacts insert failed for: " + contact.name);
      // Autocommit is on again only when SQLite has rolled the transaction back itself. Otherwise
      // the transaction is still open and the loop goes on: of 50 entries with one bad one, 49 are
      // stored.
      if (sqlite3_get_autocommit(db_)) {
        lost = true;
        // Copied at once, because later calls on the connection replace the message.
        why = sqlite3_errmsg(db_);
        break;
      }
    }
  }
  if (!lost && !exec("COMMIT")) {
    lost = true;
    why = sqlite3_errmsg(db_);
    // A COMMIT that fails because the file is busy leaves the transaction open, so it is ended
    // here. The reason was saved first, as the ROLLBACK would overwrite it.
    if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
  }
  if (lost) {
    log.error(kComponent, "syncServerContacts failed: " + why);
    return;
  }
  log.info(kComponent, "Synced " + std::to_string(stored) + " server contacts for user " + currentUser_);
}

}  // namespace store
