// Call-history queries of the store. Every value is a bound parameter; every
// statement selects, counts or deletes only the current user's rows.
#include <sqlite3.h>

#include "common/logger.h"
#include "store/database_manager.h"
#include "store/sql_util.h"

namespace store {

namespace {

constexpr const char* kComponent = "DatabaseManager";

constexpr const char* kInsertCdr =
    "INSERT INTO Cdr (RemotePartyName, RemotePartyNumber, CallID, AnswerStamp, CallStamp, EndStamp, "
    "CallDirection, LoginUser, Duration, isAnswer) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Run by insertCDR with the rowid it has just been given, under the same hold of the lock, so it
// finds the row written a moment before.
constexpr const char* kSelectCdrById = "SELECT * FROM Cdr WHERE id = ?";
constexpr const char* kCountCdrOfUser = "SELECT COUNT(*) FROM Cdr WHERE LoginUser = ?";
// Plain SQLite has no ORDER BY or LIMIT on DELETE, so the inner SELECT picks the rows. Ids only
// grow (AUTOINCREMENT), which makes the lowest ids the oldest calls.
constexpr const char* kDeleteOldestCdr =
    "DELETE FROM Cdr WHERE id IN (SELECT id FROM Cdr WHERE LoginUser = ? ORDER BY id ASC LIMIT ?)";

// The optional filters of a history page and its count, in the same order.
std::string filterClause(const std::string& direction, const std::string& search) {
  // Only fixed text is joined here, never a value. bindFilters must test the same conditions in
  // the same order, or values land on the wrong placeholders.
  std::string sql;
  if (!direction.empty()) sql += " AND CallDirection = ?";
  if (!search.empty()) sql += " AND (RemotePartyName LIKE ? OR RemotePartyNumber LIKE ?)";
  return sql;
}

// Binds the current user and the filters from parameter 1; returns the next
// free parameter index. The search text is a LIKE pattern on purpose: "%" and
// "_" in it act as wildcards, but it is always a bound value.
int bindFilters(Statement& stmt, const std::string& user, const std::string& direction, const std::string& search) {
  int index = 1;
  stmt.bindText(index++, user);
  if (!direction.empty()) stmt.bindText(index++, direction);
  if (!search.empty()) {
    // Search "12" becomes "%12%" and matches a name or number that contains 12. It is bound twice
    // because the clause has two placeholders.
    const std::string pattern = "%" + search + "%";
    stmt.bindText(index++, pattern);
    stmt.bindText(index++, pattern);
  }
  // With direction "IN" and search "12" the user takes 1, the direction 2 and the pattern 3 and 4,
  // so 5 is returned. With both filters empty it is 2.
  return index;
}

}  // namespace

CdrRecord DatabaseManager::insertCDR(const CdrRecord& record) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return {};
  auto& log = common::Logger::getInstance();
  // Kept outside the block so that it outlives the insert statement, which is gone before the trim
  // and the read-back run.
  int64_t id = 0;
  {
    Statement stmt(db_, kInsertCdr);
    if (!stmt.ok()) {
      log.error(kComponent, std::string("insertCDR prepare failed: ") + sqlite3_errmsg(db_));
      return {};
    }
    stmt.bindText(1, record.RemotePartyName);
    stmt.bindText(2, record.RemotePartyNumber);
    stmt.bindText(3, record.CallID);
    stmt.bindText(4, record.AnswerStamp);
    stmt.bindText(5, record.CallStamp);
    stmt.bindText(6, record.EndStamp);
    stmt.bindText(7, record.CallDirection);
    // The owner is the signed-in user; record.LoginUser is not looked at.
    stmt.bindText(8, currentUser_);
    stmt.bindText(9, record.Duration);
    stmt.bindInt(10, record.isAnswer);
    if (stmt.step() != SQLITE_DONE) {
      log.error(kComponent, std::string("insertCDR failed: ") + sqlite3_errmsg(db_));
      return {};
    }
    // Read before the lock is released: the next insert on this connection replaces the value.
    id = sqlite3_last_insert_rowid(db_);
  }
  // The result is ignored on purpose of the insert, which stands even if the trim fails. The next
  // insert counts again and removes the whole excess then.
  cleanupOldCdr(kCdrKeep);
  log.info(kComponent, "CDR inserted: id=" + std::to_string(id) + " number=" + record.RemotePartyNumber +
                           " dir=" + record.CallDirection + " duration=" + record.Duration);

  CdrRecord saved;
  // Set before the read-back: if that finds nothing, the caller still gets a non-zero id and knows
  // that the call was stored.
  saved.id = id;
  Statement stmt(db_, kSelectCdrById);
  if (stmt.ok()) {
    stmt.bindInt64(1, id);
    if (stmt.step() == SQLITE_ROW) saved = cdrFromRow(stmt.get(), RowColumns(stmt.get()));
  }
  return saved;
}

bool DatabaseManager::cleanupOldCdr(int32_t keep) {
  if (!db_) return true;
  int32_t count = 0;
  {
    Statement stmt(db_, kCountCdrOfUser);
    if (!stmt.ok()) return true;
    stmt.bindText(1, currentUser_);
    if (stmt.step() == SQLITE_ROW) count = sqlite3_column_int(stmt.get(), 0);
  }
  // Also ends here when the count gave no row, since count is then still 0.
  if (count <= keep) return true;
  // With keep 100 and 103 rows the excess is 3, and the three lowest ids go. With keep 0 every row
  // of the user goes.
  const int32_t excess = count - keep;
  auto& log = common::Logger::getInstance();
  {
    Statement stmt(db_, kDeleteOldestCdr);
    if (!stmt.ok()) return true;
    stmt.bindText(1, currentUser_);
    stmt.bindInt(2, excess);
    if (stmt.step() != SQLITE_DONE) {
      log.error(kComponent, std::string("cleanupOldCdr failed: ") + sqlite3_errmsg(db_));
      return false;
    }
  }
  log.info(kComponent, "Cleaned up " + std::to_string(excess) + " old CDR records");
  return true;
}

std::vector<CdrRecord> DatabaseManager::loadCDR(const std::string& direction, const std::string& search,
                                                int32_t limit, int32_t offset) {
  common::LockGuard<common::Mutex> lock(mutex_);
  std::vector<CdrRecord> records;
  if (!db_) return records;
  const std::string sql =
      "SELECT * FROM Cdr WHERE LoginUser = ?" + filterClause(direction, search) + " ORDER BY id DESC LIMIT ? OFFSET ?";
  Statement stmt(db_, sql.c_str());
  if (!stmt.ok()) return records;
  int index = bindFilters(stmt, currentUser_, direction, search);
  // The paging values follow the filters: limit 20 with offset 40 gives the 41st to the 60th
  // newest match.
  stmt.bindInt(index++, limit);
  stmt.bindInt(index, offset);
  const RowColumns columns(stmt.get());
  while (stmt.step() == SQLITE_ROW) records.push_back(cdrFromRow(stmt.get(), columns));
  return records;
}

// Counts all matches, without paging. It takes the lock on its own, so a call that ends between
// loadCDR and countCDR can make the total differ from the page.
int32_t DatabaseManager::countCDR(const std::string& direction, const std::string& search) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!db_) return 0;
  const std::string sql = "SELECT COUNT(*) FROM Cdr WHERE LoginUser = ?" + filterClause(direction, search);
  Statement stmt(db_, sql.c_str());
  if (!stmt.ok()) return 0;
  bindFilters(stmt, currentUser_, direction, search);
  return stmt.step() == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : 0;
}

}  // namespace store
