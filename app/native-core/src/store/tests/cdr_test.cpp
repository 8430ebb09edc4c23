// Call-record store operations and the call history service, on real files,
// with an injected clock and a fixed time zone.
#include <atomic>
#include <thread>

#include "store/cdr_manager.h"
#include "store_test_support.h"

namespace store::test {
namespace {

constexpr int64_t kT0 = 1773140400;  // 2026-03-10 12:00:00 in Central European time

// Global because the clock is installed as a plain function pointer, which can carry no state;
// atomic because the last test ends calls on several threads at once.
std::atomic<int64_t> g_now{0};
int64_t fakeNow() { return g_now.load(); }

// Fixture that puts CdrManager on the fake clock for the length of one test. The value of g_now is
// not reset between tests, so a test whose result depends on the time has to set it first.
class CdrTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CdrManager::setClockForTest(&fakeNow);
  }
  void TearDown() override {
    CdrManager::setClockForTest(nullptr);
    StoreTest::TearDown();
  }

  // Builds an answered ten-second record. Stamps and LoginUser are left unset, and the call id
  // derives from the number: "2000" gives "call-2000", which the insert test checks.
  static CdrRecord call(const std::string& name, const std::string& number, const std::string& direction) {
    CdrRecord r;
    r.RemotePartyName = name;
    r.RemotePartyNumber = number;
    r.CallID = "call-" + number;
    r.CallDirection = direction;
    r.Duration = "00:00:10";
    r.isAnswer = 1;
    return r;
  }
  // Keeps the order of the records, so comparing the ids also checks the sorting.
  std::vector<int64_t> idsOf(const std::vector<CdrRecord>& records) {
    std::vector<int64_t> ids;
    for (const CdrRecord& r : records) ids.push_back(r.id);
    return ids;
  }
};

