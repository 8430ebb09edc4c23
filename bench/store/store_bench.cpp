// Call-history costs: storing call records with the 100-row retention, and
// paging the history with a search text in a file shared by many agents.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/cdr_manager.h"
#include "store/database_manager.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvelo-store-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

store::CdrRecord callRecord(int i) {
  store::CdrRecord r;
  r.RemotePartyName = "Customer " + std::to_string(i);
  r.RemotePartyNumber = "0049301234" + std::to_string(i % 10000);
  r.CallID = "bench-call-" + std::to_string(i);
  r.CallStamp = "2026-03-10 12:00:00";
  r.AnswerStamp = "2026-03-10 12:00:05";
  r.EndStamp = "2026-03-10 12:01:05";
  r.CallDirection = i % 2 ? "IN" : "OUT";
  r.Duration = "00:01:00";
  r.isAnswer = 1;
  return r;
}

// Fills the file with `users` agents of `rowsEach` call records each, in one
// transaction, beside the store's own connection.
void seedOtherUsers(const std::string& path, int users, int rowsEach) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO Cdr (RemotePartyName, RemotePartyNumber, CallID, CallDirection, LoginUser, "
                     "Duration, isAnswer) VALUES (?, ?, ?, ?, ?, '00:00:30', 1)",
                     -1, &stmt, nullptr);
  for (int u = 0; u < users; ++u) {
    const std::string user = "agent" + std::to_string(u);
    for (int i = 0; i < rowsEach; ++i) {
      const std::string name = "Customer " + std::to_string(i);
      const std::string number = "0049301234" + std::to_string(i);
      sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, number.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, "seed", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, i % 2 ? "IN" : "OUT", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 5, user.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// 10,000 call ends of one agent, each with its retention count and delete,
// in a file that holds only that agent (arg 0) or also 1,000 other agents
// with 100 records each (arg 1000).
void BM_InsertCallRecordsWithRetention(benchmark::State& state) {
  constexpr int kInserts = 10000;
  const int otherUsers = static_cast<int>(state.range(0));
  auto& db = store::DatabaseManager::getInstance();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    const std::string path = dir.file("bench.db");
    db.open(path);
    if (otherUsers > 0) seedOtherUsers(path, otherUsers, 100);
    db.setCurrentUser("agent-under-test");
    state.ResumeTiming();
    for (int i = 0; i < kInserts; ++i) {
      if (db.insertCDR(callRecord(i)).id == 0) {
        state.SkipWithError("insert failed");
        break;
      }
    }
    state.PauseTiming();
    db.close();
    state.ResumeTiming();
  }
  state.counters["inserts_per_s"] =
      benchmark::Counter(static_cast<double>(kInserts) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertCallRecordsWithRetention)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A file with 1,000 agents of 100 call records each, opened as one of them.
class HistoryFile {
 public:
  HistoryFile() {
    path_ = dir_.file("history.db");
    auto& db = store::DatabaseManager::getInstance();
    db.open(path_);
    seedOtherUsers(path_, 1000, 100);
    db.setCurrentUser("agent500");
  }
  ~HistoryFile() { store::DatabaseManager::getInstance().close(); }

 private:
  TempDir dir_;
  std::string path_;
};

HistoryFile& historyFile() {
  static HistoryFile file;
  return file;
}

// One page of 20 rows with a search text (the store query alone).
void BM_HistoryPageWithSearch(benchmark::State& state) {
  historyFile();
  auto& db = store::DatabaseManager::getInstance();
  for (auto _ : state) {
    auto rows = db.loadCDR("", "customer 1", 20, 0);
    benchmark::DoNotOptimize(rows);
    if (rows.size() != 11) state.SkipWithError("unexpected page size");
  }
}
BENCHMARK(BM_HistoryPageWithSearch)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

// What a history request costs the service: page, total and the JSON text.
void BM_HistoryRequestWithSearch(benchmark::State& state) {
  historyFile();
  auto& cdr = store::CdrManager::getInstance();
  for (auto _ : state) cdr.loadCDR("", "customer 1", 20, 0);
}
BENCHMARK(BM_HistoryRequestWithSearch)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
