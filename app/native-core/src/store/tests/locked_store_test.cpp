// Every write of the store while another connection holds the file's write
// lock: each reports its failure, never its success, changes nothing and
// leaves no transaction open on the store's connection.
#include <functional>

#include "store/cdr_manager.h"
#include "store/contact_manager.h"
#include "store_test_support.h"

namespace store::test {
namespace {

Contact makeContact(const std::string& name, const std::string& number, const std::string& type = "") {
  Contact c;
  c.name = name;
  c.number = number;
  c.department = "Dept " + name;
  c.contactType = type;
  return c;
}

class LockedStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    openAs("alice");
    ASSERT_EQ(db().createContact(makeContact("Pers", "501")).id, 1);
    ASSERT_EQ(db().createContact(makeContact("Serv", "502", "GDC")).id, 2);
    CdrRecord r;
    r.RemotePartyNumber = "601";
    r.CallDirection = "IN";
    ASSERT_GT(db().insertCDR(r).id, 0);
    // Instead of the 5 s busy timeout: give up at once, and count how often
    // the store had to wait for the lock.
    sqlite3_busy_handler(db().connectionForTest(), &LockedStoreTest::onBusy, this);
  }
  void TearDown() override {
    holder_.reset();
    StoreTest::TearDown();
  }

  // A second connection takes the write lock and keeps it until
  // unlockFile.
  void lockFile() {
    holder_ = std::make_unique<RawDb>(dbPath());
    holder_->exec("BEGIN IMMEDIATE");
  }
  void unlockFile() { holder_.reset(); }

  // Both tables in full, from outside the store.
  std::string snapshot() const {
    return RawDb::queryScalar(holder_->get(),
                              "SELECT (SELECT group_concat(id || name || extension || contactType || isDss || "
                              "isFavorite || vipLevel || updatedAt, ';') FROM Contacts) || '|' || "
                              "(SELECT group_concat(id || RemotePartyNumber, ';') FROM Cdr)");
  }

  static int onBusy(void* self, int) {
    ++static_cast<LockedStoreTest*>(self)->busyCalls_;
    return 0;
  }

  int busyCalls_ = 0;
  std::unique_ptr<RawDb> holder_;
};