TEST_F(CdrTest, InsertKeepsTheNewest100RowsOfTheCurrentUserOnly) {
  openAs("bob");
  // These rows come first and are thus the oldest in the table. A retention that overlooked the
  // user would delete them before any of alice's, and the raw count of 3 further down would fail.
  for (int i = 0; i < 3; ++i) ASSERT_GT(db().insertCDR(call("B", "9" + std::to_string(i), "IN")).id, 0);
  db().setCurrentUser("alice");
  int64_t firstAlice = 0;
  for (int i = 0; i < 100; ++i) {
    CdrRecord r = call("Caller " + std::to_string(i), std::to_string(1000 + i), i % 2 ? "IN" : "OUT");
    r.LoginUser = "mallory";  // ignored: rows belong to the current user
    const CdrRecord saved = db().insertCDR(r);
    ASSERT_GT(saved.id, 0);
    if (i == 0) firstAlice = saved.id;
  }
  EXPECT_EQ(db().countCDR("", ""), 100);
  // With exactly 100 rows the limit is reached but not exceeded, so nothing may have been deleted
  // yet. The three rows of bob are in the table too and must not count towards it.
  EXPECT_EQ(countOf(logText(), "Cleaned up"), 0u);

  CdrRecord last = call("Last \"one\"", "2000", "OUT");
  last.AnswerStamp = "2026-03-10 12:00:05";
  last.CallStamp = "2026-03-10 12:00:00";
  last.EndStamp = "2026-03-10 12:01:05";
  last.Duration = "00:01:00";
  // This and startTimeMs are set so that the checks below can tell a row read back from the table
  // from a copy of the argument: both must come back at their defaults.
  last.localNumber = "100";
  last.startTimeMs = 5;
  const CdrRecord saved = db().insertCDR(last);
  EXPECT_EQ(db().countCDR("", ""), 100);
  EXPECT_EQ(countLogLines("INFO", "DatabaseManager", "Cleaned up 1 old CDR records"), 1u);
  EXPECT_TRUE(logged("INFO", "DatabaseManager",
                     "CDR inserted: id=" + std::to_string(saved.id) + " number=2000 dir=OUT duration=00:01:00"));

  // The stored row as read back; fields without a column stay empty.
  EXPECT_EQ(saved.RemotePartyName, last.RemotePartyName);
  EXPECT_EQ(saved.RemotePartyNumber, "2000");
  EXPECT_EQ(saved.CallID, "call-2000");
  EXPECT_EQ(saved.AnswerStamp, last.AnswerStamp);
  EXPECT_EQ(saved.CallStamp, last.CallStamp);
  EXPECT_EQ(saved.EndStamp, last.EndStamp);
  EXPECT_EQ(saved.CallDirection, "OUT");
  EXPECT_EQ(saved.LoginUser, "alice");
  EXPECT_EQ(saved.Duration, "00:01:00");
  EXPECT_EQ(saved.isAnswer, 1);
  EXPECT_EQ(saved.localNumber, "");
  EXPECT_EQ(saved.startTimeMs, 0);

  const auto page = db().loadCDR("", "", 100, 0);
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page.front().id, saved.id);
  // Alice's ids run without a gap, as no other user inserts in between. If her first row has id 4,
  // the 101st insert gets 104 and the page spans 5 to 104.
  EXPECT_EQ(page.back().id, firstAlice + 1);  // the oldest of alice's rows is gone
  // Plain SQL on the file sees the rows of all users, whereas loadCDR and countCDR are bound to
  // the current one.
  RawDb raw(dbPath());
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Cdr WHERE LoginUser = 'bob'"), "3");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Cdr WHERE LoginUser = 'mallory'"), "0");

  // Clearing removes every row of the current user and reports how many.
  clearLog();
  CdrManager::getInstance().clearCDR();
  EXPECT_TRUE(logged("INFO", "DatabaseManager", "Cleaned up 100 old CDR records"));
  EXPECT_TRUE(logged("INFO", "CdrManager", "CDR cleared for user alice"));
  // Only bob's three rows are left, so clearing stops at the current user.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Cdr"), "3");
  clearLog();
  CdrManager::getInstance().clearCDR();  // nothing left: nothing deleted, nothing logged by the store
  EXPECT_EQ(countOf(logText(), "Cleaned up"), 0u);
  // Both clears post the event, even the second, which found no rows. The inserts above went
  // straight to the store and posted none, so these two are the whole list.
  EXPECT_EQ(events(), std::vector<std::string>(2, R"({"EventType":"cdr-cleared","Data":{"cleared":true}})"));
}

TEST_F(CdrTest, PagesFilterByDirectionAndSearchText) {
  openAs("carol");
  // Matches the search "555" in the last case, which must nevertheless find nothing once alice is
  // the current user.
  db().insertCDR(call("Other user", "555", "IN"));
  db().setCurrentUser("alice");
  const int64_t a = db().insertCDR(call("Anna SMITH", "201", "IN")).id;
  const int64_t b = db().insertCDR(call("Bert", "2_2", "OUT")).id;
  const int64_t c = db().insertCDR(call("Carl 100%", "203", "IN")).id;
  const int64_t d = db().insertCDR(call("dora", "ext-SMITH", "OUT")).id;
  // Stored with a direction other than "IN", so this row turns up in the unfiltered cases but not
  // under "IN" or "incoming".
  const int64_t e = db().insertCDR(call("Emil", "205", "inbound")).id;

  // The ids are expected newest first. The total ignores limit and offset, so a page of two rows
  // can still have a total of 5.
  struct Case {
    const char* direction;
    const char* search;
    int32_t limit;
    int32_t offset;
    std::vector<int64_t> ids;
    int32_t total;
  };
  // Two cases traced: limit 2 with offset 1 skips e and takes d and c. The search "2_" means a 2
  // followed by any one character, which fits 201, 2_2, 203 and 205 but not "ext-SMITH", hence e,
  // c, b, a.
  const Case cases[] = {
      {"", "", 100, 0, {e, d, c, b, a}, 5},
      {"", "", 2, 1, {d, c}, 5},
      {"", "", -1, 3, {b, a}, 5},  // SQLite: a negative limit means no limit
      {"IN", "", 100, 0, {c, a}, 2},
      {"OUT", "", 100, 0, {d, b}, 2},
      {"incoming", "", 100, 0, {}, 0},  // stored directions are not normalised
      {"", "smith", 100, 0, {d, a}, 2},  // case-insensitive, name or number
      {"IN", "smith", 100, 0, {a}, 1},
      {"", "%", 100, 0, {e, d, c, b, a}, 5},  // the search is a LIKE pattern
      {"", "2_", 100, 0, {e, c, b, a}, 4},
      {"", "'; DROP TABLE Cdr; --", 100, 0, {}, 0},
      {"", "555", 100, 0, {}, 0},  // another user's row
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("dir=") + k.direction + " search=" + k.search + " limit=" + std::to_string(k.limit) +
                 " offset=" + std::to_string(k.offset));
    EXPECT_EQ(idsOf(db().loadCDR(k.direction, k.search, k.limit, k.offset)), k.ids);
    EXPECT_EQ(db().countCDR(k.direction, k.search), k.total);
  }
  RawDb raw(dbPath());
  // Five rows of alice and one of carol: the search text containing a DROP statement was matched
  // as text and not executed.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Cdr"), "6");
}

