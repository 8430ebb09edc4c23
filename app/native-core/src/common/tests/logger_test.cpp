// Logger against a temporary folder with an injected clock (UTC).
#include "common/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using common::Logger;

namespace {

// The clock hook is a plain function pointer and cannot carry state, so the fake time lives in a
// global. It is atomic because fakeNow() runs on whichever thread logs.
std::atomic<long long> gNowMs{0};

std::chrono::system_clock::time_point fakeNow() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(gNowMs.load()));
}

// Takes calendar values as people write them and shifts them to what std::tm wants: year 2026
// becomes 126, March becomes 2. timegm() reads the fields as UTC, which matches the zone set in
// SetUp(); the milliseconds are added after the seconds are scaled.
void setTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  gNowMs = static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

// A missing file reads as an empty string. A check that some text is absent therefore also passes
// when the file was never made, so the tests pair it with a check for text that must be there.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  // With the error code, a missing folder gives an empty set instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// 10 MiB, far above what a test here writes, so rotation happens only where a test lowers the
// limit.
constexpr long long kDefaultMaxSize = 10LL * 1024 * 1024;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local time must equal UTC, or the folder names and time stamps expected below would shift
    // with the machine's zone. tzset() makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = fs::temp_directory_path() /
           ("orvelo-logger-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Logger& log = Logger::getInstance();
    // The logger is one object for the whole process, so streams and write counters from the
    // previous test must go before the new folder is set. Level and rotation are set again for the
    // same reason.
    log.resetStreamsForTest();
    log.setClockForTest(&fakeNow);
    log.setLogDir(dir_.string());
    log.setMinLevel(common::kLogDebug);
    log.setRotation(kDefaultMaxSize, 5, 100);
    setTime(2026, 3, 4, 5, 6, 7, 89);
  }
  void TearDown() override {
    Logger::getInstance().resetStreamsForTest();
    // Puts the wall clock back, so later tests in the same process do not run on the frozen time.
    Logger::getInstance().setClockForTest(nullptr);
    fs::remove_all(dir_);
  }
  fs::path day(const std::string& d = "2026-03-04") const { return dir_ / d; }

  fs::path dir_;
};

TEST_F(LoggerTest, LineLayoutAndLevelNames) {
  struct Case {
    int level;
    const char* name;
  };
  // Level 7 lies outside the enum and still gets a line, with question marks in the same five
  // columns.
  const Case cases[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO "}, {3, "WARN "},
                        {4, "ERROR"}, {5, "FATAL"}, {7, "?????"}};
  Logger::getInstance().setMinLevel(common::kLogTrace);
  std::string expected;
  // The logger prints the kernel's thread id; the test logs from this thread, so its own id is the
  // one to expect.
  const std::string tid = std::to_string(::gettid());
  for (const Case& c : cases) {
    Logger::getInstance().log(c.level, "NativeBridge", std::string("line ") + c.name);
    expected += std::string("2026-03-04 05:06:07,089 [") + tid + "] " + c.name + " NativeBridge - line " + c.name + "\n";
  }
  // One call, one line: a line break inside the message is escaped; lines end in LF.
  Logger::getInstance().info("NativeBridge", "two\nlines");
  expected += "2026-03-04 05:06:07,089 [" + tid + "] INFO  NativeBridge - two\\nlines\n";
  // Comparing the whole file also proves the order of the lines and that nothing else was written.
  EXPECT_EQ(readFile(day() / "native-bridge.log"), expected);
}

TEST_F(LoggerTest, LevelFilter) {
  Logger& log = Logger::getInstance();
  log.log(common::kLogTrace, "X", "trace at default level");
  log.debug("X", "debug");
  // The threshold is inclusive: with FATAL as the minimum, level 4 is dropped and level 5 is
  // written.
  log.setMinLevel(common::kLogFatal);
  log.error("X", "error below fatal");
  log.log(common::kLogFatal, "X", "fatal");
  log.setMinLevel(common::kLogTrace);
  log.log(common::kLogTrace, "X", "trace");
  const std::string text = readFile(day() / "app.log");
  EXPECT_EQ(text.find("trace at default level"), std::string::npos);
  EXPECT_EQ(text.find("error below fatal"), std::string::npos);
  EXPECT_NE(text.find("DEBUG X - debug"), std::string::npos);
  EXPECT_NE(text.find("FATAL X - fatal"), std::string::npos);
  EXPECT_NE(text.find("TRACE X - trace"), std::string::npos);
}

