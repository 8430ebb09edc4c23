// A second process for the multi-process store tests. It writes through the
// store like the SIP core does and reports every committed row on stdout, one
// line each, flushed:
//   store_writer share <db> <user> <calls> <contacts>
//       inserts call records and contacts as fast as it can; exit 0 when
//       every write succeeded.
//   store_writer crash <db> <user>
//       inserts call records forever, with a directory sync of fresh
//       extensions (one transaction) after every tenth; prints
//       "committed <id>", "sync-start <round>" and "sync-done <round>".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/database_manager.h"

namespace {

store::CdrRecord callRecord(int i) {
  store::CdrRecord r;
  r.RemotePartyNumber = "4" + std::to_string(i);
  r.RemotePartyName = "Remote " + std::to_string(i);
  r.CallID = "writer-" + std::to_string(i);
  r.CallDirection = i % 2 ? "IN" : "OUT";
  r.Duration = "00:00:01";
  return r;
}

int share(store::DatabaseManager& db, int calls, int contacts) {
  int failures = 0;
  for (int i = 0; i < calls || i < contacts; ++i) {
    if (i < calls) {
      const store::CdrRecord saved = db.insertCDR(callRecord(i));
      if (saved.id > 0) std::printf("committed %lld\n", static_cast<long long>(saved.id));
      else ++failures;
    }
    if (i < contacts) {
      store::Contact c;
      c.name = "Writer " + std::to_string(i);
      c.number = "6" + std::to_string(i);
      if (db.createContact(c).id == 0) ++failures;
    }
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 3;
}

[[noreturn]] void crashLoop(store::DatabaseManager& db) {
  constexpr int kSyncSize = 20000;
  for (int i = 0, round = 0;; ++i) {
    const store::CdrRecord saved = db.insertCDR(callRecord(i));
    std::printf("committed %lld\n", static_cast<long long>(saved.id));
    std::fflush(stdout);
    if (i % 10 != 9) continue;
    std::vector<store::Contact> directory(kSyncSize);
    for (int k = 0; k < kSyncSize; ++k) {
      directory[k].name = "Dir " + std::to_string(k);
      directory[k].number = std::to_string(round) + "-" + std::to_string(k);
    }
    std::printf("sync-start %d\n", round);
    std::fflush(stdout);
    db.syncServerContacts(directory);
    std::printf("sync-done %d\n", round);
    std::fflush(stdout);
    ++round;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  auto& db = store::DatabaseManager::getInstance();
  if (!db.open(argv[2])) return 2;
  db.setCurrentUser(argv[3]);
  if (mode == "share" && argc == 6) return share(db, std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "crash") crashLoop(db);
  return 2;
}
