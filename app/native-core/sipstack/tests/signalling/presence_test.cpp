// Buddies against sipp as a presence server: SUBSCRIBE, NOTIFY with PIDF
// bodies, refresh before expiry, subscriptions that end or are refused, and
// a buddy deleted while NOTIFYs keep coming.
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

std::string pidf(const std::string& basic, const std::string& note) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
      "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:2001@127.0.0.1\">\n"
      "<tuple id=\"t1\"><status><basic>" + basic + "</basic></status></tuple>\n";
  if (!note.empty()) s += "<dm:person id=\"p1\"><dm:note>" + note + "</dm:note></dm:person>\n";
  return s + "</presence>";
}

// A presence server scenario built step by step.
class Script {
 public:
  Script() {
    x_ = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"presence\">\n"
         "<recv request=\"SUBSCRIBE\"><action>\n"
         "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"subfrom\"/>\n"
         "<ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"subcontact\"/>\n"
         "<log message=\"subscriber [$subfrom] at [$subcontact]\"/>\n"
         "</action></recv>\n";
  }
  // The answer to the SUBSCRIBE just received (the first one opens the dialog).
  Script& answer(int code, const std::string& reason, int expires = 0, bool first = true) {
    x_ += "<send><![CDATA[\nSIP/2.0 " + std::to_string(code) + " " + reason +
          "\n[last_Via:]\n[last_From:]\n[last_To:]" + std::string(first ? ";tag=[pid]SIPpTag01[call_number]" : "") +
          "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:2001@[local_ip]:[local_port]>\n" +
          (expires ? "Expires: " + std::to_string(expires) + "\n" : std::string()) +
          "Content-Length: 0\n\n]]></send>\n";
    return *this;
  }
  Script& notify(const std::string& state, const std::string& body) {
    x_ += "<send retrans=\"500\"><![CDATA[\nNOTIFY [$subcontact] SIP/2.0\n"
          "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
          "From: <sip:2001@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\nTo: [$subfrom]\n"
          "Call-ID: [call_id]\nCSeq: " + std::to_string(++cseq_) + " NOTIFY\n"
          "Contact: <sip:2001@[local_ip]:[local_port]>\nEvent: presence\nSubscription-State: " + state + "\n" +
          (body.empty() ? std::string() : "Content-Type: application/pidf+xml\n") +
          "Content-Length: [len]\n\n" + body + "\n]]></send>\n"
          "<recv response=\"200\"/>\n";
    return *this;
  }
  // The un-SUBSCRIBE: answered, then the last NOTIFY.
  Script& unsubscribe() {
    subscribe().answer(200, "OK", 0, false);
    return notify("terminated", "");
  }
  Script& subscribe() {
    x_ += "<recv request=\"SUBSCRIBE\"/>\n";
    return *this;
  }
  Script& pause(int ms) {
    x_ += "<pause milliseconds=\"" + std::to_string(ms) + "\"/>\n";
    return *this;
  }
  std::string write() {
    dir_ = makeTempDir("presence-test");
    const std::string path = dir_ + "/presence.xml";
    std::ofstream(path) << x_ << "</scenario>\n";
    return path;
  }
  ~Script() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  std::string x_;
  std::string dir_;
  int cseq_ = 0;
};

std::atomic<int> gInsideBuddies{0};  // callbacks running in any TestBuddy

struct Seen {
  pjsip_evsub_state subState;
  int termCode;
  PresenceStatus pres;
};

class TestBuddy : public Buddy {
 public:
  ~TestBuddy() override { shutdown(); }
  void onBuddyState() override {
    gInsideBuddies++;
    inside++;
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    try {
      BuddyInfo i = getInfo();
      std::lock_guard<std::mutex> lock(w.mu);
      seen.push_back({i.subState, i.subTermCode, i.presStatus});
    } catch (const Error&) {
      // Being deleted: the buddy is gone from the stack already.
    }
    w.notify();
    inside--;
    gInsideBuddies--;
  }
  // Waits until some report satisfies pred.
  template <class P>
  bool waitSeen(P pred, int ms = 5000) {
    return w.waitFor([&] {
      for (const auto& s : seen)
        if (pred(s)) return true;
      return false;
    }, ms);
  }
  std::vector<Seen> all() {
    std::lock_guard<std::mutex> lock(w.mu);
    return seen;
  }
  Waiter w;
  std::vector<Seen> seen;
  std::atomic<int> inside{0};
  int delayMs = 0;
};

