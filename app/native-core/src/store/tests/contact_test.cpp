// Contact store operations and the contact book's events, on real files.
#include "store/contact_manager.h"
#include "store_test_support.h"

namespace store::test {
namespace {

using ContactStoreTest = StoreTest;
using ContactManagerTest = StoreTest;

// Only name, number, department and type are filled in; the rest stays at the defaults of Contact.
// The department is derived from the name, so "Srv" gives "Dept Srv", which the expected JSON
// further down relies on. With the type left empty, createContact stores "PDC" and
// syncServerContacts stores "GDC".
Contact makeContact(const std::string& name, const std::string& number, const std::string& type = "") {
  Contact c;
  c.name = name;
  c.number = number;
  c.department = "Dept " + name;
  c.contactType = type;
  return c;
}

// A contact's key is its number, its type and the user who is logged in. Six creates run against
// the same file, so later cases depend on the rows left by earlier ones: four are new keys and two
// repeat a key.
TEST_F(ContactStoreTest, CreateKeepsOneRowPerExtensionTypeAndUser) {
  ASSERT_TRUE(db().open(dbPath()));
  struct Case {
    const char* user;
    const char* number;
    const char* type;
    bool created;
  };
  const Case cases[] = {
      {"alice", "201", "", true},      // stored as a personal contact
      {"alice", "201", "PDC", false},  // same key as the first
      {"alice", "201", "GDC", true},   // server contact: another type
      {"bob", "201", "", true},        // another user
      {"alice", "202", "PDC", true},
      {"alice", "201", "GDC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.number + " " + c.type);
    // The user is part of the key and is switched per case without reopening the store, which is
    // how "201" can be created for bob after alice has it.
    db().setCurrentUser(c.user);
    Contact in = makeContact("N" + std::string(c.number), c.number, c.type);
    in.isFavorite = true;
    in.vipLevel = 15;  // stored unchanged on create
    const Contact out = db().createContact(in);
    // A refused create returns an empty contact, recognised by id 0. Its other fields hold
    // defaults, so the comparisons below would be meaningless for it.
    if (!c.created) {
      EXPECT_EQ(out.id, 0);
      EXPECT_EQ(out.dssStatus, "unknown");
      continue;
    }
    EXPECT_GT(out.id, 0);
    EXPECT_EQ(out.name, in.name);
    EXPECT_EQ(out.number, c.number);
    EXPECT_EQ(out.department, in.department);
    // An empty type string begins with its terminator, so the test on the first character picks
    // "PDC" for it and the given type otherwise.
    EXPECT_EQ(out.contactType, *c.type ? c.type : "PDC");
    EXPECT_EQ(out.directoryUser, c.user);
    EXPECT_FALSE(out.isDss);
    EXPECT_TRUE(out.isFavorite);
    EXPECT_EQ(out.vipLevel, 15);
    EXPECT_TRUE(out.isVIP);
    EXPECT_EQ(out.dssStatus, "unknown");
  }
  // One error line for each of the two refused cases, the second and the sixth. Together with the
  // four rows counted below this accounts for all six cases.
  EXPECT_EQ(countLogLines("ERROR", "DatabaseManager", "createContact failed: UNIQUE constraint failed"), 2u);
  RawDb raw(dbPath());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Contacts"), "4");
  // Row 1 is the first case, since the file is new. It shows that createContact writes the number
  // to both the number and the extension column; readers prefer extension, so the two must agree.
  EXPECT_EQ(raw.scalar("SELECT number || '/' || extension || '/' || loginUser FROM Contacts WHERE id = 1"),
            "201/201/alice");
}

// Update and delete both need the row to belong to the current user and to be of type PDC. The
// four cases break these conditions in turn.
TEST_F(ContactStoreTest, UpdateAndDeleteTouchOnlyPersonalContactsOfTheCurrentUser) {
  openAs("bob");
  const int64_t bobs = db().createContact(makeContact("Bobs", "500")).id;
  db().setCurrentUser("alice");
  const int64_t personal = db().createContact(makeContact("Pers", "501")).id;
  const int64_t server = db().createContact(makeContact("Serv", "502", "GDC")).id;
  // These must hold before the table below is built: an id of 0 from a failed create would look
  // the same as the empty result that some cases expect.
  ASSERT_GT(bobs, 0);
  ASSERT_GT(personal, 0);
  ASSERT_GT(server, 0);

  struct Case {
    const char* what;
    int64_t id;
    int64_t updateResultId;  // 0: the empty contact
    // The name found in the file after the update, or null where there is no row to read.
    const char* nameAfterUpdate;
    bool deleted;
  };
  // For the server contact the update changes nothing but still returns the row, so its result id
  // is set while the name stays "Serv". For bob's row even the read back finds nothing, hence 0.
  const Case cases[] = {
      {"own personal", personal, personal, "Changed", true},
      {"own server", server, server, "Serv", false},
      {"another user's", bobs, 0, "Bobs", false},
      {"missing", 9999, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Contact change = makeContact("Changed", "599");
    change.id = c.id;
    const Contact updated = db().updateContact(change);
    EXPECT_EQ(updated.id, c.updateResultId);
    if (c.updateResultId != 0) {
      EXPECT_EQ(updated.name, c.nameAfterUpdate);
    }
    if (c.nameAfterUpdate) {
      // Read through a separate connection, and before the delete below, because the personal
      // contact no longer exists after that.
      RawDb raw(dbPath());
      EXPECT_EQ(raw.scalar("SELECT name FROM Contacts WHERE id = " + std::to_string(c.id)), c.nameAfterUpdate);
    }
    // This line is logged for all four ids, also where no row was changed, so it is no proof of a
    // successful update.
    EXPECT_TRUE(logged("INFO", "DatabaseManager", "Contact updated: id=" + std::to_string(c.id)));

    // Unlike the update, the delete tells the two outcomes apart: its result is true exactly where
    // the logged number of changes is 1.
    EXPECT_EQ(db().deleteContact(c.id), c.deleted);
    EXPECT_TRUE(logged("INFO", "DatabaseManager",
                       "Contact deleted: id=" + std::to_string(c.id) + " (changes=" + (c.deleted ? "1" : "0") + ")"));
  }
  RawDb raw(dbPath());
  // Only alice's personal contact is gone; her server contact and bob's contact survived both
  // calls.
  EXPECT_EQ(raw.scalar("SELECT group_concat(name) FROM Contacts ORDER BY id"), "Bobs,Serv");
}

// Both flags go through the same four starting values, which makes eight contacts with the numbers
// 700 to 707.
TEST_F(ContactStoreTest, TogglesFlipFlagsOfTheCurrentUsersRowsOnly) {
  openAs("alice");
  struct Case {
    const char* stored;  // SQL literal
    bool afterFirst;
    bool afterSecond;
  };
  // Only a stored 1 turns off on the first toggle; 0, 2 and NULL all turn on. The first toggle
  // leaves a plain 0 or 1, so the second gives the opposite: 2 becomes true, then false.
  const Case cases[] = {{"0", true, false}, {"1", false, true}, {"2", true, false}, {"NULL", true, false}};
  const char* columns[] = {"isFavorite", "isDss"};
  // Counts across both loops. Starting again at 0 for the second column would repeat the number
  // 700 for the same user, and the create would be refused.
  int n = 0;
  for (const char* column : columns) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(column) + " stored as " + c.stored);
      const int64_t id = db().createContact(makeContact("T", std::to_string(700 + n++))).id;
      ASSERT_GT(id, 0);
      // The starting value is put straight into the column, so that 2 and NULL can be tried as
      // well as the ordinary 0 and 1.
      RawDb(dbPath()).exec("UPDATE Contacts SET " + std::string(column) + " = " + c.stored +
                           " WHERE id = " + std::to_string(id));
      const bool favourite = std::string(column) == "isFavorite";
      // Each call changes the row, so the result is kept in a variable where it is checked twice,
      // and the second call is made exactly once.
      auto toggle = [&] { return favourite ? db().toggleFavorite(id) : db().toggleDss(id); };
      auto flag = [&](const Contact& x) { return favourite ? x.isFavorite : x.isDss; };
      const Contact first = toggle();
      EXPECT_EQ(first.id, id);
      EXPECT_EQ(flag(first), c.afterFirst);
      EXPECT_EQ(flag(toggle()), c.afterSecond);
      EXPECT_TRUE(logged("INFO", "DatabaseManager",
                         std::string(favourite ? "Favorite" : "DSS") + " toggled: id=" + std::to_string(id)));
    }
  }
  // Another user cannot flip alice's flags, nor read her row back (row 1 was
  // stored with 0 and toggled twice).
  db().setCurrentUser("mallory");
  // All three setters match on the user as well as the id, and return the empty contact when
  // nothing matches.
  EXPECT_EQ(db().toggleFavorite(1).id, 0);
  EXPECT_EQ(db().toggleDss(1).id, 0);
  EXPECT_EQ(db().setVipLevel(1, 9).id, 0);
  RawDb raw(dbPath());
  // The three columns are joined into one string. Had mallory's VIP level been written, this would
  // read "009".
  EXPECT_EQ(raw.scalar("SELECT isFavorite || isDss || vipLevel FROM Contacts WHERE id = 1"), "000");
}

// setVipLevel limits the level to 0 to 10, whereas createContact stores 15 as given. A contact
// counts as VIP from level 1 upwards.
TEST_F(ContactStoreTest, VipLevelIsClampedToZeroToTen) {
  openAs("alice");
  const int64_t id = db().createContact(makeContact("V", "800")).id;
  struct Case {
    int32_t level;
    int32_t stored;
    bool vip;
  };
  // The cases run on one contact in turn, and each result depends only on the level passed in. The
  // two extreme integers show that limiting does not wrap around.
  const Case cases[] = {{15, 10, true}, {-3, 0, false}, {0, 0, false}, {10, 10, true}, {1, 1, true},
                        {INT32_MIN, 0, false}, {INT32_MAX, 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const Contact out = db().setVipLevel(id, c.level);
    EXPECT_EQ(out.id, id);
    EXPECT_EQ(out.vipLevel, c.stored);
    EXPECT_EQ(out.isVIP, c.vip);
    // The log shows the level that was stored, not the one asked for: a request for 15 is logged
    // as level=10.
    EXPECT_TRUE(logged("INFO", "DatabaseManager",
                       "VIP level set: id=" + std::to_string(id) + " level=" + std::to_string(c.stored)));
  }
}

// Sync matches entries by number within the user's server contacts. It overwrites what the server
// supplies, keeps favourite and VIP marks, and leaves personal contacts alone.
TEST_F(ContactStoreTest, SyncUpsertsServerContactsAndKeepsTheirMarks) {
  openAs("alice");
  const int64_t personal = db().createContact(makeContact("Mine", "301")).id;
  // "A" has the same number as the personal contact "Mine" but becomes a row of its own, because
  // the type is part of the key. "E1" is stored too, although its number is empty.
  db().syncServerContacts({makeContact("A", "301"), makeContact("B", "302"), makeContact("E1", ""),
                           makeContact("C", "303")});
  const Contact a = db().contactByExtension("302");
  ASSERT_GT(a.id, 0);
  // Marks are set between the two runs, so the second run has something to lose.
  db().toggleFavorite(a.id);
  db().setVipLevel(a.id, 4);

  // Second run: new names and departments, one entry gone, another empty number.
  Contact b2 = makeContact("B2", "302");
  b2.department = "New dept";
  db().syncServerContacts({makeContact("A2", "301"), b2, makeContact("E2", "")});
  // The count is that of the entries passed in, including the one with the empty number. It is not
  // the number of rows the user has, which is five here.
  EXPECT_TRUE(logged("INFO", "DatabaseManager", "Synced 3 server contacts for user alice"));

  // Four server rows and one personal row. "E2" replaced "E1" because both have the empty number
  // as key, and "C" stays although the second run no longer lists it: sync does not delete.
  const auto all = db().loadContacts();
  std::vector<std::string> seen;
  for (const Contact& c : all) seen.push_back(c.name + ":" + c.number + ":" + c.contactType);
  // Sorted by name, upper case before lower case.
  EXPECT_EQ(seen, (std::vector<std::string>{"A2:301:GDC", "B2:302:GDC", "C:303:GDC", "E2::GDC", "Mine:301:PDC"}));
  const Contact b = db().contactByExtension("302");
  // The same id as before the second run shows that the row was updated in place rather than
  // removed and inserted again.
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(b.department, "New dept");
  EXPECT_TRUE(b.isFavorite);
  EXPECT_EQ(b.vipLevel, 4);
  EXPECT_EQ(b.dssStatus, "unknown");
  EXPECT_EQ(b.directoryUser, "alice");
  EXPECT_EQ(db().loadContacts().size(), 5u);
  EXPECT_GT(personal, 0);

  // Another user's sync does not touch alice's rows.
  db().setCurrentUser("bob");
  db().syncServerContacts({makeContact("Bob A", "301")});
  // Bob's list holds just his own row, although alice also has a server contact with the number
  // 301.
  EXPECT_EQ(db().loadContacts().size(), 1u);
  db().setCurrentUser("alice");
  // Alice has two contacts with this number, and the lookup returns the server contact "A2" rather
  // than "Mine". The first letter also rules out bob's "Bob A".
  EXPECT_EQ(db().contactByExtension("301").name.substr(0, 1), "A");
}

// Three readers, the full list, the DSS list and the lookup by number, are each limited to the
// current user.
TEST_F(ContactStoreTest, ListsAreScopedAndReadTheNumberColumnWhenExtensionIsEmpty) {
  openAs("bob");
  Contact bobsKey = makeContact("Bk", "900");
  bobsKey.isDss = true;
  db().createContact(bobsKey);
  db().setCurrentUser("alice");
  Contact key = makeContact("K", "901");
  key.isDss = true;
  const int64_t keyId = db().createContact(key).id;
  db().createContact(makeContact("zed", "902"));
  db().createContact(makeContact("Zed", "903"));
  // createContact fills both columns alike, so the fallback to number can only be seen after
  // emptying extension by hand. SQLite compares text by case here, so "Zed" is not touched.
  RawDb(dbPath()).exec("UPDATE Contacts SET extension = '', number = '777' WHERE name = 'zed'");

  const auto dss = db().dssContacts();
  ASSERT_EQ(dss.size(), 1u);
  EXPECT_EQ(dss[0].id, keyId);
  const auto all = db().loadContacts();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "K");
  EXPECT_EQ(all[1].name, "Zed");
  EXPECT_EQ(all[2].name, "zed");
  EXPECT_EQ(all[2].number, "777");
  EXPECT_TRUE(logged("INFO", "DatabaseManager", "Loaded 3 contacts for user alice"));
  EXPECT_EQ(db().contactByExtension("900").id, 0);  // bob's
}

// The calls run in one sequence and the complete list of events is compared at the end, so a
// missing, extra or misplaced event fails the test. Ids are predictable because the file is new.
TEST_F(ContactManagerTest, EventsCarryTheExactJson) {
  openAs("alice");
  auto& cm = ContactManager::getInstance();
  cm.loadContacts();
  // The quotes and the backslash must be escaped in the JSON but appear unchanged in the log line.
  Contact quoted = makeContact("Ann \"A\" \\ Lee", "201");
  quoted.isFavorite = true;
  cm.createContact(quoted);
  // Repeats the key of the first contact, so it yields an error event. The refused insert uses up
  // no id, which is why the next contact is number 2.
  cm.createContact(makeContact("Dup", "201"));
  cm.createContact(makeContact("Srv", "202", "GDC"));
  Contact change = makeContact("Ann B", "211");
  change.id = 1;
  change.department = "Ops";
  cm.updateContact(change);
  // The row is found but not changed, and the event still goes out, carrying the stored values
  // rather than the requested ones.
  change.id = 2;  // server contact: unchanged row
  cm.updateContact(change);
  change.id = 99;  // missing: no event
  cm.updateContact(change);
  // The contact was created as a favourite, so the first toggle reports false and the second true.
  // Id 99 does not exist and produces no event.
  cm.toggleFavorite(1);
  cm.toggleFavorite(1);
  cm.toggleFavorite(99);
  cm.toggleDss(2);
  cm.toggleDss(99);
  cm.setVipLevel(1, 0);
  cm.setVipLevel(1, 12);
  cm.setVipLevel(99, 1);
  // A server contact cannot be deleted, and this is reported in the same words as an id that does
  // not exist.
  cm.deleteContact(2);
  cm.deleteContact(1);
  // An empty sync removes nothing, but it still ends by emitting the current list, which by now
  // holds only contact 2.
  cm.syncServerContacts({});

  const std::string ann1 =
      R"({"id":1,"name":"Ann \"A\" \\ Lee","number":"201","department":"Dept Ann \"A\" \\ Lee","contactType":"PDC",)"
      R"("directoryUser":"alice","isDSS":false,"isFavorite":true,"isVIP":false,"vipLevel":0,"dssStatus":"unknown"})";
  // The requested change did not set the favourite flag, yet it stays true: an update leaves the
  // marks alone.
  const std::string ann2 =
      R"({"id":1,"name":"Ann B","number":"211","department":"Ops","contactType":"PDC",)"
      R"("directoryUser":"alice","isDSS":false,"isFavorite":true,"isVIP":false,"vipLevel":0,"dssStatus":"unknown"})";
  const std::string srv =
      R"({"id":2,"name":"Srv","number":"202","department":"Dept Srv","contactType":"GDC",)"
      R"("directoryUser":"alice","isDSS":false,"isFavorite":false,"isVIP":false,"vipLevel":0,"dssStatus":"unknown"})";
  const std::string srvDss =
      R"({"id":2,"name":"Srv","number":"202","department":"Dept Srv","contactType":"GDC",)"
      R"("directoryUser":"alice","isDSS":true,"isFavorite":false,"isVIP":false,"vipLevel":0,"dssStatus":"unknown"})";
  // Eighteen calls give fourteen events; the four silent ones are the update, both toggles and the
  // VIP level for id 99. Favourite, VIP and delete events carry the id as a string, while a full
  // contact carries it as a number.
  const std::vector<std::string> expected = {
      R"({"EventType":"contacts-loaded","Data":{"contacts":[],"count":0}})",
      R"({"EventType":"contact-created","Data":{"contact":)" + ann1 + "}}",
      R"({"EventType":"contacts-error","Data":{"message":"Failed to create contact"}})",
      R"({"EventType":"contact-created","Data":{"contact":)" + srv + "}}",
      R"({"EventType":"contact-updated","Data":{"contact":)" + ann2 + "}}",
      R"({"EventType":"contact-updated","Data":{"contact":)" + srv + "}}",
      R"({"EventType":"contact-favorite-toggled","Data":{"contactId":"1","isFavorite":false}})",
      R"({"EventType":"contact-favorite-toggled","Data":{"contactId":"1","isFavorite":true}})",
      R"({"EventType":"contact-dss-toggled","Data":{"contact":)" + srvDss + "}}",
      R"({"EventType":"contact-vip-set","Data":{"contactId":"1","isVIP":false,"vipLevel":0}})",
      R"({"EventType":"contact-vip-set","Data":{"contactId":"1","isVIP":true,"vipLevel":10}})",
      R"({"EventType":"contacts-error","Data":{"message":"Contact not found: 2"}})",
      R"({"EventType":"contact-deleted","Data":{"contactId":"1"}})",
      R"({"EventType":"contacts-loaded","Data":{"contacts":[)" + srvDss + R"(],"count":1}})",
  };
  EXPECT_EQ(events(), expected);

