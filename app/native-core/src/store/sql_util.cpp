/*
 * Reads SQLite result rows by column name instead of position. RowColumns takes the names from a
 * statement once, and contactFromRow and cdrFromRow ask it for each index and hand that to the
 * small column readers. An index of -1 stands for a missing column and yields the field's default,
 * so a table lacking some columns can still be read. The statement must stand on a row when a row
 * reader is called.
 */
#include "store/sql_util.h"

#include <strings.h>

namespace store {

RowColumns::RowColumns(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  names_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    // A null name is stored as an empty one, so that positions in names_ stay equal to column
    // indexes.
    names_.emplace_back(name ? name : "");
  }
}

int RowColumns::indexOf(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    // Lengths are compared first, because a string_view need not end in a zero byte and a mere
    // prefix must not match.
    if (names_[i].size() == name.size() && ::strncasecmp(names_[i].data(), name.data(), name.size()) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

std::string columnTextOr(sqlite3_stmt* stmt, int column, const char* fallback) {
  // The type is asked before the text is fetched, since fetching may convert the value and leave
  // its type undefined.
  if (column < 0 || sqlite3_column_type(stmt, column) == SQLITE_NULL) return fallback;
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (!text) return fallback;
  return std::string(reinterpret_cast<const char*>(text));
}

int64_t columnInt64Or(sqlite3_stmt* stmt, int column, int64_t fallback) {
  if (column < 0 || sqlite3_column_type(stmt, column) == SQLITE_NULL) return fallback;
  return sqlite3_column_int64(stmt, column);
}

namespace {
// SQLite itself reads NULL as 0 here, so only a missing column needs the check.
int32_t columnIntOr0(sqlite3_stmt* stmt, int column) { return column < 0 ? 0 : sqlite3_column_int(stmt, column); }
}  // namespace

Contact contactFromRow(sqlite3_stmt* stmt, const RowColumns& c) {
  Contact contact;
  contact.id = columnInt64Or(stmt, c.indexOf("id"), 0);
  contact.name = columnTextOr(stmt, c.indexOf("name"), "");
  contact.number = columnTextOr(stmt, c.indexOf("extension"), "");
  // Covers an extension that is missing, NULL or empty alike.
  if (contact.number.empty()) contact.number = columnTextOr(stmt, c.indexOf("number"), "");
  contact.department = columnTextOr(stmt, c.indexOf("department"), "");
  contact.contactType = columnTextOr(stmt, c.indexOf("contactType"), "GDC");
  contact.directoryUser = columnTextOr(stmt, c.indexOf("directoryUser"), "");
  contact.isDss = columnIntOr0(stmt, c.indexOf("isDss")) != 0;
  contact.isFavorite = columnIntOr0(stmt, c.indexOf("isFavorite")) != 0;
  contact.vipLevel = columnIntOr0(stmt, c.indexOf("vipLevel"));
  contact.isVIP = contact.vipLevel > 0;
  contact.dssStatus = columnTextOr(stmt, c.indexOf("dssStatus"), "unknown");
  return contact;
}

CdrRecord cdrFromRow(sqlite3_stmt* stmt, const RowColumns& c) {
  CdrRecord r;
  r.id = columnInt64Or(stmt, c.indexOf("id"), 0);
  r.RemotePartyName = columnTextOr(stmt, c.indexOf("RemotePartyName"), "");
  r.RemotePartyNumber = columnTextOr(stmt, c.indexOf("RemotePartyNumber"), "");
  r.CallID = columnTextOr(stmt, c.indexOf("CallID"), "");
  r.AnswerStamp = columnTextOr(stmt, c.indexOf("AnswerStamp"), "");
  r.CallStamp = columnTextOr(stmt, c.indexOf("CallStamp"), "");
  r.EndStamp = columnTextOr(stmt, c.indexOf("EndStamp"), "");
  r.CallDirection = columnTextOr(stmt, c.indexOf("CallDirection"), "");
  r.LoginUser = columnTextOr(stmt, c.indexOf("LoginUser"), "");
  r.Duration = columnTextOr(stmt, c.indexOf("Duration"), "00:00:00");
  r.isAnswer = columnIntOr0(stmt, c.indexOf("isAnswer"));
  return r;
}

}  // namespace store