TEST_F(CdrTest, NullColumnsReadAsDefaults) {
  openAs("alice");
  // Written with raw SQL to get real NULLs into the columns. LoginUser has to be set, because
  // loadCDR returns only rows of the current user.
  RawDb(dbPath()).exec(
      "INSERT INTO Cdr (RemotePartyName, RemotePartyNumber, CallID, AnswerStamp, CallStamp, EndStamp, "
      "CallDirection, LoginUser, Duration, isAnswer) VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'alice', "
      "NULL, NULL)");
  const auto rows = db().loadCDR("", "", 10, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RemotePartyName, "");
  EXPECT_EQ(rows[0].CallDirection, "");
  // The one text column whose default is not empty; a duration of zero is spelled out.
  EXPECT_EQ(rows[0].Duration, "00:00:00");
  EXPECT_EQ(rows[0].isAnswer, 0);
}

// Recording a finished call: ring and talk time, stamps, result and the
// caller/callee sides, as emitted and as loaded back later.
TEST_F(CdrTest, CallEndRecordsTimesAndResult) {
  openAs("alice");
  // The two JSON texts differ where the table holds less than the call did. The local number and
  // name have no column, so a loaded row shows the login user in their place. The ring time of an
  // unanswered call is known when it ends, but reads as 0 once loaded, as there is no answer stamp
  // to derive it from.
  struct Case {
    const char* what;
    const char* direction;
    int64_t answerAfter;  // seconds after the start; 0: never answered
    int64_t endAfter;     // the clock at the end, seconds after the start
    const char* localNumber;
    const char* localName;
    const char* answerStamp;
    const char* endStamp;
    const char* duration;
    std::string added;   // the "record" of cdr-record-added, without its id
    std::string loaded;  // the same row in a later page, without its id
  };
  // In the first case the answer at +5 and the end at +65 give 5 seconds of ringing and 60 of
  // talk. The long call talks for 360005 seconds, which is 100 hours and 5 seconds, and the hours
  // are not split into days. In the last case the clock ends 20 seconds before the answer: the
  // talk time is held at 0, yet the call still counts as answered.
  const Case cases[] = {
      {"incoming answered", "IN", 5, 65, "100", "Agent", "2026-03-10 12:00:05", "2026-03-10 12:01:05", "00:01:00",
       R"("callId":"c","callerNumber":"555","callerName":"Rem","calleeNumber":"100","calleeName":"Agent",)"
       R"("direction":"IN","result":"answered","startTime":1773140400000,"endTime":1773140465000,)"
       R"("duration":60,"ringDuration":5})",
       R"("callId":"c","callerNumber":"555","callerName":"Rem","calleeNumber":"alice","calleeName":"alice",)"
       R"("direction":"IN","result":"answered","startTime":1773140400000,"endTime":1773140465000,)"
       R"("duration":60,"ringDuration":5})"},
      {"incoming missed", "IN", 0, 12, "100", "Agent", "", "2026-03-10 12:00:12", "00:00:00",
       R"("callId":"c","callerNumber":"555","callerName":"Rem","calleeNumber":"100","calleeName":"Agent",)"
       R"("direction":"IN","result":"missed","startTime":1773140400000,"endTime":1773140412000,)"
       R"("duration":0,"ringDuration":12})",
       R"("callId":"c","callerNumber":"555","callerName":"Rem","calleeNumber":"alice","calleeName":"alice",)"
       R"("direction":"IN","result":"missed","startTime":1773140400000,"endTime":1773140412000,)"
       R"("duration":0,"ringDuration":0})"},
      {"outgoing unanswered, no local party", "OUT", 0, 20, "", "", "", "2026-03-10 12:00:20", "00:00:00",
       R"("callId":"c","callerNumber":"alice","callerName":"alice","calleeNumber":"555","calleeName":"Rem",)"
       R"("direction":"OUT","result":"no-answer","startTime":1773140400000,"endTime":1773140420000,)"
       R"("duration":0,"ringDuration":20})",
       R"("callId":"c","callerNumber":"alice","callerName":"alice","calleeNumber":"555","calleeName":"Rem",)"
       R"("direction":"OUT","result":"no-answer","startTime":1773140400000,"endTime":1773140420000,)"
       R"("duration":0,"ringDuration":0})"},
      {"outgoing answered, long", "OUT", 3, 3 + 360005, "100", "Agent", "2026-03-10 12:00:03",
       "2026-03-14 16:00:08", "100:00:05",
       R"("callId":"c","callerNumber":"100","callerName":"Agent","calleeNumber":"555","calleeName":"Rem",)"
       R"("direction":"OUT","result":"answered","startTime":1773140400000,"endTime":1773500408000,)"
       R"("duration":360005,"ringDuration":3})",
       R"("callId":"c","callerNumber":"alice","callerName":"alice","calleeNumber":"555","calleeName":"Rem",)"
       R"("direction":"OUT","result":"answered","startTime":1773140400000,"endTime":1773500408000,)"
       R"("duration":360005,"ringDuration":3})"},
      {"clock before the answer", "IN", 30, 10, "100", "Agent", "2026-03-10 12:00:30", "2026-03-10 12:00:10",
       "00:00:00",
       R"("callId":"c","callerNumber":"555","callerName":"Rem","calleeNumber":"100","calleeName":"Agent",)"
       R"("direction":"IN","result":"answered","startTime":1773140400000,"endTime":1773140410000,)"
       R"("duration":0,"ringDuration":30})",
       R"("callId":"c","callerNumber":"555","callerName":"Rem","calleeNumber":"alice","calleeName":"alice",)"
       R"("direction":"IN","result":"answered","startTime":1773140400000,"endTime":1773140410000,)"
       R"("duration":0,"ringDuration":30})"},
  };
  auto& cdr = CdrManager::getInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves only this case's row for the page below. The clearing posts an event of its own,
    // which the next line takes out of the list.
    CdrManager::getInstance().clearCDR();
    events();
    // The end of the call is not an argument of onCallEnded but read from the clock, so this must
    // be set before the call.
    g_now = kT0 + c.endAfter;
    cdr.onCallEnded("c", "555", "Rem", c.direction, kT0, c.answerAfter ? kT0 + c.answerAfter : 0, c.localNumber,
                    c.localName);
    const auto rows = db().loadCDR("", "", 10, 0);
    ASSERT_EQ(rows.size(), 1u);
    const CdrRecord& row = rows[0];
    EXPECT_EQ(row.CallStamp, "2026-03-10 12:00:00");
    EXPECT_EQ(row.AnswerStamp, c.answerStamp);
    EXPECT_EQ(row.EndStamp, c.endStamp);
    EXPECT_EQ(row.Duration, c.duration);
    EXPECT_EQ(row.isAnswer, c.answerAfter ? 1 : 0);
    const std::string id = "\"" + std::to_string(row.id) + "\"";
    // Compares the whole list, so a second event for the same call would fail as well. The id is
    // written as a JSON string, not as a number.
    EXPECT_EQ(events(), (std::vector<std::string>{R"({"EventType":"cdr-record-added","Data":{"record":{"id":)" + id +
                                                  "," + c.added + "}}"}));
    EXPECT_TRUE(logged("INFO", "CdrManager",
                       std::string("CDR: ") + c.direction + " 555 duration=" + c.duration +
                           " answered=" + (c.answerAfter ? "yes" : "no")));

    // Reads the same row back from the table, where the expected text is the loaded form.
    cdr.loadCDR("", "", 10, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{R"({"EventType":"cdr-loaded","Data":{"records":[{"id":)" + id +
                                                  "," + c.loaded + R"(],"count":1,"total":1,"offset":0,"limit":10}})"}));
  }
}

