// Shared pieces of the store tests: a temporary folder, the event capture, the
// log capture, a fixed time zone and a raw SQLite connection for checks.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/event_system.h"
#include "common/logger.h"
#include "store/database_manager.h"

namespace store::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvelo-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class CapturingSink : public common::EventSink {
 public:
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(envelope));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Central European time, with its daylight-saving rule written out so that no
// zone database is needed.
inline void useFixedTimeZone() {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
}

// A raw connection for checks from outside the store.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
  }
  // First column of the first row as text ("" when none or NULL).
  std::string scalar(const std::string& sql) const { return queryScalar(db_, sql); }

  static std::string queryScalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Base fixture: fixed time zone, logs into a temporary folder, events
// captured, and the store closed with an empty user afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useFixedTimeZone();
    auto& log = common::Logger::getInstance();
    log.setMinLevel(common::kLogDebug);
    log.setLogDir(logDir_.path());
    sink_ = std::make_shared<CapturingSink>();
    common::EventSystem::getInstance().activate(sink_);
  }
  void TearDown() override {
    db().close();
    db().setCurrentUser("");
    common::EventSystem::getInstance().deactivate();
    common::Logger::getInstance().resetStreamsForTest();
  }

  static DatabaseManager& db() { return DatabaseManager::getInstance(); }
  std::string dbPath() const { return dbDir_.file("store.db"); }
  void openAs(const std::string& user) {
    ASSERT_TRUE(db().open(dbPath()));
    db().setCurrentUser(user);
  }
  std::vector<std::string> events() { return sink_->take(); }

  // Everything logged so far, all files of all days.
  std::string logText() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(logDir_.path(), ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      text += ss.str();
    }
    return text;
  }
  // Drops what was logged so far.
  void clearLog() {
    common::Logger::getInstance().resetStreamsForTest();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logDir_.path(), ec)) fs::remove_all(entry.path(), ec);
  }
  // Lines of that level whose text after the thread id is
  // "<component> - <message>"; `message` may be a prefix of the line's.
  size_t countLogLines(const std::string& level, const std::string& component, const std::string& message) const {
    std::istringstream in(logText());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      const size_t tid = line.find("] ");
      if (tid == std::string::npos) continue;
      std::istringstream rest(line.substr(tid + 2));
      std::string lineLevel, lineComponent, dash;
      rest >> lineLevel >> lineComponent >> dash;
      if (lineLevel != level || lineComponent != component || dash != "-") continue;
      std::string text;
      std::getline(rest, text);
      if (text.rfind(" " + message, 0) == 0) ++n;
    }
    return n;
  }
  bool logged(const std::string& level, const std::string& component, const std::string& message) const {
    return countLogLines(level, component, message) > 0;
  }
  static size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  TempDir dbDir_;
  TempDir logDir_;
  std::shared_ptr<CapturingSink> sink_;
};

}  // namespace store::test
