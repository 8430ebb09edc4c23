// Text from outside (user names, SIP messages from the network) must not be
// able to add lines of its own to a log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"

namespace fs = std::filesystem;
using common::Logger;

namespace {

// Gives each test a folder named by process id and test name, and closes the logger's cached
// streams before that folder is removed, since the logger outlives the tests.
class LoggerEscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvelo-logesc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Logger& log = Logger::getInstance();
    log.resetStreamsForTest();
    log.setLogDir(dir_.string());
    log.setMinLevel(common::kLogDebug);
  }
  void TearDown() override {
    Logger::getInstance().resetStreamsForTest();
    fs::remove_all(dir_);
  }
  // The file's lines (day folders in order), without their final LF.
  std::vector<std::string> lines(const std::string& file) const {
    std::vector<fs::path> days;
    for (const auto& e : fs::directory_iterator(dir_)) days.push_back(e.path());
    // Directory iteration has no fixed order; the dated folder names sort by day, which puts the
    // lines back in time order.
    std::sort(days.begin(), days.end());
    std::vector<std::string> out;
    for (const auto& d : days) {
      std::ifstream in(d / file, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) out.push_back(line);
    }
    return out;
  }
  // The message part of a log line ("... COMPONENT - message").
  static std::string messageOf(const std::string& line, const std::string& component) {
    const std::string marker = " " + component + " - ";
    // The first match counts: a forged " SipManager - " later in the line stays part of the
    // message. A line without the marker comes back with a note, so the comparison fails and shows
    // it.
    const size_t p = line.find(marker);
    return p == std::string::npos ? std::string("<no " + component + ">: " + line) : line.substr(p + marker.size());
  }
  fs::path dir_;
};

// Level names fill five columns, hence the blank after INFO and WARN inside the group.
const std::regex kLineStart(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[\d+\] (TRACE|DEBUG|INFO |WARN |ERROR|FATAL) )");

TEST_F(LoggerEscapeTest, ControlCharactersInAMessageAreEscapedAndEachCallWritesOneLine) {
  struct Case {
    std::string message;
    std::string written;
  };
  // Looks like a complete log line, so it would pass for a real entry if a break in front of it
  // reached the file.
  const std::string forged = "2026-01-01 00:00:00,000 [1] INFO  SipManager - Registration state: Registered";
  // log() escapes breaks at the end too, unlike logMultiline(), which drops them. The length 8
  // keeps the NUL inside the string.
  const std::vector<Case> cases = {
      {"1001\r\n" + forged, "1001\\r\\n" + forged},
      {"1001\n" + forged, "1001\\n" + forged},
      {"over\rwrite", "over\\rwrite"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred\x1b[0m \x7f \x01", "\\x1B[31mred\\x1B[0m \\x7F \\x01"},
      {"trailing\r\n", "trailing\\r\\n"},
      {"Ägent \"quoted\" back\\slash", "Ägent \"quoted\" back\\slash"},  // printable text stays as it is
  };
  for (const Case& c : cases) Logger::getInstance().info("SipManager", c.message);
  // The component is caller text too.
  Logger::getInstance().info("SipManager\nSipManager", "component");
  // The component picks the file by its raw text. With the line break inside, it is not
  // "SipManager" any more, so this entry goes to app.log instead of sip.log.
  const auto got = lines("app.log");
  const auto sip = lines("sip.log");
  // One line per call is the point of the test: a single unescaped LF would raise this count.
  ASSERT_EQ(sip.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::regex_search(sip[i], kLineStart)) << sip[i];
    EXPECT_EQ(messageOf(sip[i], "SipManager"), cases[i].written);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(messageOf(got[0], "SipManager\\nSipManager"), "component");
}

TEST_F(LoggerEscapeTest, MultilineTextKeepsItsLinesIndentedUnderOneLogLine) {
  // Mixes the three kinds of break: CRLF and a bare LF each end a line, while a lone CR does not
  // and is shown as \r. The forged entry stands at the start of a line, where only the tab in
  // front of it marks it as a continuation.
  const std::string response =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
      "X-Forged: x\r\n2026-01-01 00:00:00,000 [1] INFO  SipManager - Registration state: Registered\r\n"
      "Subject: bare\nLF and lone\rCR and \x1b escape\r\n"
      "\r\n";
  Logger::getInstance().logMultiline(common::kLogInfo, "SipAccount", "[RAW-SIP] Registration response:\n" + response);
  Logger::getInstance().info("SipAccount", "after");
  const auto got = lines("sip.log");
  const std::vector<std::string> continuation = {
      "\tSIP/2.0 200 OK",
      "\tVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1",
      "\tX-Forged: x",
      "\t2026-01-01 00:00:00,000 [1] INFO  SipManager - Registration state: Registered",
      "\tSubject: bare",
      "\tLF and lone\\rCR and \\x1B escape",
  };
  // One head line, six continuation lines and the "after" entry make 8; a kept blank line at the
  // end would make more.
  ASSERT_EQ(got.size(), continuation.size() + 2) << ::testing::PrintToString(got);
  EXPECT_TRUE(std::regex_search(got[0], kLineStart));
  EXPECT_EQ(messageOf(got[0], "SipAccount"), "[RAW-SIP] Registration response:");
  for (size_t i = 0; i < continuation.size(); ++i) EXPECT_EQ(got[i + 1], continuation[i]);
  // The trailing blank lines are dropped; the next call starts a line of its own.
  EXPECT_EQ(messageOf(got.back(), "SipAccount"), "after");
  EXPECT_TRUE(std::regex_search(got.back(), kLineStart));
}

TEST_F(LoggerEscapeTest, SipStackEntriesLoseTheirTrailingBreaksAndEscapeInnerOnes) {
  // The four trailing bytes are stripped first; the CRLF in the middle then goes through the
  // one-line path and is escaped, so a stack entry never spans lines.
  common::writeSipStackLog(3, "first\r\nsecond\r\n\r\n");
  const auto got = lines("sip.log");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(messageOf(got[0], "SIPLog"), "first\\r\\nsecond");
}

}  // namespace
