/*
 * Checks the text of a log line and the file that HostLog writes. The format tests call
 * formatLogLine with a fixed time and process id; the file tests go through Log and the one
 * HostLog instance of the process, which has to be opened before an entry is kept and closed
 * before the file is read back.
 */
#include <unistd.h>

#include <regex>
#include <thread>

#include "host_log.h"
#include "test_support.h"

namespace host::test {
namespace {

// The small values show the zero padding: hour 8 becomes 08 and millisecond 7 becomes 007.
const LogTime kTime{2026, 1, 31, 8, 5, 9, 7};

TEST(HostLogFormat, LevelsArePaddedToFiveCharacters) {
  struct Case {
    LogLevel level;
    const char* line;
  } cases[] = {
      {LogLevel::Info, "2026-01-31 08:05:09,007 [4312] INFO  SessionWindow - Always-on-top=true\n"},
      {LogLevel::Warn, "2026-01-31 08:05:09,007 [4312] WARN  SessionWindow - Always-on-top=true\n"},
      {LogLevel::Error, "2026-01-31 08:05:09,007 [4312] ERROR SessionWindow - Always-on-top=true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(logLevelText(c.level));
    EXPECT_EQ(formatLogLine(kTime, 4312, c.level, "SessionWindow", "Always-on-top=true"), c.line);
  }
}

TEST(HostLogFormat, MessageIsTakenLiterallyAndCut) {
  EXPECT_EQ(formatLogLine(kTime, 1, LogLevel::Info, "Main", "50% %s %d %n"),
            "2026-01-31 08:05:09,007 [1] INFO  Main - 50% %s %d %n\n");
  EXPECT_EQ(formatLogLine(kTime, 1, LogLevel::Info, "Main", "a\nb"), "2026-01-31 08:05:09,007 [1] INFO  Main - a\nb\n");

  // The prefix takes 41 characters, so 8150 of the 10000 x's fit into the 8191 that are kept.
  std::string line = formatLogLine(kTime, 1, LogLevel::Info, "Main", std::string(10000, 'x'));
  EXPECT_EQ(line.size(), 8191u);
  EXPECT_EQ(line.back(), 'x') << "the line end is lost with the cut";
  // The longest line that still keeps its line end.
  std::string prefix = "2026-01-31 08:05:09,007 [1] INFO  Main - ";
  // 41 characters of prefix, 8149 of message and the line end make exactly 8191.
  line = formatLogLine(kTime, 1, LogLevel::Info, "Main", std::string(8190 - prefix.size(), 'y'));
  EXPECT_EQ(line.size(), 8191u);
  EXPECT_EQ(line.back(), '\n');
}

TEST(HostLogFile, WritesOnlyWhileOpenAndAppends) {
  TempDir dir;
  std::string path = dir / "cef.log";
  auto& log = HostLog::instance();
  // The instance outlives each test, so it is closed first in case it was left open.
  log.close();
  Log(LogLevel::Info, "Main", "before open");
  EXPECT_FALSE(fileExists(path));

  ASSERT_TRUE(log.open(path));
  Log(LogLevel::Info, "Main", std::string(10000, 'x'));
  Log(LogLevel::Warn, "AppBrowser", "second");
  log.close();
  Log(LogLevel::Info, "Main", "after close");
  ASSERT_TRUE(log.open(path));  // a second start on the same day appends
  Log(LogLevel::Error, "Main", "third");
  log.close();

  std::string text = readFile(path);
  std::string pid = std::to_string(::getpid());
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[)" + pid + R"(\] )";
  // Stops the test here if the file is too short, since substr(8191) throws when the start lies
  // past the end.
  ASSERT_GT(text.size(), 8191u);
  EXPECT_TRUE(std::regex_match(text.substr(0, 8191), std::regex("^" + stamp + "INFO  Main - x+$")));
  // The cut line lost its line end: the next entry continues on the same line.
  EXPECT_TRUE(std::regex_match(text.substr(8191),
                               std::regex("^" + stamp + "WARN  AppBrowser - second\n" + stamp + "ERROR Main - third\n$")))
      << text.substr(8191);
  EXPECT_EQ(text.find("before open"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
}

TEST(HostLogFile, ThreadsWriteWholeLines) {
  TempDir dir;
  std::string path = dir / "cef.log";
  ASSERT_TRUE(HostLog::instance().open(path));
  auto writer = [](char c) {
    for (int i = 0; i < 200; ++i) Log(LogLevel::Info, "T", std::string(500, c));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  // Both writers must be done before the close, because entries logged after it are dropped.
  a.join();
  b.join();
  HostLog::instance().close();
  std::istringstream in(readFile(path));
  std::string line;
  int lines = 0;
  static const std::regex whole(R"(^.* INFO  T - (a{500}|b{500})$)");
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
  }
  // Two entries run together on one line could still match the pattern through its leading .*, so
  // the count of 2 x 200 lines is needed as well.
  EXPECT_EQ(lines, 400);
}

}  // namespace
}  // namespace host::test