TEST_F(LoggerTest, ComponentTable) {
  struct Case {
    const char* component;
    const char* file;
  };
  // Names match exactly: a different case or a trailing blank sends "SipManager" to app.log, as
  // does a name outside the table or an empty one.
  const Case cases[] = {
      {"SIPLog", "sip.log"},          {"SipManager", "sip.log"},       {"SipAccount", "sip.log"},
      {"ActiveCall", "sip.log"},      {"CallManager", "sip.log"},      {"sipmanager", "app.log"},
      {"SipManager ", "app.log"},     {"WebSocket", "websocket.log"},  {"WsBridge", "websocket.log"},
      {"NativeBridge", "native-bridge.log"}, {"Addon", "native-bridge.log"},
      {"EventSystem", "native-bridge.log"},  {"VideoSink", "app.log"}, {"DatabaseManager", "app.log"},
      {"CEF", "app.log"},             {"", "app.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    EXPECT_EQ(Logger::logFileForComponent(c.component), c.file);
    const std::string marker = std::string("from [") + c.component + "]";
    Logger::getInstance().info(c.component, marker);
    EXPECT_NE(readFile(day() / c.file).find(std::string(c.component) + " - " + marker), std::string::npos);
  }
  // Sixteen components end up in four files; an extra name here would mean a file of its own for
  // some component.
  EXPECT_EQ(filesIn(day()), (std::set<std::string>{"sip.log", "app.log", "websocket.log", "native-bridge.log"}));
}

TEST_F(LoggerTest, OffWithoutFolderAndWithEmptyFolder) {
  Logger& log = Logger::getInstance();
  log.setLogDir("");
  EXPECT_FALSE(log.enabled());
  log.error("NativeBridge", "must not be written");
  // Not even the day folder may appear while logging is off.
  EXPECT_TRUE(filesIn(dir_).empty());
  log.setLogDir(dir_.string());
  EXPECT_TRUE(log.enabled());
  log.error("NativeBridge", "written");
  EXPECT_NE(readFile(day() / "native-bridge.log").find("written"), std::string::npos);
}

TEST_F(LoggerTest, NestedMissingFoldersAreCreated) {
  const fs::path nested = dir_ / "a" / "b" / "c";
  // None of the three levels exists, and the slash at the end must not change the path.
  Logger::getInstance().setLogDir(nested.string() + "/");
  Logger::getInstance().info("App", "deep");
  EXPECT_NE(readFile(nested / "2026-03-04" / "app.log").find("App - deep"), std::string::npos);
}

TEST_F(LoggerTest, MidnightStartsTheNewDayFolder) {
  setTime(2026, 3, 4, 23, 59, 59, 999);
  Logger::getInstance().info("App", "before");
  // Only 6 ms pass, but the date changes, so the stream cached for the old day must not be used
  // again.
  setTime(2026, 3, 5, 0, 0, 0, 5);
  Logger::getInstance().info("App", "after");
  const std::string before = readFile(day("2026-03-04") / "app.log");
  const std::string after = readFile(day("2026-03-05") / "app.log");
  EXPECT_NE(before.find("2026-03-04 23:59:59,999 ["), std::string::npos);
  EXPECT_EQ(before.find("after"), std::string::npos);
  // rfind() from position 0 tests for a prefix: the new file has to begin with this entry.
  EXPECT_EQ(after.rfind("2026-03-05 00:00:00,005 [", 0), 0u);
  EXPECT_NE(after.find("App - after"), std::string::npos);
}

TEST_F(LoggerTest, DayFolderIsMadeOnceAndAgainWhenRemovedOrTheDayChanges) {
  Logger& log = Logger::getInstance();
  // Other tests made folders too, so the checks use the difference from this starting value.
  const long long made = log.foldersMadeForTest();
  // The lines alternate between sip.log and app.log; two files in one folder still count as one
  // folder made.
  for (int i = 0; i < 5; ++i) log.info(i % 2 ? "App" : "SipManager", "line " + std::to_string(i));
  EXPECT_EQ(log.foldersMadeForTest() - made, 1);

  // Removed while files are open in it: made again, and the lines land in it.
  fs::remove_all(day());
  log.info("App", "after removal");
  log.info("SipManager", "sip after removal");
  EXPECT_EQ(log.foldersMadeForTest() - made, 2);
  EXPECT_NE(readFile(day() / "app.log").find("App - after removal"), std::string::npos);
  EXPECT_NE(readFile(day() / "sip.log").find("SipManager - sip after removal"), std::string::npos);

  // A new date adds one folder, and the second line of that day adds none: 1 + 1 + 1 = 3.
  setTime(2026, 3, 5, 0, 0, 0, 0);
  log.info("App", "next day");
  log.info("App", "next day again");
  EXPECT_EQ(log.foldersMadeForTest() - made, 3);
  EXPECT_NE(readFile(day("2026-03-05") / "app.log").find("App - next day again"), std::string::npos);
}

TEST_F(LoggerTest, RotatesAtExactlyTheMaximumSize) {
  struct Case {
    const char* name;
    long long extra;  // maximum = size of the live file + extra
    bool rotates;
  };
  const Case cases[] = {{"size equals maximum", 0, true}, {"one byte below maximum", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same day and archive name, so the files of the first must be gone, and
    // the streams closed, before the second starts.
    fs::remove_all(day());
    Logger& log = Logger::getInstance();
    log.resetStreamsForTest();
    log.setRotation(kDefaultMaxSize, 5, 1);
    setTime(2026, 3, 4, 14, 25, 1, 0);
    log.info("SipManager", "first");
    const auto size = static_cast<long long>(fs::file_size(day() / "sip.log"));
    // The limit is taken from the file as it stands after one line. With S bytes on disk, a limit
    // of S rotates before "second" is written, and a limit of S + 1 does not.
    log.setRotation(size + c.extra, 5, 1);
    log.info("SipManager", "second");
    const bool archived = fs::exists(day() / "sip_142501.log.bak");
    EXPECT_EQ(archived, c.rotates);
    const std::string live = readFile(day() / "sip.log");
    if (c.rotates) {
      EXPECT_NE(readFile(day() / "sip_142501.log.bak").find("first"), std::string::npos);
      EXPECT_EQ(live.find("first"), std::string::npos);
    } else {
      EXPECT_NE(live.find("first"), std::string::npos);
    }
    EXPECT_NE(live.find("second"), std::string::npos);
  }
}

TEST_F(LoggerTest, SizeIsCheckedBeforeEveryIntervalPlusFirstWrite) {
  Logger& log = Logger::getInstance();
  // Any size reaches a limit of 0, so the archives show exactly when checks happen.
  log.setRotation(0, 10, 3);  // every check rotates
  for (int i = 1; i <= 8; ++i) {
    setTime(2026, 3, 4, 10, 0, i, 0);
    log.info("App", "line " + std::to_string(i));
  }
  // Checks come before the 4th and the 7th write.
  EXPECT_EQ(filesIn(day()), (std::set<std::string>{"app.log", "app_100004.log.bak", "app_100007.log.bak"}));
  const std::string first = readFile(day() / "app_100004.log.bak");
  EXPECT_NE(first.find("line 3"), std::string::npos);
  EXPECT_EQ(first.find("line 4"), std::string::npos);
  EXPECT_NE(readFile(day() / "app.log").find("line 8"), std::string::npos);
}

TEST_F(LoggerTest, SameSecondRotationKeepsEveryLine) {
  Logger& log = Logger::getInstance();
  log.setRotation(0, 10, 1);
  setTime(2026, 3, 4, 14, 25, 1, 0);
  for (int i = 1; i <= 4; ++i) log.info("SIPLog", "line " + std::to_string(i));
  EXPECT_EQ(filesIn(day()),
            (std::set<std::string>{"sip.log", "sip_142501.log.bak", "sip_142501-01.log.bak", "sip_142501-02.log.bak"}));
  EXPECT_NE(readFile(day() / "sip_142501.log.bak").find("line 1"), std::string::npos);
  EXPECT_NE(readFile(day() / "sip_142501-01.log.bak").find("line 2"), std::string::npos);
  EXPECT_NE(readFile(day() / "sip_142501-02.log.bak").find("line 3"), std::string::npos);
  EXPECT_NE(readFile(day() / "sip.log").find("line 4"), std::string::npos);
}

TEST_F(LoggerTest, PruningKeepsTheNewestArchivesOfTheBase) {
  struct Case {
    int maxArchives;
    std::set<std::string> archivesLeft;
  };
  const std::set<std::string> all = {"app_090002.log.bak", "app_090003.log.bak", "app_090004.log.bak",
                                     "app_090005.log.bak", "app_090006.log.bak", "app_090007.log.bak"};
  std::set<std::string> newestFive = all;
  newestFive.erase("app_090002.log.bak");
  // Seven writes give six archives, stamped 090002 to 090007. A limit of 5 removes the oldest, 0
  // leaves none, and a negative limit turns pruning off.
  const Case cases[] = {{5, newestFive}, {0, {}}, {-1, all}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxArchives);
    fs::remove_all(day());
    fs::create_directories(day());
    // Two files that pruning for "app" must leave alone: an archive of another base, and a file
    // that shares the prefix but not the archive form.
    std::ofstream(day() / "sip_000000.log.bak") << "other base";
    std::ofstream(day() / "app_notes.txt") << "not an archive";
    Logger& log = Logger::getInstance();
    log.resetStreamsForTest();
    log.setRotation(0, c.maxArchives, 1);
    for (int i = 1; i <= 7; ++i) {
      // Each write gets its own second, so the archive names need no suffix and show their age.
      setTime(2026, 3, 4, 9, 0, i, 0);
      log.info("App", "line " + std::to_string(i));
    }
    std::set<std::string> expected = c.archivesLeft;
    expected.insert({"app.log", "sip_000000.log.bak", "app_notes.txt"});
    EXPECT_EQ(filesIn(day()), expected);
  }
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logger::getInstance().info("App", "t" + std::to_string(t) + " i" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(readFile(day() / "app.log"));
  // The whole line must match, so a piece of another thread's text anywhere in it fails. The time
  // is fixed, which lets it stand literally in the pattern.
  const std::regex line(R"(2026-03-04 05:06:07,089 \[\d+\] INFO  App - t\d i\d+)");
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++count;
  }
  // The pattern alone would miss lost lines; 4 threads with 200 lines each must leave 800. The
  // order among threads is not checked.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, SipStackLogMapping) {
  struct Case {
    int stackLevel;
    const char* message;
    const char* expected;  // nullptr: nothing written
  };
  const Case cases[] = {
      {0, "zero", "ERROR SIPLog - zero\n"},
      {1, "one\r\n", "ERROR SIPLog - one\n"},
      {2, "two\r\n\r\n", "INFO  SIPLog - two\n"},
      {3, "three\n", "INFO  SIPLog - three\n"},
      {4, "four", "DEBUG SIPLog - four\n"},
      {6, "six\r", "DEBUG SIPLog - six\n"},
      {2, "\r\n\r\n", nullptr},
      {2, "", nullptr},
  };
  Logger::getInstance().setMinLevel(common::kLogTrace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stackLevel);
    // Each case starts without a file, so both the absence check and the count of one line speak
    // for this entry alone.
    fs::remove_all(day());
    Logger::getInstance().resetStreamsForTest();
    common::writeSipStackLog(c.stackLevel, c.message);
    if (!c.expected) {
      // An entry made up only of line breaks, or empty, must not even create the file.
      EXPECT_FALSE(fs::exists(day() / "sip.log"));
      continue;
    }
    const std::string text = readFile(day() / "sip.log");
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr() would throw.
    ASSERT_GE(text.size(), std::string(c.expected).size());
    // Only the end of the line is compared, because the time stamp and thread id come before it.
    EXPECT_EQ(text.substr(text.size() - std::string(c.expected).size()), c.expected);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }
}

}  // namespace
