// Every one of the 60 type names through the dispatcher on the real engine,
// contact book, call history and busy-lamp list, checked by what the
// operation did: calls placed, answered, rejected and ended with sipp as the
// exchange and as callers, the store's events, the engine's events and log
// lines.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "addon/gui_dispatcher.h"
#include "addon/gui_engine_operations.h"
#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/sip_manager.h"
#include "gui_log_reader.h"
#include "sipp_peer.h"
#include "store/buddy_manager.h"
#include "store/cdr_manager.h"
#include "store/database_manager.h"

namespace {

namespace fs = std::filesystem;
using engine::SipManager;
using Json = nlohmann::json;

// These name groups feed just the table check further down; the tests write each name out again
// where they send it. Being listed here therefore proves nothing about behaviour. A name added to
// the dispatcher needs a place in exactly one group, a new total in the table check, and a send in
// the test that covers its operation.
const std::vector<std::string> kCallNames = {"make-call", "dial",   "accept-call", "answer-call",
                                             "reject-call", "hangup", "hangup-call", "hangup-all"};
const std::vector<std::string> kAccountNames = {"force-reregistration"};
const std::vector<std::string> kMediaNames = {"send-mute", "mute", "send-unmute", "unmute", "send-dtmf", "dtmf"};
const std::vector<std::string> kBargeNames = {"send-barge", "barge-in", "send-switch-barge-mode",
                                              "switch-barge-mode", "send-stop-barging", "disconnect-barge"};
const std::vector<std::string> kDeviceNames = {"send-switch-audio-device", "switch-audio-device",
                                               "send-get-audio-devices",   "get-audio-devices",
                                               "state-snapshot",           "get-state-snapshot"};
const std::vector<std::string> kStoreNames = {"load-contacts", "create-contact", "update-contact",
                                              "delete-contact", "toggle-favorite", "set-vip",
                                              "toggle-dss",    "load-cdr",       "clear-cdr"};
const std::vector<std::string> kPresenceNames = {"add-buddy", "remove-buddy", "subscribe-all-buddies",
                                                 "get-buddy-statuses"};
const std::vector<std::string> kHoldNames = {"send-hold", "hold", "send-unhold", "unhold"};
const std::vector<std::string> kTransferNames = {
    "send-blind-transfer", "blind-transfer", "send-attended-transfer", "attended-transfer",
    "send-complete-transfer", "complete-transfer", "send-cancel-transfer", "cancel-transfer",
    "send-conference", "start-conference", "send-merge-calls", "merge-calls",
    "send-park-call", "park-call", "send-retrieve-parked-call", "retrieve-parked-call"};

// Keeps each posted envelope, parsed, for the whole life of a test. Nothing is ever removed, so a
// search by type can match an event from an earlier step; tests that repeat an operation compare
// counts or match on a field that is new.
class Sink : public common::EventSink {
 public:
  // Parsing happens in the posting thread, so an envelope that is not valid JSON throws there.
  // Every waiter is woken because each may be looking for a different event.
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Json::parse(envelope));
    cv_.notify_all();
  }
  // Data of the first event of `type` after `skip` such events that matches;
  // null after the timeout.
  Json waitFor(const std::string& type, const std::function<bool(const Json&)>& match = nullptr, int timeoutMs = 8000) {
    // One lock covers the scan and the sleep, so an event posted between them cannot be missed.
    // `match` runs with the mutex held and must not call back into this sink, which would deadlock
    // on the non-recursive mutex.
    std::unique_lock<std::mutex> lock(mutex_);
    Json found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      // Each wake-up scans again from the oldest event, so an event that came before the call
      // counts at once, and the earliest match wins over later ones.
      for (const Json& e : events_) {
        if (e["EventType"] == type && (!match || match(e["Data"]))) {
          found = e["Data"];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The total since the sink was created, not since the last step: take it before an operation and
  // compare afterwards.
  int count(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Json& e : events_) n += e["EventType"] == type;
    return n;
  }
  // The counterpart of waitFor for repeated events: it searches backwards and does not wait. With
  // no such event it gives null, so callers first wait for the count to rise.
  Json last(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if ((*it)["EventType"] == type) return (*it)["Data"];
    return Json();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// Key and value are captured by copy, so the predicate stays valid after the caller's temporaries
// are gone. The contains check comes first because reading a missing key of a const Json is
// undefined. Types matter in the comparison: the text "1" does not equal the number 1.
auto withField(const std::string& key, const Json& value) {
  return [key, value](const Json& d) { return d.contains(key) && d[key] == value; };
}

// Runs the process-wide singletons against a temporary directory and a local UDP port, and sets
// them up and tears them down for each test, so that no contact, call or registration carries
// over.
class GuiEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir_ = sipstack::testing::makeTempDir("gui-engine");
    // Logging and the sink come up before the store and the engine, so what those two log or post
    // while starting is already captured.
    common::Logger::getInstance().setLogDir(logDir_);
    common::Logger::getInstance().setMinLevel(common::kLogDebug);
    common::EventSystem::getInstance().activate(sink_);
    store::DatabaseManager::getInstance().open(logDir_ + "/store.db");
    store::DatabaseManager::getInstance().setCurrentUser("agent1");
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = sipstack::testing::freePort();
    // A failure here ends SetUp and gtest skips the test body, but TearDown still runs, so its
    // steps have to cope with an engine that did not start.
    ASSERT_TRUE(SipManager::getInstance().initialize(c));
    log_ = std::make_unique<addon_test::GuiLogReader>(logDir_);
  }
  void TearDown() override {
    // The order is the reverse of use: subscriptions are dropped while the engine still runs, and
    // the engine stops before the store and the event system close, so whatever it reports while
    // stopping still finds both open.
    store::BuddyManager::getInstance().unsubscribeAllBuddies();
    EXPECT_TRUE(SipManager::getInstance().shutdown());
    store::DatabaseManager::getInstance().close();
    common::EventSystem::getInstance().deactivate();
    // The logger is turned away from the directory and its streams are reset before the directory
    // is deleted. The error_code overload keeps a failed deletion from throwing out of TearDown.
    common::Logger::getInstance().setLogDir("");
    common::Logger::getInstance().resetStreamsForTest();
    std::error_code ec;
    fs::remove_all(logDir_, ec);
  }

  // {"EventType":name,"Data":data} through the dispatcher.
  bool send(const std::string& name, const Json& data = Json::object()) {
    // The mark is set before the dispatch so that lines logged during the call itself count. Each
    // send moves it, so logged() sees only what followed the latest send. As an example,
    // send("hangup", {{"CallId", "x"}}) dispatches {"Data":{"CallId":"x"},"EventType":"hangup"}.
    log_->mark();
    return addon::dispatchGuiMessage(Json{{"EventType", name}, {"Data", data}}.dump(), ops_);
  }
  void registerWith(const std::string& hostPort) {
    common::SipConfig account;
    account.transport = "udp";
    account.server = hostPort;
    account.username = "1001";
    account.password = "s3cret";
    ASSERT_TRUE(SipManager::getInstance().registerAccount(account));
    // Registration completes asynchronously; calls and subscriptions may follow only once the
    // state event reports isRegistered as true. Other registration-state events are passed over.
    ASSERT_FALSE(sink_->waitFor("registration-state", withField("isRegistered", true)).is_null());
  }
  // Waits until the total for `type` reaches at least `n`, polling every 10 ms. `n` is absolute:
  // to wait for one more event, pass the earlier count plus one.
  bool waitCount(const std::string& type, int n, int timeoutMs = 8000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sink_->count(type) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Looks for a line that starts with `prefix`, so an expected text may leave out whatever detail
  // follows it. Lines are read at least once, even with a timeout of zero.
  bool logged(const std::string& prefix, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
      for (const std::string& l : log_->sinceMark())
        if (l.rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  std::string logDir_;
  // Shared, because the event system is handed the same sink that the tests read. It exists before
  // SetUp runs, so it can be activated there.
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::unique_ptr<addon_test::GuiLogReader> log_;
  addon::EngineGuiOperations ops_;
};

// Compares names only and runs no operation. Multisets are used so that a name listed in two
// groups, or accepted by two rows of the dispatcher table, shows up as a difference instead of
// being merged.
TEST(GuiEngineTable, TheGroupsBelowCoverEveryAcceptedName) {
  std::multiset<std::string> tested;
  for (const auto* group :
       {&kCallNames, &kAccountNames, &kMediaNames, &kHoldNames, &kBargeNames, &kDeviceNames, &kStoreNames,
        &kPresenceNames, &kTransferNames})
    tested.insert(group->begin(), group->end());
  std::multiset<std::string> accepted;
  for (const auto& row : addon::guiOperationTable())
    for (const char* n : row.accepted) accepted.insert(n);
  // The groups add up as 8 call, 1 account, 6 media, 4 hold, 6 barge, 6 device, 9 store, 4
  // presence and 16 transfer names, which makes 60.
  EXPECT_EQ(accepted.size(), 60u);
  EXPECT_EQ(tested, accepted);
}

// The transfer, conference and park messages reach their engine function:
// with no such call, each answers with the engine's own refusal or report.
TEST_F(GuiEngineTest, TransferConferenceAndParkOperationsReachTheEngine) {
  struct Case {
    const char* name;
    Json data;
    const char* event;    // the engine's event, or "" for its log line
    const char* message;  // its Message, or the log line
  };
  // The two names of a pair mostly get different data, so that they end in different refusals. For
  // merging, "a,b,c" fails on the number of calls, while "a,b" has the right number and fails
  // because neither call exists. The rows also vary the key: UserList for one name, callIdList for
  // the other.
  const Case cases[] = {
      {"send-blind-transfer", {{"CallId", "c1"}, {"Number", "3001"}}, "", "WARN SipManager: Blind transfer: call not found: c1"},
      {"blind-transfer", {{"CallId", "c2"}, {"Number", "3001"}}, "", "WARN SipManager: Blind transfer: call not found: c2"},
      {"send-attended-transfer", {{"CallId", "c1"}}, "attended-transfer-failed", "Missing comma-separated call IDs for attended transfer"},
      {"attended-transfer", {{"CallId", "c1,c2"}}, "attended-transfer-failed", "One or both calls not found for attended transfer"},
      {"send-complete-transfer", {{"CallId", "c3"}}, "transfer-completed", ""},
      {"complete-transfer", {{"CallId", "c4"}}, "transfer-completed", ""},
      {"send-cancel-transfer", {{"CallId", "c5"}}, "transfer-failed", "cancelled"},
      {"cancel-transfer", {{"CallId", "c6"}}, "transfer-failed", "cancelled"},
      {"send-merge-calls", {{"UserList", "a,b,c"}}, "conference-failed", "3-party conference requires exactly 2 calls"},
      {"merge-calls", {{"callIdList", "a,b"}}, "conference-failed", "One or both calls not found for 3-party conference"},
      {"send-park-call", {{"CallId", ""}}, "park-failed", "Park failed: missing call ID"},
      {"park-call", {{"CallId", "c7"}}, "park-failed", "Park failed: missing park orbit number"},
      {"send-retrieve-parked-call", {{"Number", "700"}}, "retrieve-parked-failed", "Missing session UUID for unpark (X-valto-connect-uuid)"},
      {"retrieve-parked-call", Json::object(), "retrieve-parked-failed", "Missing caller number for unpark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share an event type, so the count is taken before each send. For the second
    // attended transfer `before` is 1, and the wait is for a second event instead of accepting the
    // first row's.
    const int before = *c.event ? sink_->count(c.event) : 0;
    EXPECT_TRUE(send(c.name, c.data));
    if (!*c.event) {
      EXPECT_TRUE(logged(c.message)) << log_->joined();
      continue;
    }
    ASSERT_TRUE(waitCount(c.event, before + 1));
    const Json got = sink_->last(c.event);
    // A row with no message, as for transfer-completed, checks only that the event arrived.
    if (*c.message) {
      EXPECT_EQ(got.value("Message", ""), c.message);
    }
  }
  // start-conference announces only a call the engine holds: none here.
  for (const char* name : {"send-conference", "start-conference"}) EXPECT_TRUE(send(name, {{"CallId", "c8"}}));
  EXPECT_EQ(sink_->count("conference-started"), 0);
}

// Placed, answered, rejected and ended calls, muted ones, DTMF and barge-in
// calls, with sipp as the exchange and as the callers; the forced
// re-registration reaches the exchange.
TEST_F(GuiEngineTest, CallOperationsPlaceAnswerRejectAndEndCalls) {
  // The scenario must leave 2004 ringing and answer 2001; the steps below depend on that. The peer
  // is a local, so it is gone before TearDown shuts the engine down.
  sipstack::testing::SippPeer exchange(std::string(CALL_PEERS_DIR) + "/call_exchange.xml", {}, 50, 60);
  registerWith(exchange.hostPort());
  // Identifies the end by Call-ID, so a disconnect of an earlier call in this long test cannot
  // satisfy it.
  auto ended = [&](const std::string& callId) {
    return !sink_->waitFor("call-disconnected", withField("CallId", callId)).is_null();
  };

  // Ringing, ended by "hangup" with the SIP Call-ID.
  ASSERT_TRUE(send("dial", {{"Number", "2004"}, {"Name", "Ringer"}}));
  Json dial = sink_->waitFor("dial", withField("Number", "2004"));
  ASSERT_FALSE(dial.is_null());
  EXPECT_EQ(dial["Name"], "Ringer");
  const std::string ringing = dial["CallId"];
  // The hangup is sent only once the call rings, so that it ends a call in that state and not one
  // still being set up.
  ASSERT_FALSE(sink_->waitFor("call-ringing", withField("CallId", ringing)).is_null());
  ASSERT_TRUE(send("hangup", {{"CallId", ringing}}));
  EXPECT_TRUE(ended(ringing));

  // Answered by the far end, ended by "hangup-call".
  ASSERT_TRUE(send("make-call", {{"Number", "2001"}, {"SessionUuid", "s-1"}}));
  // The Call-ID is not known until the engine reports it, so the call is found by the session id
  // that the request carried.
  Json connected = sink_->waitFor("call-connected", withField("SessionUuid", "s-1"));
  ASSERT_FALSE(connected.is_null());
  EXPECT_EQ(connected["Number"], "2001");
  const std::string talking = connected["CallId"];

  // Mute and unmute, of this call or of every call, and DTMF on it.
  ASSERT_TRUE(send("send-mute", {{"CallId", talking}}));
  EXPECT_FALSE(sink_->waitFor("call-muted", withField("CallId", talking)).is_null());
  ASSERT_TRUE(send("unmute", {{"CallId", talking}}));
  EXPECT_FALSE(sink_->waitFor("call-unmuted", withField("CallId", talking)).is_null());
  // The counts are taken after the single-call events have arrived. Without a CallId the operation
  // applies to every live call; just one is up, so each total grows by one.
  const int muted = sink_->count("call-muted");
  const int unmuted = sink_->count("call-unmuted");
  ASSERT_TRUE(send("mute"));
  ASSERT_TRUE(send("send-unmute"));
  EXPECT_TRUE(waitCount("call-muted", muted + 1));
  EXPECT_TRUE(waitCount("call-unmuted", unmuted + 1));
  ASSERT_TRUE(send("send-dtmf", {{"CallId", talking}, {"Digit", "1"}}));
  ASSERT_TRUE(send("dtmf", {{"CallId", talking}, {"Digit", "#"}}));
  EXPECT_TRUE(waitCount("dtmf-sent", 2));
  // This check has to follow the "#" send directly: another send would move the log mark past the
  // line.
  EXPECT_TRUE(logged("INFO SipManager: DTMF sent: # on call: " + talking)) << log_->joined();

  ASSERT_TRUE(send("hangup-call", {{"CallId", talking}}));
  EXPECT_TRUE(ended(talking));

  // Barge-in calls: placed by either name (Number, else TargetNumber), their
  // mode switched (Mode or mode, as text or number) and ended.
  ASSERT_TRUE(send("barge-in", {{"Number", "2001"}}));
  Json barge = sink_->waitFor("barge-started", withField("Number", "2001"));
  ASSERT_FALSE(barge.is_null());
  std::string bargeId = barge["CallId"];
  // Totals run through the whole test: the first answered call made one call-connected, this
  // barge-in makes the second. In the same way the disconnects reach 3 here, after the ringing and
  // the answered call, and 4 after the next barge-in.
  ASSERT_TRUE(waitCount("call-connected", 2));
  // The two switches ask for different modes, 3 reported as "conference" and 1 as "agent-only", so
  // each wait can match only its own event.
  ASSERT_TRUE(send("send-switch-barge-mode", {{"CallId", bargeId}, {"Mode", "3"}}));
  EXPECT_FALSE(sink_->waitFor("barge-mode-changed", withField("ModeName", "conference")).is_null());
  ASSERT_TRUE(send("switch-barge-mode", {{"callId", bargeId}, {"mode", 1}}));
  EXPECT_FALSE(sink_->waitFor("barge-mode-changed", withField("ModeName", "agent-only")).is_null());
  ASSERT_TRUE(send("send-stop-barging", {{"CallId", bargeId}}));
  EXPECT_FALSE(sink_->waitFor("barging-ended", withField("CallId", bargeId)).is_null());
  EXPECT_TRUE(waitCount("call-disconnected", 3));

  ASSERT_TRUE(send("send-barge", {{"Number", ""}, {"TargetNumber", "2001"}}));
  // Both barge-ins go to 2001, so a search by number would return the first one, already ended.
  // Waiting for the second event and reading the latest gives the new Call-ID.
  ASSERT_TRUE(waitCount("barge-started", 2));
  bargeId = sink_->last("barge-started")["CallId"];
  ASSERT_TRUE(waitCount("call-connected", 3));
  ASSERT_TRUE(send("disconnect-barge", {{"CallId", bargeId}}));
  EXPECT_FALSE(sink_->waitFor("barging-ended", withField("CallId", bargeId)).is_null());
  EXPECT_TRUE(waitCount("call-disconnected", 4));

  // Every live call ended by "hangup-all".
  ASSERT_TRUE(send("make-call", {{"Number", "2004"}, {"SessionUuid", "s-2"}}));
  // Matched on the session id, since a dial event for number 2004 is already recorded from the
  // first step.
  dial = sink_->waitFor("dial", withField("SessionUuid", "s-2"));
  ASSERT_FALSE(dial.is_null());
  ASSERT_FALSE(sink_->waitFor("call-ringing", withField("CallId", dial["CallId"])).is_null());
  ASSERT_TRUE(send("hangup-all"));
  EXPECT_TRUE(ended(dial["CallId"]));

  // A forced re-registration sends a REGISTER of its own.
  const int before = sink_->count("registration-state");
  ASSERT_TRUE(send("force-reregistration"));
  // waitFor would return at once with the first registration's event, so the loop waits up to 5
  // seconds (500 times 10 ms) for the count to change.
  for (int i = 0; i < 500 && sink_->count("registration-state") == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(sink_->count("registration-state"), before);

  // Incoming calls: answered by either name, or rejected.
  const std::string address = SipManager::getInstance().endpoint.transportGetInfo(0).localName;
  // An answered call is put on hold and taken back by either pair of names.
  struct Incoming {
    const char* type;
    const char* caller;
    const char* hold;
    const char* unhold;
  };
  // Every row has its own caller number, because the incoming-call event is looked up by it and
  // earlier rows' events remain in the sink. The null hold names of the reject row are never read:
  // that row takes the other branch.
  for (const Incoming in : {Incoming{"accept-call", "5550901", "send-hold", "send-unhold"},
                            Incoming{"answer-call", "5550902", "hold", "unhold"},
                            Incoming{"reject-call", "5550903", nullptr, nullptr}}) {
    SCOPED_TRACE(in.type);
    sipstack::testing::SippPeer caller(std::string(CALL_PEERS_DIR) + "/call_caller.xml",
                                       {address, "-key", "caller", in.caller, "-key", "fromname", "", "-key", "hdr1",
                                        "X-A: 1", "-key", "hdr2", "X-B: 2"});
    const Json incoming = sink_->waitFor("incoming-call", withField("Number", in.caller));
    ASSERT_FALSE(incoming.is_null());
    const std::string callId = incoming["CallId"];
    ASSERT_TRUE(send(in.type, {{"CallId", callId}}));
    if (std::string(in.type) == "reject-call") {
      // The refusal is checked at the caller's side, as the 603 that sipp received, and not only
      // through the engine's own event.
      EXPECT_TRUE(caller.waitForMessage("SIP/2.0 603", 8000)) << caller.messages();
    } else {
      ASSERT_FALSE(sink_->waitFor("call-connected", withField("CallId", callId)).is_null());
      // Each change is confirmed by its event before the next is requested, so hold, unhold and
      // hangup do not overlap on one call.
      ASSERT_TRUE(send(in.hold, {{"CallId", callId}}));
      EXPECT_FALSE(sink_->waitFor("call-hold", withField("CallId", callId)).is_null());
      ASSERT_TRUE(send(in.unhold, {{"CallId", callId}}));
      EXPECT_FALSE(sink_->waitFor("call-unhold", withField("CallId", callId)).is_null());
      ASSERT_TRUE(send("hangup", {{"CallId", callId}}));
    }
    EXPECT_TRUE(ended(callId));
    EXPECT_EQ(caller.wait(), 0) << caller.logs();
  }
}

TEST_F(GuiEngineTest, DeviceAndStateOperationsReachTheEngineAndAnswerAsEvents) {
  // The device kind defaults to the output; the device id is passed on as
  // text (a text that names no device is refused by the engine).
  ASSERT_TRUE(send("send-switch-audio-device", {{"DeviceID", "abc"}}));
  EXPECT_TRUE(logged("ERROR SipManager: Error resolving output device abc")) << log_->joined();
  ASSERT_TRUE(send("switch-audio-device", {{"type", "input"}, {"DeviceID", "9999"}}));
  EXPECT_TRUE(logged("ERROR SipManager: Error resolving input device 9999")) << log_->joined();

  std::vector<std::string> entries;
  // The expected list comes from the engine itself, as audio devices differ between machines, and
  // is built with the project's JSON helpers before being parsed. Comparing parsed values makes
  // key order irrelevant.
  for (const auto& d : SipManager::getInstance().getAudioDevices())
    entries.push_back(common::JsonBuilder().set("id", int32_t{d.id}).set("name", d.name).set("type", d.type)
                          .set("driver", d.driver).build());
  const Json devices = Json::parse("{\"devices\":" + common::arrayToJson(entries) + "}");
  for (const char* name : {"send-get-audio-devices", "get-audio-devices"}) {
    const int before = sink_->count("audio-devices");
    ASSERT_TRUE(send(name)) << name;
    ASSERT_TRUE(sink_->waitFor("audio-devices").is_object());
    // On the second name the waitFor above is already satisfied by the first answer; this loop is
    // what gives the new one time to arrive, up to 3 seconds.
    for (int i = 0; i < 300 && sink_->count("audio-devices") == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sink_->last("audio-devices"), devices) << name;
  }
  for (const char* name : {"state-snapshot", "get-state-snapshot"}) {
    const int before = sink_->count("state-snapshot");
    ASSERT_TRUE(send(name)) << name;
    for (int i = 0; i < 300 && sink_->count("state-snapshot") == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The direct snapshot is taken after the event, so the two agree only while the state stands
    // still. This test registers no account and places no call.
    EXPECT_EQ(sink_->last("state-snapshot"), Json::parse(SipManager::getInstance().getStateSnapshot())) << name;
  }
}

// The contact book and the call history in the real store, with values that
// the text search used to corrupt: a contact named like a key, escaped
// quotes, unicode.
TEST_F(GuiEngineTest, ContactAndHistoryOperationsChangeTheStore) {
  ASSERT_TRUE(send("load-contacts"));
  Json loaded = sink_->waitFor("contacts-loaded");
  ASSERT_TRUE(loaded.is_object());
  EXPECT_EQ(loaded["count"], 0);

  // The value holds quotes, a backslash and a non-ASCII letter; it must come back unchanged after
  // passing through the message, the store and the event.
  const std::string department = "Sales \"East\" \\ Süd";
  // The level is sent as the text "2" and must come back as the number 2. No contact type is sent,
  // so the "PDC" expected below is the default.
  ASSERT_TRUE(send("create-contact", {{"name", "Number"}, {"number", "2001"}, {"department", department},
                                      {"isFavorite", true}, {"vipLevel", "2"}}));
  const Json created = sink_->waitFor("contact-created");
  ASSERT_TRUE(created.is_object());
  const Json contact = created["contact"];
  EXPECT_EQ(contact["name"], "Number");
  EXPECT_EQ(contact["number"], "2001");
  EXPECT_EQ(contact["department"], department);
  EXPECT_EQ(contact["contactType"], "PDC");
  EXPECT_EQ(contact["isFavorite"], true);
  EXPECT_EQ(contact["vipLevel"], 2);
  const int64_t id = contact["id"];
  // The contact carries its id as a number, while the toggle, VIP and delete events carry
  // contactId as text. Requests may use either form: the update below sends text, the later ones
  // the number.
  const std::string idText = std::to_string(id);

  ASSERT_TRUE(send("update-contact", {{"id", idText}, {"name", "Renamed"}, {"number", "2002"}, {"department", "D"}}));
  const Json updated = sink_->waitFor("contact-updated");
  ASSERT_TRUE(updated.is_object());
  EXPECT_EQ(updated["contact"]["name"], "Renamed");
  EXPECT_EQ(updated["contact"]["number"], "2002");

  ASSERT_TRUE(send("toggle-favorite", {{"id", id}}));
  const Json favorite = sink_->waitFor("contact-favorite-toggled");
  ASSERT_TRUE(favorite.is_object());
  // The contact was created as a favorite and the update did not mention that field, so the first
  // toggle turns it off.
  EXPECT_EQ(favorite, (Json{{"contactId", idText}, {"isFavorite", false}}));

  ASSERT_TRUE(send("set-vip", {{"id", id}, {"level", 12}}));
  // The requested level 12 is capped at 10, and a level above zero is reported together with isVIP
  // as true.
  EXPECT_EQ(sink_->waitFor("contact-vip-set"), (Json{{"contactId", idText}, {"isVIP", true}, {"vipLevel", 10}}));

  ASSERT_TRUE(send("toggle-dss", {{"id", id}}));
  const Json dss = sink_->waitFor("contact-dss-toggled");
  ASSERT_TRUE(dss.is_object());
  EXPECT_EQ(dss["contact"]["isDSS"], true);

  // The first, empty load is still in the sink, so the second is recognised by the count and read
  // with last().
  const int loads = sink_->count("contacts-loaded");
  ASSERT_TRUE(send("load-contacts"));
  for (int i = 0; i < 300 && sink_->count("contacts-loaded") == loads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  loaded = sink_->last("contacts-loaded");
  ASSERT_EQ(loaded["count"], 1);
  EXPECT_EQ(loaded["contacts"][0]["name"], "Renamed");
  EXPECT_EQ(loaded["contacts"][0]["department"], "D");

  ASSERT_TRUE(send("delete-contact", {{"id", id}}));
  EXPECT_EQ(sink_->waitFor("contact-deleted"), (Json{{"contactId", idText}}));

  // One stored call, a page of the history, then none.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The record is handed to the history directly, without a real call. Its "IN" and 5550100 are
  // what the direction filter and the search text "5550" below must match. Waiting for
  // cdr-record-added makes sure it is stored before the page is requested.
  store::CdrManager::getInstance().onCallEnded("call-1", "5550100", "Caller", "IN", now - 20, now - 15, "1001", "Me");
  ASSERT_TRUE(sink_->waitFor("cdr-record-added").is_object());
  ASSERT_TRUE(send("load-cdr", {{"direction", "IN"}, {"search", "5550"}, {"limit", "5"}, {"offset", ""}}));
  const Json page = sink_->waitFor("cdr-loaded");
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page["limit"], 5);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["total"], 1);
  ASSERT_EQ(page["count"], 1);
  EXPECT_EQ(page["records"][0]["callId"], "call-1");

  ASSERT_TRUE(send("clear-cdr"));
  EXPECT_EQ(sink_->waitFor("cdr-cleared"), (Json{{"cleared", true}}));
  ASSERT_TRUE(send("load-cdr"));
  // Matching on a total of 0 passes over the earlier page, whose total was 1. This request names
  // no limit, so 100 is the default.
  const Json empty = sink_->waitFor("cdr-loaded", withField("total", 0));
  ASSERT_TRUE(empty.is_object());
  EXPECT_EQ(empty["limit"], 100);
}

// Busy-lamp keys against sipp as an exchange with presence.
TEST_F(GuiEngineTest, PresenceOperationsTrackAndForgetExtensions) {
  sipstack::testing::SippPeer exchange(std::string(CALL_PEERS_DIR) + "/presence_exchange.xml", {}, 50, 60);
  registerWith(exchange.hostPort());
  // Asks for the current statuses and returns their extensions in the order reported. It counts
  // first because every query leaves another event of the same type behind; an empty list is
  // expected to be announced as well.
  auto tracked = [&]() {
    const int before = sink_->count("dss-bulk-status-update");
    EXPECT_TRUE(send("get-buddy-statuses"));
    for (int i = 0; i < 300 && sink_->count("dss-bulk-status-update") == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> extensions;
    const Json bulk = sink_->last("dss-bulk-status-update");
    for (const Json& s : bulk["statuses"]) extensions.push_back(s["contactId"]);
    return extensions;
  };
  EXPECT_EQ(tracked(), std::vector<std::string>{});
  ASSERT_TRUE(send("add-buddy", {{"Extension", "2001"}, {"Name", "Ann"}, {"department", "D"}}));
  EXPECT_EQ(tracked(), std::vector<std::string>{"2001"});
  // The key is spelled "extension" here and "Extension" when adding; both must be understood.
  ASSERT_TRUE(send("remove-buddy", {{"extension", "2001"}}));
  EXPECT_EQ(tracked(), std::vector<std::string>{});

  // A busy-lamp contact of the store is subscribed by subscribe-all-buddies.
  ASSERT_TRUE(send("create-contact", {{"name", "Bo"}, {"number", "2002"}, {"isDss", "true"}}));
  // The contact has to be in the store before subscribe-all-buddies reads it. As 2001 was removed
  // above, 2002 must then be the only extension tracked.
  ASSERT_TRUE(sink_->waitFor("contact-created").is_object());
  ASSERT_TRUE(send("subscribe-all-buddies"));
  EXPECT_EQ(tracked(), std::vector<std::string>{"2002"});
}

}  // namespace
