// Log lines carry text from the network (numbers, names, whole SIP
// messages): however large that text, a line stays bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/logger.h"

namespace fs = std::filesystem;
using common::Logger;

namespace {

// Runs the process-wide logger against a folder of its own, named by process id so that parallel
// runs do not meet. Streams are closed before the folder is deleted, at both ends of a test.
class LoggerBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvelo-logbound-" + std::to_string(::getpid()));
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
  // The message parts of the file's lines (continuation lines whole).
  std::vector<std::string> messages(const std::string& file, const std::string& component) const {
    std::vector<std::string> out;
    // The wall clock is in use here, so the name of the day folder is not known in advance and
    // whatever folder exists is read.
    for (const auto& day : fs::directory_iterator(dir_)) {
      std::ifstream in(day.path() / file, std::ios::binary);
      std::string line;
      const std::string marker = " " + component + " - ";
      while (std::getline(in, line)) {
        const size_t p = line.find(marker);
        out.push_back(p == std::string::npos ? line : line.substr(p + marker.size()));
      }
    }
    return out;
  }
  fs::path dir_;
};

TEST_F(LoggerBoundTest, LongMessagesAreCutWithTheirLengthNoted) {
  const size_t max = Logger::kMaxMessageBytes;
  Logger& log = Logger::getInstance();
  // 2-byte letters put the boundary inside a character: it is not split.
  std::string accented = std::string(max - 1, 'a');
  // The text is 16383 + 20 bytes. A cut at 16384 would split the first letter, so it moves back to
  // 16383 and all 20 bytes count as cut.
  for (int i = 0; i < 10; ++i) accented += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"at the bound", std::string(max, 'x'), std::string(max, 'x')},
      {"one byte more", std::string(max + 1, 'x'), std::string(max, 'x') + " [... 1 bytes cut]"},
      {"20 MiB", std::string(20u << 20, 'y'),
       std::string(max, 'y') + " [... " + std::to_string((20u << 20) - max) + " bytes cut]"},
      {"a character across the bound", accented, std::string(max - 1, 'a') + " [... 20 bytes cut]"},
  };
  for (const Case& c : cases) log.info("BuddyManager", c.message);
  // A SIP message keeps its line breaks up to the bound.
  log.logMultiline(common::kLogInfo, "BuddyManager", "NOTIFY sip:1001@x SIP/2.0\r\nX: " + std::string(2 * max, 'z'));

  const std::vector<std::string> lines = messages("app.log", "BuddyManager");
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A plain comparison with a short excerpt keeps a failure from printing up to 20 MiB of text.
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(lines[i] == cases[i].written) << lines[i].size() << " bytes: " << lines[i].substr(0, 60) << "...";
  }
  EXPECT_EQ(lines[4], "NOTIFY sip:1001@x SIP/2.0");
  // The first line takes 27 bytes with its CRLF and "X: " takes 3, so the text has 32768 + 30 =
  // 32798 bytes and 16414 are cut. The bound applies to the incoming text: the added tab is not
  // counted, while the CRLF is, though the file shows a plain LF.
  const std::string cut = " [... " + std::to_string(2 * max + 3 + 27 - max) + " bytes cut]";
  EXPECT_TRUE(lines[5] == "\tX: " + std::string(max - 27 - 3, 'z') + cut) << lines[5].substr(0, 60);
}

}  // namespace