TEST_F(CdrTest, PageEventReportsRequestedLimitAndOffset) {
  openAs("alice");
  g_now = kT0 + 1;
  for (int i = 0; i < 25; ++i) CdrManager::getInstance().onCallEnded("c", "5", "", "IN", kT0, 0, "", "");
  // Drops the 25 events of the recorded calls, so that the page event is the only one left to look
  // at.
  events();
  CdrManager::getInstance().loadCDR("", "", 10, 20);
  const auto page = events();
  ASSERT_EQ(page.size(), 1u);
  // Each record carries one "callId", so counting the key counts the records. Of 25 rows, offset
  // 20 leaves 5, while the limit is still reported as the 10 asked for.
  EXPECT_EQ(countOf(page[0], "\"callId\""), 5u);
  EXPECT_NE(page[0].find(R"(],"count":5,"total":25,"offset":20,"limit":10}})"), std::string::npos) << page[0];
}

TEST_F(CdrTest, CallRecordObjectNormalisesDirection) {
  struct Case {
    const char* stored;
    int32_t isAnswer;
    const char* direction;
    const char* result;
    bool incoming;
  };
  // The lower-case forms in, incoming and inbound become "IN", but "Inbound" is kept as it stands
  // and not taken as incoming: its unanswered call is "no-answer" instead of "missed", and the
  // remote party becomes the callee. An isAnswer of 7 shows that a value other than 1 also counts
  // as answered.
  const Case cases[] = {
      {"IN", 0, "IN", "missed", true},         {"in", 0, "IN", "missed", true},
      {"incoming", 0, "IN", "missed", true},   {"inbound", 0, "IN", "missed", true},
      {"Inbound", 0, "Inbound", "no-answer", false}, {"OUT", 0, "OUT", "no-answer", false},
      {"out", 0, "OUT", "no-answer", false},   {"outgoing", 0, "OUT", "no-answer", false},
      {"outbound", 1, "OUT", "answered", false}, {"", 0, "", "no-answer", false},
      {"IN", 7, "IN", "answered", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    CdrRecord r;
    r.id = -12;
    r.CallDirection = c.stored;
    r.isAnswer = c.isAnswer;
    r.RemotePartyNumber = "R";
    r.LoginUser = "me";
    // The record has no local number or name, so the login user fills both on the local side. The
    // remote name stays empty and is not replaced by the number.
    const std::string sides = c.incoming ? R"("callerNumber":"R","callerName":"","calleeNumber":"me","calleeName":"me")"
                                         : R"("callerNumber":"me","callerName":"me","calleeNumber":"R","calleeName":"")";
    EXPECT_EQ(CdrManager::cdrToJson(r), R"({"id":"-12","callId":"",)" + sides + R"(,"direction":")" + c.direction +
                                            R"(","result":")" + c.result +
                                            R"(","startTime":0,"endTime":0,"duration":0,"ringDuration":0})");
  }
}

