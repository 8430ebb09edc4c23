// Connection, schema and settings of the store, on real files.
#include <sqlite3.h>

#include "store/cdr_manager.h"
#include "store/contact_manager.h"
#include "store_test_support.h"

namespace store::test {
namespace {

using DatabaseManagerTest = StoreTest;

// "name|type|notnull|default" per column, in declared order.
std::vector<std::string> columnsOf(sqlite3* db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "PRAGMA table_info(" + table + ")";
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void. If preparing fails, stmt stays null, the loop ends at once and the result is empty.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto text = [&](int i) {
      // SQLite returns a null pointer for SQL NULL, which here means a column without a default. A
      // default of the empty string arrives as two quote characters, so the two remain distinct.
      const unsigned char* t = sqlite3_column_text(stmt, i);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
    };
    // Column 0 of table_info is the position, which the order of the vector already expresses.
    // Columns 1 to 4 are name, type, not-null flag and default.
    out.push_back(text(1) + "|" + text(2) + "|" + text(3) + "|" + text(4));
  }
  sqlite3_finalize(stmt);
  return out;
}

// Pins the schema column by column; a change to a table in the store needs the same change here.
TEST_F(DatabaseManagerTest, OpenCreatesFileWithSchemaAndConnectionSettings) {
  ASSERT_FALSE(fs::exists(dbPath()));
  ASSERT_TRUE(db().open(dbPath()));
  EXPECT_TRUE(fs::exists(dbPath()));

  // Foreign keys and the busy timeout belong to a connection, not to the file, so they have to be
  // asked on the store's own connection. A second connection would report its own settings.
  sqlite3* conn = db().connectionForTest();
  EXPECT_EQ(RawDb::queryScalar(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(RawDb::queryScalar(conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(RawDb::queryScalar(conn, "PRAGMA busy_timeout"), "5000");

  // Name is the only column declared NOT NULL. The default type is GDC, although createContact
  // writes PDC when no type is given.
  const std::vector<std::string> contacts = {
      "id|INTEGER|0|NULL",          "name|TEXT|1|''",          "extension|TEXT|0|''",
      "number|TEXT|0|''",           "department|TEXT|0|''",    "contactType|TEXT|0|'GDC'",
      "directoryUser|TEXT|0|''",    "isDss|INTEGER|0|0",       "isFavorite|INTEGER|0|0",
      "vipLevel|INTEGER|0|0",       "dssStatus|TEXT|0|'unknown'", "email|TEXT|0|''",
      "notes|TEXT|0|''",            "loginUser|TEXT|0|''",     "createdAt|TEXT|0|datetime('now')",
      "updatedAt|TEXT|0|datetime('now')"};
  const std::vector<std::string> cdr = {
      "id|INTEGER|0|NULL",         "RemotePartyName|TEXT|0|''", "RemotePartyNumber|TEXT|0|''",
      "CallID|TEXT|0|''",          "AnswerStamp|TEXT|0|''",     "CallStamp|TEXT|0|''",
      "EndStamp|TEXT|0|''",        "CallDirection|TEXT|0|''",   "LoginUser|TEXT|0|''",
      "Duration|TEXT|0|'00:00:00'", "isAnswer|INTEGER|0|0"};
  // The contact column has no default, unlike its neighbours. It is unique, and SQLite lets
  // several rows hold NULL in such a column, while a second empty string would be refused.
  const std::vector<std::string> dss = {"id|INTEGER|0|NULL",       "name|TEXT|0|''",      "contact|TEXT|0|NULL",
                                        "department|TEXT|0|''",    "type|TEXT|0|'VOIP'",  "registered|INTEGER|0|0",
                                        "dssgroup|TEXT|0|''",      "loginUser|TEXT|0|''", "dtmf|TEXT|0|''"};
  const std::vector<std::string> parked = {
      "id|INTEGER|0|NULL",          "callId|TEXT|0|''",         "remotePartyName|TEXT|0|''",
      "remotePartyNumber|TEXT|0|''", "parkSlot|TEXT|0|''",       "parkedEpoch|INTEGER|0|0",
      "parkedBy|TEXT|0|''",         "loginUser|TEXT|0|''",      "active|INTEGER|0|1"};
  EXPECT_EQ(columnsOf(conn, "Contacts"), contacts);
  EXPECT_EQ(columnsOf(conn, "Cdr"), cdr);
  EXPECT_EQ(columnsOf(conn, "Dss"), dss);
  EXPECT_EQ(columnsOf(conn, "ParkedCalls"), parked);

  // AUTOINCREMENT keys, the unique keys, and the one index of our own.
  RawDb raw(dbPath());
  // table_info does not show AUTOINCREMENT or UNIQUE, so the stored CREATE statements are searched
  // as text.
  const std::string schema = raw.scalar("SELECT group_concat(sql, ';') FROM sqlite_master WHERE type = 'table'");
  EXPECT_EQ(countOf(schema, "id INTEGER PRIMARY KEY AUTOINCREMENT"), 4u);
  EXPECT_NE(schema.find("UNIQUE(extension, contactType, loginUser)"), std::string::npos);
  EXPECT_NE(schema.find("contact TEXT UNIQUE"), std::string::npos);
  // The indexes SQLite makes by itself for UNIQUE have no SQL text, so this condition leaves just
  // the one created by a statement.
  EXPECT_EQ(raw.scalar("SELECT group_concat(name) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            "idx_Cdr_LoginUser_id");

  EXPECT_TRUE(logged("INFO", "DatabaseManager", "Database tables initialized"));
  EXPECT_TRUE(logged("INFO", "DatabaseManager", "Database opened: " + dbPath()));
  // A failing schema statement is logged but does not make open return false, so the success of
  // open alone would not reveal it.
  EXPECT_EQ(logText().find("ERROR"), std::string::npos) << logText();
}

// Opening an open store closes the old connection first. The current user is not tied to the
// connection and stays set through both ways of reopening.
TEST_F(DatabaseManagerTest, ReopeningWarnsOnceAndKeepsRowsAndUser) {
  openAs("alice");
  Contact c;
  c.name = "Bob";
  c.number = "201";
  ASSERT_NE(db().createContact(c).id, 0);
  // Clears what the first open wrote, so the counts below cover the reopening alone.
  clearLog();

  ASSERT_TRUE(db().open(dbPath()));
  EXPECT_EQ(countLogLines("WARN", "DatabaseManager", "Database already open, closing first"), 1u);
  // The implicit close is announced by the warning only. That is why the explicit close further
  // down brings this count to exactly 1.
  EXPECT_EQ(countOf(logText(), "Database closed"), 0u);
  // The user survives the reopen, and so does the row.
  const auto contacts = db().loadContacts();
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].name, "Bob");

  // And a close plus open as well.
  db().close();
  EXPECT_EQ(countLogLines("INFO", "DatabaseManager", "Database closed"), 1u);
  ASSERT_TRUE(db().open(dbPath()));
  // The user was not set again; a load for no user or another user would not find alice's row.
  EXPECT_EQ(db().loadContacts().size(), 1u);
}

// SQLite creates a missing file but not a missing folder, and the store does not create one
// either.
TEST_F(DatabaseManagerTest, FolderThatDoesNotExistFailsAndStoreStaysClosed) {
  const std::string path = dbDir_.file("missing/sub/store.db");
  EXPECT_FALSE(db().open(path));
  EXPECT_FALSE(fs::exists(dbDir_.file("missing")));
  EXPECT_TRUE(logged("ERROR", "DatabaseManager", "Failed to open database: unable to open database file"))
      << logText();
  // With a user set, the empty list comes from the store being closed and not from the lack of a
  // user.
  db().setCurrentUser("alice");
  EXPECT_TRUE(db().loadContacts().empty());

  clearLog();
  db().close();  // closed already: writes nothing
  EXPECT_EQ(logText(), "");
}

// SQLite would stop reading the path at the NUL and open "cut" instead.
TEST_F(DatabaseManagerTest, PathWithANulIsRefusedAndNoShorterFileAppears) {
  const std::string cut = dbDir_.file("cut");
  // The length has to be given: built from the literal alone, the string would end at its leading
  // NUL and be empty. The four characters are the NUL and ".db".
  EXPECT_FALSE(db().open(cut + std::string("\0.db", 4)));
  // Looks for the shortened name, since that is the file SQLite would have created.
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_TRUE(logged("ERROR", "DatabaseManager", "Failed to open database: the path contains a NUL character"))
      << logText();
  db().setCurrentUser("alice");
  EXPECT_TRUE(db().loadContacts().empty());
}

TEST_F(DatabaseManagerTest, StatementErrorQuotesFirst200CharactersOfTheStatement) {
  {
    // The inner block closes the stream, so all 4096 bytes are in the file before the store opens
    // it. They do not begin with the SQLite header, which makes the file unreadable as a database.
    std::ofstream garbage(dbPath(), std::ios::binary);
    garbage << std::string(4096, 'x');
  }
  // The open itself works (SQLite reads lazily); every statement then fails
  // and is logged, and the open goes on.
  EXPECT_TRUE(db().open(dbPath()));
  const std::string log = logText();
  EXPECT_TRUE(logged("ERROR", "DatabaseManager", "SQL exec error: file is not a database | SQL: PRAGMA journal_mode = WAL"))
      << log;
  // Only the beginning of the statement, as the comparison needs no more than its first 200
  // characters.
  const std::string createContacts =
      "CREATE TABLE IF NOT EXISTS Contacts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '', "
      "extension TEXT DEFAULT '', number TEXT DEFAULT '', department TEXT DEFAULT '', contactType TEXT DEFAULT "
      "'GDC', directoryUser TEXT DEFAULT '', isDss INTEGER DEFAULT 0, isFavorite INTEGER DEFAULT 0, vipLevel "
      "INTEGER DEFAULT 0";
  // With a shorter text, substr would quietly return less than 200 characters and the check below
  // would no longer test the cut.
  ASSERT_GT(createContacts.size(), 200u);
  // The line break straight after the 200th character proves the cut; without it, a log holding
  // the whole statement would match as well.
  EXPECT_NE(log.find("| SQL: " + createContacts.substr(0, 200) + "\n"), std::string::npos) << log;
  // The journal mode, the four tables and the index; the other two settings
  // do not read the file.
  EXPECT_EQ(countLogLines("ERROR", "DatabaseManager", "SQL exec error: file is not a database | SQL: "), 6u);
  EXPECT_TRUE(logged("INFO", "DatabaseManager", "Database tables initialized"));
  EXPECT_TRUE(logged("INFO", "DatabaseManager", "Database opened: " + dbPath()));
}

// With no database open every store operation returns its empty result and
// logs nothing; the services report their failure paths.
TEST_F(DatabaseManagerTest, EveryOperationWithoutDatabaseGivesEmptyResult) {
  // The store has not been opened in this test. A user is set so that the missing database is the
  // only reason for the empty results.
  db().setCurrentUser("alice");
  Contact c;
  c.id = 1;
  c.name = "Bob";
  c.number = "201";
  EXPECT_TRUE(db().loadContacts().empty());
  EXPECT_EQ(db().createContact(c).id, 0);
  EXPECT_EQ(db().updateContact(c).id, 0);
  EXPECT_FALSE(db().deleteContact(1));
  EXPECT_EQ(db().toggleFavorite(1).id, 0);
  EXPECT_EQ(db().toggleDss(1).id, 0);
  EXPECT_EQ(db().setVipLevel(1, 5).id, 0);
  EXPECT_TRUE(db().dssContacts().empty());
  EXPECT_EQ(db().contactByExtension("201").id, 0);
  db().syncServerContacts({c});
  CdrRecord r;
  r.RemotePartyNumber = "201";
  EXPECT_EQ(db().insertCDR(r).id, 0);
  EXPECT_TRUE(db().loadCDR("", "", 100, 0).empty());
  EXPECT_EQ(db().countCDR("", ""), 0);
  {
    // cleanupOldCdr is called with the store's mutex held by the caller. The block releases it
    // again before the services below use the store.
    common::LockGuard<common::Mutex> lock(db().storeMutex());
    db().cleanupOldCdr(0);
  }
  // Checked before the services run, because they do write log lines and events for the same
  // failures.
  EXPECT_EQ(logText(), "");
  EXPECT_TRUE(events().empty());

  auto& contacts = ContactManager::getInstance();
  contacts.loadContacts();
  contacts.createContact(c);
  // Update, both toggles and the VIP level get an empty contact back and emit nothing. Delete is
  // the exception and reports that the contact was not found.
  contacts.updateContact(c);
  contacts.deleteContact(7);
  contacts.toggleFavorite(7);
  contacts.toggleDss(7);
  contacts.setVipLevel(7, 3);
  // The sync stores nothing but still emits the list, which explains the second empty
  // contacts-loaded event.
  contacts.syncServerContacts({c});
  EXPECT_TRUE(contacts.dssContacts().empty());
  EXPECT_EQ(contacts.contactByExtension("201").id, 0);
  auto& cdr = CdrManager::getInstance();
  // The record cannot be saved, and no event follows.
  cdr.onCallEnded("c1", "201", "Bob", "IN", 1000, 0, "100", "Agent");
  cdr.loadCDR("", "", 100, 0);
  // The cleared event and its log line come even though there was no table to clear.
  cdr.clearCDR();
  const std::vector<std::string> expected = {
      R"({"EventType":"contacts-loaded","Data":{"contacts":[],"count":0}})",
      R"({"EventType":"contacts-error","Data":{"message":"Failed to create contact"}})",
      R"({"EventType":"contacts-error","Data":{"message":"Contact not found: 7"}})",
      R"({"EventType":"contacts-loaded","Data":{"contacts":[],"count":0}})",
      R"({"EventType":"cdr-loaded","Data":{"records":[],"count":0,"total":0,"offset":0,"limit":100}})",
      R"({"EventType":"cdr-cleared","Data":{"cleared":true}})",
  };
  EXPECT_EQ(events(), expected);
  EXPECT_TRUE(logged("INFO", "CdrManager", "CDR cleared for user alice"));
}

// A file made by an older or hand-written schema whose columns stand in
// another order still reads right, since rows are read by column name.
TEST_F(DatabaseManagerTest, TablesWithColumnsInAnotherOrderReadByName) {
  {
    // The block ends the raw connection before the store opens the file. The store's CREATE TABLE
    // IF NOT EXISTS then leaves both tables as they are made here.
    RawDb raw(dbPath());
    // Besides the new order, email, notes and createdAt are absent, so the load and the create
    // below also show that they do not need those columns. Read by position, loginUser would land
    // in the id.
    raw.exec(
        "CREATE TABLE Contacts (loginUser TEXT DEFAULT '', dssStatus TEXT DEFAULT 'unknown', vipLevel INTEGER "
        "DEFAULT 0, isFavorite INTEGER DEFAULT 0, isDss INTEGER DEFAULT 0, directoryUser TEXT DEFAULT '', "
        "contactType TEXT DEFAULT 'GDC', department TEXT DEFAULT '', number TEXT DEFAULT '', extension TEXT "
        "DEFAULT '', name TEXT NOT NULL DEFAULT '', updatedAt TEXT, id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "UNIQUE(extension, contactType, loginUser))");
    raw.exec(
        "CREATE TABLE Cdr (isAnswer INTEGER DEFAULT 0, Duration TEXT DEFAULT '00:00:00', LoginUser TEXT DEFAULT "
        "'', CallDirection TEXT DEFAULT '', EndStamp TEXT DEFAULT '', CallStamp TEXT DEFAULT '', AnswerStamp "
        "TEXT DEFAULT '', CallID TEXT DEFAULT '', RemotePartyNumber TEXT DEFAULT '', RemotePartyName TEXT "
        "DEFAULT '', id INTEGER PRIMARY KEY AUTOINCREMENT)");
    raw.exec(
        "INSERT INTO Contacts (id, name, extension, number, department, contactType, directoryUser, isDss, "
        "isFavorite, vipLevel, dssStatus, loginUser) VALUES (7, 'Old Friend', '', '305', 'Sales', 'PDC', 'alice', "
        "1, 1, 4, 'online', 'alice')");
    // The duration counts from the answer, not from the start of the call: 10:00:05 to 10:01:05 is
    // one minute, while the call as a whole took 65 seconds.
    raw.exec(
        "INSERT INTO Cdr (id, RemotePartyName, RemotePartyNumber, CallID, AnswerStamp, CallStamp, EndStamp, "
        "CallDirection, LoginUser, Duration, isAnswer) VALUES (3, 'Carol', '401', 'call-3', '2026-01-05 10:00:05', "
        "'2026-01-05 10:00:00', '2026-01-05 10:01:05', 'IN', 'alice', '00:01:00', 1)");
  }
  openAs("alice");

  const auto contacts = db().loadContacts();
  ASSERT_EQ(contacts.size(), 1u);
  const Contact& c = contacts[0];
  EXPECT_EQ(c.id, 7);
  EXPECT_EQ(c.name, "Old Friend");
  EXPECT_EQ(c.number, "305");  // from `number`, since `extension` is empty
  EXPECT_EQ(c.department, "Sales");
  EXPECT_EQ(c.contactType, "PDC");
  EXPECT_EQ(c.directoryUser, "alice");
  EXPECT_TRUE(c.isDss);
  EXPECT_TRUE(c.isFavorite);
  EXPECT_EQ(c.vipLevel, 4);
  // There is no such column; the flag is derived from the VIP level, here 4.
  EXPECT_TRUE(c.isVIP);
  EXPECT_EQ(c.dssStatus, "online");

  // No type is set. The table's own default is GDC, so getting PDC back shows that the insert
  // supplies the type itself.
  Contact fresh;
  fresh.name = "New";
  fresh.number = "306";
  const Contact created = db().createContact(fresh);
  EXPECT_EQ(created.name, "New");
  EXPECT_EQ(created.number, "306");
  EXPECT_EQ(created.contactType, "PDC");

  const auto records = db().loadCDR("", "", 100, 0);
  ASSERT_EQ(records.size(), 1u);
  const CdrRecord& r = records[0];
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(r.RemotePartyName, "Carol");
  EXPECT_EQ(r.RemotePartyNumber, "401");
  EXPECT_EQ(r.CallID, "call-3");
  EXPECT_EQ(r.AnswerStamp, "2026-01-05 10:00:05");
  EXPECT_EQ(r.CallStamp, "2026-01-05 10:00:00");
  EXPECT_EQ(r.EndStamp, "2026-01-05 10:01:05");
  EXPECT_EQ(r.CallDirection, "IN");
  EXPECT_EQ(r.LoginUser, "alice");
  EXPECT_EQ(r.Duration, "00:01:00");
  EXPECT_EQ(r.isAnswer, 1);

  // LoginUser is left unset on purpose of the last check: insertCDR fills in the current user.
  CdrRecord in;
  in.RemotePartyNumber = "402";
  in.CallDirection = "OUT";
  in.Duration = "00:00:07";
  // The insert has to name its columns too. By position, the values would end up in the wrong
  // fields of this table, whose id stands last.
  const CdrRecord saved = db().insertCDR(in);
  EXPECT_EQ(saved.RemotePartyNumber, "402");
  EXPECT_EQ(saved.CallDirection, "OUT");
  EXPECT_EQ(saved.Duration, "00:00:07");
  EXPECT_EQ(saved.LoginUser, "alice");
}

}  // namespace
}  // namespace store::test