class PresenceTest : public StackFixture {
 protected:
  std::shared_ptr<TestBuddy> makeBuddy(Account& acc, const Sipp& sipp, bool subscribe = true) {
    auto b = std::make_shared<TestBuddy>();
    BuddyConfig cfg;
    cfg.uri = "sip:2001@" + sipp.hostPort();
    cfg.subscribe = subscribe;
    b->create(acc, cfg);
    return b;
  }
  static int countRequests(const std::string& trace, const std::string& method) {
    std::regex re("(^|\\n)" + method + " sip:");
    return static_cast<int>(std::distance(std::sregex_iterator(trace.begin(), trace.end(), re), std::sregex_iterator()));
  }
};

// The exchange's busy-lamp notes, one NOTIFY after another: each report
// carries the note as status text, or Online/Offline without one.
TEST_F(PresenceTest, NotesOfTheExchangeBecomeTheStatusText) {
  startStack();
  auto acc = makeAccount();
  struct Step {
    const char* basic;
    const char* note;
    pjsua_buddy_status status;
    const char* text;
  };
  const Step steps[] = {
      {"open", "Call 1234", PJSUA_BUDDY_STATUS_ONLINE, "Call 1234"},
      {"open", "Ring 1234", PJSUA_BUDDY_STATUS_ONLINE, "Ring 1234"},
      {"open", "Talk 1234", PJSUA_BUDDY_STATUS_ONLINE, "Talk 1234"},
      {"open", "On The Phone 1234", PJSUA_BUDDY_STATUS_ONLINE, "On The Phone 1234"},
      {"open", "Park-In 701", PJSUA_BUDDY_STATUS_ONLINE, "Park-In 701"},
      {"open", "", PJSUA_BUDDY_STATUS_ONLINE, "Online"},
      {"closed", "", PJSUA_BUDDY_STATUS_OFFLINE, "Offline"},
  };
  Script s;
  s.answer(200, "OK", 600);
  for (const Step& st : steps) s.pause(150).notify("active;expires=600", pidf(st.basic, st.note));
  s.unsubscribe();
  Sipp sipp(s.write(), {"-t", "u1"});
  auto b = makeBuddy(*acc, sipp);
  ASSERT_TRUE(b->waitSeen([](const Seen& x) { return x.pres.statusText == "Offline"; }, 8000));
  auto seen = b->all();
  std::vector<Seen> reports;
  for (const auto& x : seen)
    if (x.subState == PJSIP_EVSUB_STATE_ACTIVE) reports.push_back(x);
  ASSERT_EQ(reports.size(), std::size(steps));
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(steps[i].text);
    EXPECT_EQ(reports[i].pres.status, steps[i].status);
    EXPECT_EQ(reports[i].pres.statusText, steps[i].text);
    EXPECT_EQ(reports[i].pres.note, steps[i].note);
  }
  const std::string sub = sipp.message("SUBSCRIBE ");
  EXPECT_NE(sub.find("Event: presence"), std::string::npos) << sub;
  EXPECT_NE(sub.find("Accept: application/pidf+xml"), std::string::npos) << sub;
  // Deleting the buddy ends the subscription with Expires: 0.
  b.reset();
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  EXPECT_EQ(countRequests(sipp.messages(), "SUBSCRIBE"), 2) << sipp.messages();
  EXPECT_NE(sipp.messages().find("Expires: 0"), std::string::npos);
}