TEST(CdrTimeHelpers, FormatAndParse) {
  // This test runs without the fixture and sets the zone itself, before any stamp is formatted or
  // parsed; the expected texts are local times.
  useFixedTimeZone();
  struct DurationCase {
    int64_t seconds;
    const char* text;
  };
  // A negative length is shown as zero. 3662 seconds are 1 hour, 1 minute and 2 seconds, and from
  // 100 hours on the hour field grows to three digits.
  const DurationCase durations[] = {{-5, "00:00:00"}, {0, "00:00:00"}, {59, "00:00:59"}, {3662, "01:01:02"},
                                    {360000, "100:00:00"}};
  for (const auto& c : durations) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(CdrManager::formatDuration(c.seconds), c.text);
  }
  struct ParseCase {
    const char* text;
    int64_t seconds;
  };
  // Two fields are read as hours and minutes, so "1:02" is 3600 + 120 = 3720. A lone number gives
  // 0, and text after the seconds is ignored: "01:01:02x" is 3600 + 60 + 2.
  const ParseCase parses[] = {{"", 0},    {"5", 0},           {"abc", 0},           {"1:02", 3720},
                              {"00:01:00", 60}, {"100:00:05", 360005}, {"01:01:02x", 3662}};
  for (const auto& c : parses) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CdrManager::parseDuration(c.text), c.seconds);
  }

  EXPECT_EQ(CdrManager::formatStamp(0), "");
  EXPECT_EQ(CdrManager::formatStamp(-1), "");
  EXPECT_EQ(CdrManager::parseStamp(""), 0);
  EXPECT_EQ(CdrManager::parseStamp("10/03/2026 12:00"), 0);
  struct StampCase {
    int64_t epoch;
    const char* text;
  };
  // The last two instants lie one second apart, but their local texts jump from 01:59:59 to
  // 03:00:00, as the hour between does not exist on that day. The zone offset must therefore be
  // found for each stamp and cannot be a constant.
  const StampCase stamps[] = {
      {kT0, "2026-03-10 12:00:00"},          // winter time
      {1782900000, "2026-07-01 12:00:00"},   // summer time
      {1774746000, "2026-03-29 03:00:00"},   // first second after the spring change
      {1774745999, "2026-03-29 01:59:59"},   // last second before it
  };
  for (const auto& c : stamps) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CdrManager::formatStamp(c.epoch), c.text);
    // The units differ: formatStamp takes seconds, parseStamp returns milliseconds.
    EXPECT_EQ(CdrManager::parseStamp(c.text), c.epoch * 1000);
  }
}

