// Busy-lamp keys on a running SIP stack (UDP and TCP), with a raw notifier
// as the monitored extension's presence server: what the live updates and
// the log make of the status texts it sends, and what a removal does to
// the NOTIFYs that keep coming meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/event_system.h"
#include "common/logger.h"
#include "raw_notifier.h"
#include "sipstack/sipstack.h"
#include "store/buddy_manager.h"

namespace {

namespace fs = std::filesystem;
using sipstack::testing::RawNotifier;
using sipstack::testing::RawSipPeer;
using Clock = std::chrono::steady_clock;

class EventLog : public common::EventSink {
 public:
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(envelope));
    cv_.notify_all();
  }
  // Waits until some envelope contains `part`.
  bool waitFor(const std::string& part, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const std::string& e : events_)
        if (e.find(part) != std::string::npos) return true;
      return false;
    });
  }
  int count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const std::string& e : events_) n += e.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

std::string pidfNote(const std::string& note) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:2001@127.0.0.1\">"
         "<tuple id=\"t1\"><status><basic>open</basic></status><note>" +
         note + "</note></tuple></presence>";
}

class BusyLampStackTest : public ::testing::TestWithParam<RawSipPeer::Transport> {
 protected:
  void SetUp() override {
    const bool tcp = GetParam() == RawSipPeer::Transport::kTcp;
    logDir_ = fs::temp_directory_path() / ("orvelo-busylamp-" + std::to_string(::getpid()));
    fs::remove_all(logDir_);
    common::Logger::getInstance().setLogDir(logDir_.string());
    common::Logger::getInstance().setMinLevel(common::kLogDebug);
    common::EventSystem::getInstance().activate(events_);

    ep_ = std::make_unique<sipstack::Endpoint>();
    ep_->libCreate();
    sipstack::EpConfig cfg;
    cfg.logConfig.level = 0;
    cfg.logConfig.consoleLevel = 0;
    ep_->libInit(cfg);
    sipstack::TransportConfig tc;
    tc.boundAddress = "127.0.0.1";
    tc.port = 0;  // a free one
    ep_->transportCreate(tcp ? sipstack::PJSIP_TRANSPORT_TCP : sipstack::PJSIP_TRANSPORT_UDP, tc);
    ep_->libStart();
    const std::string local = ep_->transportGetInfo(0).localName;
    const int port = std::atoi(local.c_str() + local.rfind(':') + 1);

    account_ = std::make_unique<sipstack::Account>();
    sipstack::AccountConfig ac;
    ac.idUri = "<sip:1001@127.0.0.1>";
    account_->create(ac);
    notifier_ = std::make_unique<RawNotifier>(GetParam(), port);
    // The presence URI is "sip:" + extension + "@" + domain: the domain leads
    // to the notifier.
    const std::string uri = notifier_->uri();
    store::BuddyManager& buddies = store::BuddyManager::getInstance();
    buddies.accountReplaced(account_.get(), uri.substr(uri.find('@') + 1));
    buddies.applyAccountDomain();
    ASSERT_TRUE(buddies.addBuddy("2001", "Second Agent", "Sales"));
    ASSERT_TRUE(notifier_->takeSubscription());
  }
  void TearDown() override {
    store::BuddyManager::getInstance().unsubscribeAllBuddies();
    store::BuddyManager::getInstance().accountReplaced(nullptr, "");
    account_.reset();
    if (ep_) ep_->libDestroy();
    ep_.reset();
    common::EventSystem::getInstance().deactivate();
    common::Logger::getInstance().resetStreamsForTest();
    fs::remove_all(logDir_);
  }
  std::string appLog() const {
    std::string all;
    for (const auto& day : fs::directory_iterator(logDir_)) {
      std::ifstream in(day.path() / "app.log", std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  fs::path logDir_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<sipstack::Endpoint> ep_;
  std::unique_ptr<sipstack::Account> account_;
  std::unique_ptr<RawNotifier> notifier_;
};

// A notifier that keeps sending every 60 ms while the extension's key is
// removed: every NOTIFY is answered, 200 while the subscription winds down
// and 481 once it is gone, so that none is retransmitted for half a minute.
TEST_P(BusyLampStackTest, EveryNotifyIsAnsweredWhileTheKeyIsRemoved) {
  std::atomic<bool> removed{false}, stop{false};
  std::atomic<int> sentAfterRemoval{0};
  std::atomic<int> terminatedCseq{0};
  std::thread server([&] {
    int afterRemoval = 0;
    while (!stop.load()) {
      const bool done = removed.load();
      // A while after the removal the notifier ends the subscription, and
      // keeps sending all the same.
      if (done && ++afterRemoval == 15)
        terminatedCseq = notifier_->notify("", "terminated;reason=noresource");
      else
        notifier_->notify(pidfNote("Talk " + std::to_string(2000 + notifier_->lastCseq())));
      if (done) sentAfterRemoval++;
      notifier_->pump(60);
    }
    notifier_->pump(1000);
  });
  EXPECT_TRUE(events_->waitFor("\"remoteParty\":\"2003\""));
  EXPECT_TRUE(store::BuddyManager::getInstance().removeBuddy("2001"));
  removed = true;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (sentAfterRemoval.load() < 30 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  server.join();
  ASSERT_GE(sentAfterRemoval.load(), 30);
  ASSERT_NE(terminatedCseq.load(), 0);
  std::string unanswered;
  for (int cseq = 1; cseq <= notifier_->lastCseq(); ++cseq) {
    const int code = notifier_->answer(cseq);
    if (code != 200 && code != 481) unanswered += " " + std::to_string(cseq) + ":" + std::to_string(code);
  }
  EXPECT_EQ(unanswered, "") << "NOTIFYs (CSeq:answer) of " << notifier_->lastCseq();
  EXPECT_EQ(notifier_->answer(notifier_->lastCseq()), 481);
}

// The status text reaches the busy-lamp mapping as the exchange sent it: a
// text that begins with a blank has no state word, so it makes no live
// update, only its log lines; other blanks stay where they are.
TEST_P(BusyLampStackTest, StatusTextsAreMappedAsSent) {
  struct Case {
    const char* note;
    const char* update;  // a part of the live update; null: none is made
  };
  const Case cases[] = {
      {" Talk 1234", nullptr},
      {"Talk 1234 ",
       "\"dssStatus\":\"talk\",\"registrationStatus\":\"registered\",\"callStatus\":\"talk\","
       "\"direction\":\"recipient\",\"remoteParty\":\"1234 \""},
      {"\tRing 55",
       "\"dssStatus\":\"Idle\",\"registrationStatus\":\"registered\",\"callStatus\":\"Idle\","
       "\"direction\":\"recipient\",\"remoteParty\":\"\""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.note + "]");
    // Each case starts from a known state.
    const std::string known = "Hold " + std::to_string(++round);
    ASSERT_EQ(notifier_->waitAnswer(notifier_->notify(pidfNote(known)), 5000), 200);
    ASSERT_TRUE(events_->waitFor("\"remoteParty\":\"" + std::to_string(round) + "\""));
    ASSERT_EQ(notifier_->waitAnswer(notifier_->notify(pidfNote(c.note)), 5000), 200);
    if (c.update) {
      EXPECT_TRUE(events_->waitFor(std::string("{\"contactId\":\"2001\",") + c.update));
      continue;
    }
    // The buddy's report of this text (the reports read the presence when
    // they run: nothing else is sent until it is logged).
    const std::string state = "Buddy state: 2001 (presStatus=1 activity=0 statusText=\"" + std::string(c.note) +
                              "\" note=\"" + c.note + "\")";
    const std::string skipped = "Empty status text for 2001, skipping";
    std::string log;
    for (const auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      log = appLog();
      const size_t at = log.find(state);
      if (at != std::string::npos && log.find(skipped, at) != std::string::npos) break;
    }
    const size_t at = log.find(state);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(skipped, at), std::string::npos) << log;
    // No live update for it: the next one is the next text's.
    ASSERT_EQ(notifier_->waitAnswer(notifier_->notify(pidfNote("Talk 99")), 5000), 200);
    ASSERT_TRUE(events_->waitFor("\"remoteParty\":\"99\""));
    EXPECT_EQ(events_->count("\"remoteParty\":\"1234\""), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, BusyLampStackTest,
                         ::testing::Values(RawSipPeer::Transport::kUdp, RawSipPeer::Transport::kTcp),
                         [](const ::testing::TestParamInfo<RawSipPeer::Transport>& info) {
                           return info.param == RawSipPeer::Transport::kTcp ? std::string("Tcp") : std::string("Udp");
                         });

}  // namespace