// Granted for 2 s, the subscription is refreshed in the same dialog before
// it runs out.
TEST_F(PresenceTest, RefreshedBeforeItExpires) {
  startStack();
  auto acc = makeAccount();
  Script s;
  s.answer(200, "OK", 2).notify("active;expires=2", pidf("open", "Talk 1234"));
  s.subscribe().answer(200, "OK", 2, false);
  s.subscribe().answer(200, "OK", 2, false);
  Sipp sipp(s.write(), {"-t", "u1"});
  auto start = std::chrono::steady_clock::now();
  auto b = makeBuddy(*acc, sipp);
  EXPECT_EQ(sipp.wait(8000), 0) << sipp.logs();
  // Two refreshes within the two expiries.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4200));
  const std::string trace = sipp.messages();
  EXPECT_EQ(countRequests(trace, "SUBSCRIBE"), 3);
  EXPECT_EQ(b->getInfo().subState, PJSIP_EVSUB_STATE_ACTIVE);
  EXPECT_EQ(b->getInfo().presStatus.statusText, "Talk 1234");
}

// How a subscription ends, and whether a new one follows.
TEST_F(PresenceTest, EndedAndRefusedSubscriptions) {
  startStack();
  auto acc = makeAccount();
  struct Case {
    const char* name;
    std::function<void(Script&)> build;
    int termCode;
    const char* termReason;
    bool again;
  };
  const Case cases[] = {
      {"404 to the SUBSCRIBE", [](Script& s) { s.answer(404, "Not Found"); }, 404, "Not Found", false},
      {"terminated by the notifier: rejected",
       [](Script& s) {
         s.answer(200, "OK", 600).notify("active;expires=600", pidf("open", "Talk 1")).pause(200);
         s.notify("terminated;reason=rejected", "");
       },
       0, "rejected", false},
      {"terminated by the notifier: deactivated",
       [](Script& s) {
         s.answer(200, "OK", 600).notify("active;expires=600", pidf("open", "Talk 1")).pause(200);
         s.notify("terminated;reason=deactivated", "");
       },
       0, "deactivated", true},
      {"481 to the refresh",
       [](Script& s) {
         s.answer(200, "OK", 1).notify("active;expires=1", pidf("open", "Talk 1"));
         s.subscribe().answer(481, "Subscription Does Not Exist", 0, false);
       },
       481, "Subscription Does Not Exist", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    c.build(s);
    // A second run of the scenario takes a new subscription, if one comes.
    Sipp sipp(s.write(), {"-t", "u1"}, 2, 8);
    auto b = makeBuddy(*acc, sipp);
    ASSERT_TRUE(b->waitSeen([](const Seen& x) { return x.subState == PJSIP_EVSUB_STATE_TERMINATED; }));
    Seen end{};
    for (const auto& x : b->all())
      if (x.subState == PJSIP_EVSUB_STATE_TERMINATED) {
        end = x;
        break;
      }
    EXPECT_EQ(end.termCode, c.termCode);
    EXPECT_EQ(end.pres.status, PJSUA_BUDDY_STATUS_UNKNOWN);
    EXPECT_EQ(end.pres.statusText, "?");
    // A new subscription comes within about a second, or never.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    BuddyInfo info = b->getInfo();
    if (!c.again) {
      EXPECT_EQ(info.subTermReason, c.termReason);
      EXPECT_EQ(info.subState, PJSIP_EVSUB_STATE_TERMINATED);
    }
    std::string trace = sipp.messages();
    std::set<std::string> callIds;
    std::regex cid("(^|\\n)SUBSCRIBE [^\\n]*\\n(?:[^\\n]+\\n)*?Call-ID: *([^\\r\\n]+)");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), cid); it != std::sregex_iterator(); ++it)
      callIds.insert((*it)[2]);
    EXPECT_EQ(callIds.size(), c.again ? 2u : 1u) << trace;
  }
}

