// Presence from a hostile or careless notifier, over UDP and TCP: a raw peer
// answers the buddy's SUBSCRIBE and then sends whatever NOTIFY the case
// wants. Documents built to explode (entity bombs, external entities) or to
// be large cost neither time on the signalling thread (OPTIONS stay
// answered) nor memory, the buddy shows none of a refused document's text,
// and the next sound NOTIFY still updates the buddy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "raw_notifier.h"

using namespace sipstack;
using namespace sigtest;
using sipstack::testing::OptionsProbe;
using sipstack::testing::RawNotifier;
using sipstack::testing::RawSipPeer;
using Clock = std::chrono::steady_clock;

namespace {

std::string pidfNote(const std::string& note, const std::string& head = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + head +
         "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:2001@127.0.0.1\">"
         "<tuple id=\"t1\"><status><basic>open</basic></status><note>" +
         note + "</note></tuple></presence>";
}

// Resident memory of this process, now and at its peak since the last reset.
long statusKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, std::strlen(field), field) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

class StatusBuddy : public Buddy {
 public:
  ~StatusBuddy() override { shutdown(); }
  void onBuddyState() override {
    try {
      BuddyInfo i = getInfo();
      std::lock_guard<std::mutex> lock(w.mu);
      texts.push_back(i.presStatus.statusText);
    } catch (const Error&) {
    }
    w.notify();
  }
  // The status text of report number n (from 0), waiting up to ms for it;
  // false when it did not come.
  bool waitReport(size_t n, std::string& text, int ms = 5000) {
    std::unique_lock<std::mutex> lock(w.mu);
    if (!w.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return texts.size() > n; })) return false;
    text = texts[n];
    return true;
  }
  Waiter w;
  std::vector<std::string> texts;
};

class HostilePresenceTest : public StackFixture, public ::testing::WithParamInterface<RawSipPeer::Transport> {
 protected:
  void SetUp() override {
    startStack(tcp() ? PJSIP_TRANSPORT_TCP : PJSIP_TRANSPORT_UDP);
    acc_ = makeAccount();
    notifier_ = std::make_unique<RawNotifier>(GetParam(), port_);
    buddy_ = std::make_shared<StatusBuddy>();
    BuddyConfig cfg;
    cfg.uri = notifier_->uri();
    cfg.subscribe = true;
    buddy_->create(*acc_, cfg);
    // The report of the SUBSCRIBE sent. A report reads the buddy's state when
    // it runs, so one still queued would show the next document too and put
    // every later report one behind.
    std::string sent;
    ASSERT_TRUE(buddy_->waitReport(0, sent));
    ASSERT_TRUE(notifier_->takeSubscription());
  }
  void TearDown() override {
    buddy_.reset();
    acc_.reset();
    StackFixture::TearDown();
  }
  bool tcp() const { return GetParam() == RawSipPeer::Transport::kTcp; }

  std::unique_ptr<TestAccount> acc_;
  std::unique_ptr<RawNotifier> notifier_;
  std::shared_ptr<StatusBuddy> buddy_;
};