  EXPECT_TRUE(logged("INFO", "ContactManager", "Emitting contacts-loaded (0 contacts)"));
  EXPECT_TRUE(logged("INFO", "ContactManager", "Contact created: id=1 name=Ann \"A\" \\ Lee"));
  EXPECT_TRUE(logged("ERROR", "ContactManager", "Failed to create contact: Dup"));
  // The failed update has no event, so this log line is its only trace.
  EXPECT_TRUE(logged("ERROR", "ContactManager", "Failed to update contact: id=99"));
  EXPECT_TRUE(logged("ERROR", "ContactManager", "Failed to delete contact: id=2"));
  EXPECT_TRUE(logged("INFO", "ContactManager", "Contact deleted: id=1"));
}

// One agent's request never reports another agent's row.
TEST_F(ContactManagerTest, RequestsOnAnotherUsersContactEmitNoRow) {
  openAs("bob");
  db().createContact(makeContact("Bobs secret", "555"));
  db().setCurrentUser("alice");
  auto& cm = ContactManager::getInstance();
  Contact change = makeContact("Hijack", "556");
  change.id = 1;
  cm.updateContact(change);
  cm.toggleFavorite(1);
  cm.toggleDss(1);
  cm.setVipLevel(1, 3);
  cm.deleteContact(1);
  // Of the five requests only the delete emits anything, and its message holds nothing but the id
  // that was passed in.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"EventType":"contacts-error","Data":{"message":"Contact not found: 1"}})"}));
  RawDb raw(dbPath());
  EXPECT_EQ(raw.scalar("SELECT name || isFavorite || isDss || vipLevel FROM Contacts WHERE id = 1"),
            "Bobs secret000");
}

}  // namespace
}  // namespace store::test
