// SQLite helpers internal to the store, used under the store lock: a prepared
// statement that is always finalised, and row readers that go by column name,
// so a table whose columns stand in another order than ours (an older or
// hand-made file) still reads right.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/cdr_record.h"
#include "store/contact.h"

namespace store {

// Owns one prepared statement; finalises it when it goes out of scope.
class Statement {
 public:
  // Prepares the whole text; ok() tells whether that worked.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  // Texts are copied by SQLite.
  void bindText(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_TRANSIENT);
  }
  void bindInt(int index, int32_t value) { sqlite3_bind_int(stmt_, index, value); }
  void bindInt64(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  int step() { return sqlite3_step(stmt_); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class RowColumns {
 public:
  // Reads the statement's column names; valid for every row it yields.
  explicit RowColumns(sqlite3_stmt* stmt);
  // Index of the column (names compare without regard to ASCII case), or -1.
  int indexOf(std::string_view name) const;

 private:
  std::vector<std::string> names_;
};

// The column's UTF-8 text up to its first zero byte, or `fallback` when the
// column is NULL or missing.
std::string columnTextOr(sqlite3_stmt* stmt, int column, const char* fallback);
int64_t columnInt64Or(sqlite3_stmt* stmt, int column, int64_t fallback);

Contact contactFromRow(sqlite3_stmt* stmt, const RowColumns& columns);
CdrRecord cdrFromRow(sqlite3_stmt* stmt, const RowColumns& columns);

}  // namespace store