// Letting go of a buddy while NOTIFYs arrive and its callback runs: the
// running callback keeps the buddy alive until it returns, and none starts
// afterwards.
TEST_F(PresenceTest, DeletedWhileNotifiesArrive) {
  startStack(PJSIP_TRANSPORT_UDP, 2);
  auto acc = makeAccount();
  Script s;
  s.answer(200, "OK", 600);
  for (int i = 0; i < 40; ++i) s.notify("active;expires=600", pidf("open", "Talk " + std::to_string(1000 + i)));
  Sipp sipp(s.write(), {"-t", "u1"});
  auto b = makeBuddy(*acc, sipp);
  b->delayMs = 30;
  ASSERT_TRUE(b->w.waitFor([&] { return b->seen.size() >= 3; }));
  std::weak_ptr<TestBuddy> watch = b;
  // Most likely a callback is asleep inside the buddy right now.
  b.reset();
  // Gone once that callback returned; nothing ran in it since.
  for (int i = 0; i < 100 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(gInsideBuddies.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gInsideBuddies.load(), 0);
  sipp.wait(3000);
}

// A callback that runs longer than anyone would wait for it: the buddy stays
// alive for its whole run, however long, and is deleted after it returns
// (on the callback's thread).
TEST_F(PresenceTest, ACallbackKeepsItsBuddyAliveToItsEnd) {
  startStack();
  auto acc = makeAccount();
  Script s;
  s.answer(200, "OK", 600).notify("active;expires=600", pidf("open", "Talk 1")).pause(6000);
  Sipp sipp(s.write(), {"-t", "u1"});
  static std::atomic<int> inside{0}, destroyed{0}, destroyedWhileInside{0};
  static std::atomic<std::thread::id> callbackThread, destroyingThread;
  class SlowBuddy : public Buddy {
   public:
    ~SlowBuddy() override {
      if (inside.load()) destroyedWhileInside++;
      destroyingThread = std::this_thread::get_id();
      destroyed++;
      shutdown();
    }
    void onBuddyState() override {
      if (inside.exchange(1)) return;  // one slow callback is enough
      callbackThread = std::this_thread::get_id();
      std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // beyond any bounded wait
      marker = 42;  // the object is still ours
      inside = 0;
    }
    int marker = 0;
  };
  auto b = std::make_shared<SlowBuddy>();
  BuddyConfig cfg;
  cfg.uri = "sip:2001@" + sipp.hostPort();
  cfg.subscribe = true;
  b->create(*acc, cfg);
  for (int i = 0; i < 500 && !inside.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(inside.load(), 1);
  b.reset();
  EXPECT_EQ(destroyed.load(), 0) << "deleted under its running callback";
  for (int i = 0; i < 800 && !destroyed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(destroyedWhileInside.load(), 0);
  EXPECT_EQ(destroyingThread.load(), callbackThread.load());
  sipp.wait(8000);
}

// A buddy needs an account and a std::shared_ptr owner; its URI is a plain
// SIP URI.
TEST_F(PresenceTest, CreationIsChecked) {
  startStack();
  auto acc = makeAccount();
  const char* bad[] = {"2001", "sip:2001@127.0.0.1>;x", "<sip:2001@127.0.0.1>", "sip:20 01@127.0.0.1"};
  for (const char* uri : bad) {
    SCOPED_TRACE(uri);
    auto b = std::make_shared<TestBuddy>();
    BuddyConfig cfg;
    cfg.uri = uri;
    EXPECT_THROW(b->create(*acc, cfg), Error);
    EXPECT_FALSE(b->isValid());
  }
  TestAccount none;
  auto b = std::make_shared<TestBuddy>();
  BuddyConfig cfg;
  cfg.uri = "sip:2001@127.0.0.1";
  EXPECT_THROW(b->create(none, cfg), Error);
  // A buddy is owned through std::shared_ptr: callbacks hold it while they run.
  TestBuddy unshared;
  try {
    unshared.create(*acc, cfg);
    ADD_FAILURE() << "a buddy outside a std::shared_ptr was created";
  } catch (const Error& e) {
    EXPECT_NE(e.info().find("EINVALIDOP"), std::string::npos) << e.info();
  }
  EXPECT_FALSE(unshared.isValid());
  // Without a subscription the status is unknown.
  auto idle = std::make_shared<TestBuddy>();
  idle->create(*acc, cfg);
  BuddyInfo i = idle->getInfo();
  EXPECT_EQ(i.subState, PJSIP_EVSUB_STATE_NULL);
  EXPECT_EQ(i.presStatus.statusText, "?");
  EXPECT_FALSE(i.presMonitorEnabled);
}

}  // namespace