TEST_F(LockedStoreTest, EveryWriteReportsItsFailureAndChangesNothing) {
  auto& contacts = ContactManager::getInstance();
  auto& cdr = CdrManager::getInstance();
  struct Case {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> events;
    const char* storeError;  // logged by the store, component DatabaseManager
    const char* level;       // of the service's own line, when it logs one
    const char* component;
    const char* message;
  };
  // Server contact 2 carries the VIP level that every case sets first.
  ASSERT_EQ(db().setVipLevel(2, 3).id, 2);
  const std::string listEvent = R"({"EventType":"contacts-loaded","Data":{"contacts":)" +
                                ContactManager::contactsToJson(db().loadContacts()) + R"(,"count":2}})";
  Contact change = makeContact("Changed", "509");
  change.id = 1;
  const Case cases[] = {
      {"create", [&] { contacts.createContact(makeContact("New", "503")); },
       {R"({"EventType":"contacts-error","Data":{"message":"Failed to create contact"}})"},
       "createContact failed: database is locked", "ERROR", "ContactManager", "Failed to create contact: New"},
      {"update", [&] { contacts.updateContact(change); }, {}, "updateContact failed: database is locked", "ERROR",
       "ContactManager", "Failed to update contact: id=1"},
      {"delete", [&] { contacts.deleteContact(1); },
       {R"({"EventType":"contacts-error","Data":{"message":"Contact not found: 1"}})"},
       "deleteContact failed: database is locked", "ERROR", "ContactManager", "Failed to delete contact: id=1"},
      {"favourite", [&] { contacts.toggleFavorite(1); }, {}, "toggleFavorite failed: database is locked", nullptr,
       nullptr, nullptr},
      {"busy-lamp key", [&] { contacts.toggleDss(2); }, {}, "toggleDss failed: database is locked", nullptr, nullptr,
       nullptr},
      {"VIP level", [&] { contacts.setVipLevel(1, 5); }, {}, "setVipLevel failed: database is locked", nullptr,
       nullptr, nullptr},
      // The list that follows a directory sync is the one really stored.
      {"directory sync",
       [&] { contacts.syncServerContacts({makeContact("A", "701"), makeContact("B", "702"), makeContact("C", "703")}); },
       {listEvent}, "syncServerContacts failed: database is locked", nullptr, nullptr, nullptr},
      {"call record", [&] { cdr.onCallEnded("c9", "777", "Zed", "IN", 1000, 1005, "100", "Agent"); }, {},
       "insertCDR failed: database is locked", nullptr, nullptr, nullptr},
      {"clear history", [&] { cdr.clearCDR(); }, {R"({"EventType":"cdr-cleared","Data":{"cleared":false}})"},
       "cleanupOldCdr failed: database is locked", "ERROR", "CdrManager", "Failed to clear CDR for user alice"},
  };
  // What each write logs once it has succeeded.
  const std::pair<const char*, const char*> successLines[] = {
      {"DatabaseManager", "Contact created"}, {"DatabaseManager", "Contact updated"},
      {"DatabaseManager", "Contact deleted"}, {"DatabaseManager", "Favorite toggled"},
      {"DatabaseManager", "DSS toggled"},     {"DatabaseManager", "VIP level set"},
      {"DatabaseManager", "Synced"},          {"DatabaseManager", "CDR inserted"},
      {"DatabaseManager", "Cleaned up"},      {"ContactManager", "Contact created"},
      {"ContactManager", "Contact updated"},  {"ContactManager", "Contact deleted"},
      {"CdrManager", "CDR cleared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The connection's last write changed one row: a change count read
    // after a failed statement would still say 1.
    unlockFile();
    ASSERT_EQ(db().setVipLevel(2, 3).id, 2);
    ASSERT_EQ(sqlite3_changes(db().connectionForTest()), 1);
    lockFile();
    const std::string before = snapshot();
    ASSERT_NE(before, "");
    clearLog();
    events();
    busyCalls_ = 0;
    c.run();
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(countLogLines("ERROR", "DatabaseManager", c.storeError), 1u) << logText();
    if (c.message) {
      EXPECT_TRUE(logged(c.level, c.component, c.message)) << logText();
    }
    for (const auto& [component, line] : successLines) EXPECT_FALSE(logged("INFO", component, line)) << line;
    EXPECT_EQ(busyCalls_, 1) << "the write lock is asked for once";
    EXPECT_NE(sqlite3_get_autocommit(db().connectionForTest()), 0) << "a transaction was left open";
    EXPECT_EQ(snapshot(), before);
  }

  // Once the lock is free, the same requests go through.
  unlockFile();
  EXPECT_TRUE(db().deleteContact(1));
  EXPECT_EQ(db().toggleDss(2).isDss, true);
  CdrManager::getInstance().clearCDR();
  EXPECT_EQ(RawDb(dbPath()).scalar("SELECT COUNT(*) FROM Cdr"), "0");
}

// A directory entry that fails alone is skipped and the rest is stored and
// counted; an error that ends the whole transaction stores none of the list.
TEST_F(LockedStoreTest, SyncReportsWhatWasReallyStored) {
  struct Case {
    const char* raise;  // what the rejected entry makes SQLite do
    const char* stored;  // server extensions of alice afterwards
    const char* info;    // expected INFO line, or nullptr
    const char* error;   // expected ERROR line, or nullptr
  };
  const Case cases[] = {
      {"RAISE(ABORT, 'entry rejected')", "502,701,703", "Synced 2 server contacts for user alice", nullptr},
      {"RAISE(ROLLBACK, 'transaction rejected')", "502", nullptr, "syncServerContacts failed: transaction rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raise);
    RawDb raw(dbPath());
    raw.exec("DELETE FROM Contacts WHERE extension LIKE '7%'");
    raw.exec("DROP TRIGGER IF EXISTS reject_702");
    raw.exec("CREATE TRIGGER reject_702 BEFORE INSERT ON Contacts WHEN NEW.extension = '702' BEGIN SELECT " +
             std::string(c.raise) + "; END");
    clearLog();
    db().syncServerContacts({makeContact("A", "701"), makeContact("B", "702"), makeContact("C", "703")});
    EXPECT_EQ(raw.scalar("SELECT group_concat(extension) FROM (SELECT extension FROM Contacts WHERE "
                         "contactType = 'GDC' AND loginUser = 'alice' ORDER BY extension)"),
              c.stored);
    EXPECT_TRUE(logged("WARN", "DatabaseManager", "syncServerContacts insert failed for: B"));
    EXPECT_EQ(countLogLines("INFO", "DatabaseManager", "Synced"), c.info ? 1u : 0u) << logText();
    if (c.info) {
      EXPECT_TRUE(logged("INFO", "DatabaseManager", c.info)) << logText();
    }
    EXPECT_EQ(countLogLines("ERROR", "DatabaseManager", "syncServerContacts failed"), c.error ? 1u : 0u) << logText();
    if (c.error) {
      EXPECT_TRUE(logged("ERROR", "DatabaseManager", c.error)) << logText();
    }
    EXPECT_NE(sqlite3_get_autocommit(db().connectionForTest()), 0) << "a transaction was left open";
  }
}

}  // namespace
}  // namespace store::test