TEST_P(HostilePresenceTest, ExplodingAndLargeDocumentsCostNeitherTimeNorMemory) {
  // A sound document first, and what an OPTIONS costs on this build and load.
  int cseq = notifier_->notify(pidfNote("Talk 1000"));
  EXPECT_EQ(notifier_->waitAnswer(cseq, 5000), 200);
  std::string first;
  ASSERT_TRUE(buddy_->waitReport(1, first));
  ASSERT_EQ(first, "Talk 1000");
  OptionsProbe probe(GetParam(), port_);
  int baselineMs = 0;
  for (int i = 0; i < 5; ++i) {
    const int ms = probe.roundTripMs(5000);
    ASSERT_GE(ms, 0) << "OPTIONS unanswered before any hostile NOTIFY";
    baselineMs = std::max(baselineMs, ms);
  }

  std::string laughs = "<!DOCTYPE presence [<!ENTITY l0 \"ha\">";
  for (int i = 1; i <= 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>\n";
  // One entity of 8 KB, referenced until the datagram is full: each
  // reference is 3 bytes on the wire and 8 KB once expanded.
  std::string quadratic;
  for (int i = 0; i < 15000; ++i) quadratic += "&a;";
  const std::string bigEntity = "<!DOCTYPE presence [<!ENTITY a \"" + std::string(8000, 'a') + "\">]>\n";
  struct Case {
    const char* name;
    std::string body;
    std::string statusText;  // what the buddy shows afterwards
  };
  std::vector<Case> cases = {
      {"nested entities (billion laughs)", pidfNote("&l10;", laughs), "Talk 1000"},
      {"one large entity referenced 15,000 times", pidfNote(quadratic, bigEntity), "Talk 1000"},
      {"an external entity", pidfNote("x&e;", "<!DOCTYPE presence [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n"),
       "Talk 1000"},
      {"a document type without entities", pidfNote("Ring 7", "<!DOCTYPE presence>\n"), "Talk 1000"},
      // UDP carries one datagram; over TCP the transport refuses a message
      // above 64 KiB before anything reads it.
      {"a large note", pidfNote(std::string(tcp() ? (1 << 20) : 60000, 'n')), std::string(1024, 'n')},
  };
  // Every NOTIFY with a body is reported, so each one is checked by the
  // report that follows those before it, not by the text already on show
  // (which the hostile documents all mean to leave).
  size_t reported = 2;
  auto expectReport = [&](const std::string& text) {
    std::string shown;
    if (!buddy_->waitReport(reported, shown)) {
      ADD_FAILURE() << "no report " << reported << " (want \"" << text.substr(0, 40) << "\")";
      return;
    }
    ++reported;
    EXPECT_TRUE(shown == text) << "shows " << shown.size() << " bytes: \"" << shown.substr(0, 40) << "\", want \""
                               << text.substr(0, 40) << "\"";
  };
  resetPeakRss();
  const long rssBeforeKb = statusKb("VmRSS:");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const bool refusedByTransport = tcp() && c.body.size() > 65536;
    cseq = notifier_->notify(c.body);
    const int ms = probe.roundTripMs(10000);
    EXPECT_GE(ms, 0) << "OPTIONS unanswered";
    // Generous: a stall to look at, not a figure (bench/hostile_input has those).
    EXPECT_LT(ms, 2000 + 20 * baselineMs) << "OPTIONS answered after " << ms << " ms (" << baselineMs << " ms before)";
    if (refusedByTransport) {
      notifier_->pump(300);  // the stack closed the connection: a new one for the next NOTIFY
    } else {
      EXPECT_EQ(notifier_->waitAnswer(cseq, 5000), 200);
      expectReport(c.statusText);
    }
    // The next sound document is read (and is the next report: a document
    // the transport refused left none).
    const std::string sound = "Talk " + std::to_string(1000 + round);
    cseq = notifier_->notify(pidfNote(sound));
    EXPECT_EQ(notifier_->waitAnswer(cseq, 5000), 200);
    expectReport(sound);
    cseq = notifier_->notify(pidfNote("Talk 1000"));
    EXPECT_EQ(notifier_->waitAnswer(cseq, 5000), 200);
    expectReport("Talk 1000");
  }
  const long peakKb = statusKb("VmHWM:");
  EXPECT_LT(peakKb - rssBeforeKb, 64 * 1024) << "peak RSS grew by " << (peakKb - rssBeforeKb) << " KB";
}

INSTANTIATE_TEST_SUITE_P(Transports, HostilePresenceTest,
                         ::testing::Values(RawSipPeer::Transport::kUdp, RawSipPeer::Transport::kTcp),
                         [](const ::testing::TestParamInfo<RawSipPeer::Transport>& info) {
                           return info.param == RawSipPeer::Transport::kTcp ? std::string("Tcp") : std::string("Udp");
                         });

}  // namespace
