// The presence reader's XML library is opened at the first document: a
// library that cannot be opened, or lacks what the reader calls, refuses
// every document with a log line instead of failing the process.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/pidf.h"
#include "sipstack/endpoint.h"

namespace sipstack {
namespace {

class Lines : public LogWriter {
 public:
  explicit Lines(std::vector<std::string>* out, std::mutex* mu) : out_(out), mu_(mu) {}
  void write(const LogEntry& e) override {
    std::lock_guard<std::mutex> lock(*mu_);
    out_->push_back(e.msg);
  }

 private:
  std::vector<std::string>* out_;
  std::mutex* mu_;
};

const std::string kOpen =
    "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:2001@x\">"
    "<tuple id=\"a\"><status><basic>open</basic></status><note>Talk 1234</note></tuple></presence>";

size_t countWith(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(PidfReader, WithoutItsLibraryEveryDocumentIsRefusedWithALogLine) {
  std::vector<std::string> lines;
  std::mutex mu;
  Endpoint ep;
  ep.libCreate();
  EpConfig cfg;
  cfg.logConfig.consoleLevel = 0;
  cfg.logConfig.writer = new Lines(&lines, &mu);
  ep.libInit(cfg);

  struct Case {
    const char* name;
    const char* library;
    const char* why;  // the library's own line
  };
  const Case cases[] = {
      {"no such library", "libsipstack-no-such-xml.so.2", "cannot load libsipstack-no-such-xml.so.2"},
      {"a library without the reader's functions", "libm.so.6", "libm.so.6 has no xmlInitParser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::PidfReader reader(c.library);
    for (int attempt = 0; attempt < 2; ++attempt) {
      core::PidfDocument d;
      d.note = "untouched";
      EXPECT_FALSE(reader.parse(kOpen, d));
      EXPECT_EQ(d.note, "untouched");
    }
    std::lock_guard<std::mutex> lock(mu);
    // The library is tried once; each document is refused on its own line.
    EXPECT_EQ(countWith(lines, c.why), 1u);
    EXPECT_EQ(countWith(lines, "presence document refused: the XML library is not available"), 2u);
    lines.clear();
  }

  // The system's library reads the same document.
  core::PidfDocument d;
  ASSERT_TRUE(core::parsePidf(kOpen, d));
  EXPECT_EQ(core::presenceOf(d).statusText, "Talk 1234");
  ep.libDestroy();
}

}  // namespace
}  // namespace sipstack