// Calls end on several SIP stack threads while the JavaScript thread pages
// the history; the store lock keeps every insert and the retention whole.
TEST_F(CdrTest, CallsEndingOnSeveralThreadsAreAllRecorded) {
  openAs("alice");
  // Set before the threads start, so every call ends at the same time, 29 seconds after its
  // answer.
  g_now = kT0 + 30;
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run. It also keeps the remote numbers apart: call 5 of thread 2 gets 205.
    threads.emplace_back([t] {
      for (int i = 0; i < kCallsEach; ++i)
        CdrManager::getInstance().onCallEnded("c", std::to_string(t * 100 + i), "", "OUT", kT0, kT0 + 1, "", "");
    });
  }
  for (int i = 0; i < 20; ++i) EXPECT_LE(db().loadCDR("", "", 100, 0).size(), 100u);
  // All threads must have finished before the events are collected, or late records would be
  // missing from the count.
  for (auto& t : threads) t.join();
  const auto all = events();
  EXPECT_EQ(static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                              [](const std::string& e) {
                                                return e.find("cdr-record-added") != std::string::npos;
                                              })),
            static_cast<size_t>(kThreads * kCallsEach));
  EXPECT_EQ(db().countCDR("", ""), 100);
  // Of 120 calls 100 rows remain, so 20 were deleted, and each deletion must have been logged as
  // exactly one row. Two inserts slipping in before one cleanup would log "2 old" instead and fail
  // here.
  EXPECT_EQ(countLogLines("INFO", "DatabaseManager", "Cleaned up 1 old CDR records"),
            static_cast<size_t>(kThreads * kCallsEach - 100));
}

}  // namespace
}  // namespace store::test
