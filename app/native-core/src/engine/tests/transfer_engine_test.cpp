// Transfers, park and retrieve through the engine on the real stack (null
// sound device), with sipp as the exchange: the '#' of a blind transfer's or
// park's target goes out escaped; a transfer is reported done only
// when the far end says so (final 2xx sipfrag, or its BYE after a bare 202),
// a refused REFER or a failing sipfrag is a failure; an attended transfer's
// REFER names the second call's dialog; a park counts only when the orbit
// took the call, and a parked call still reaches the call history; a retrieve
// carries the parked session in its INVITE; a conference bridge that never
// gets audio gives up without keeping the channel lock while it waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer_fixture.h"
#include "store/database_manager.h"

namespace {

using engine::SipManager;
using enginetest::member;

// The traced message with this start line that belongs to the call.
std::string messageOfCall(const std::string& trace, const std::string& startLine, const std::string& callId) {
  size_t p = 0;
  while ((p = trace.find("\n" + startLine, p)) != std::string::npos) {
    const size_t end = trace.find("\n\n", p + 1);
    const std::string msg = trace.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
    if (msg.find("Call-ID: " + callId) != std::string::npos) return msg;
    p = end == std::string::npos ? trace.size() : end;
  }
  return "";
}

// Registered with the transfer exchange, with a store for the call history.
class TransferEngineTest : public enginetest::EngineFixture {
 protected:
  void beforeEngineStarts() override {
    ASSERT_TRUE(store::DatabaseManager::getInstance().open(dir_ + "/store.db"));
    store::DatabaseManager::getInstance().setCurrentUser("1001");
  }
  void afterEngineStopped() override { store::DatabaseManager::getInstance().close(); }
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    registerWith(std::string(TRANSFER_PEERS_DIR) + "/transfer_exchange.xml");
  }
  std::string logs() const { return exchange_->logs(); }
};

TEST_F(TransferEngineTest, BlindTransferIsReportedByTheFarEndsOutcome) {
  SipManager& m = SipManager::getInstance();
  struct Case {
    const char* number;
    const char* event;    // the outcome event
    const char* message;  // its Message, "" for success
    bool farEndHangsUp;
  };
  const Case cases[] = {
      {"3001", "transfer-completed", "", true},                                         // 202, NOTIFY 100, 200, BYE
      {"3005", "transfer-completed", "", true},                                         // 202, then BYE
      {"3002", "transfer-failed", "Transfer failed: 603 Decline", false},               // REFER refused
      {"3003", "transfer-failed", "Transfer failed: 503 Service Unavailable", false},   // NOTIFY 503
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string callId = talkingCall(c.number);
    // A feature code: its '#' goes out escaped.
    ASSERT_TRUE(m.blindTransfer(callId, "*72#7000", false));
    // Nothing is reported while the REFER is only sent.
    EXPECT_EQ(sink_->count("transfer-completed", callId), 0);
    const std::string outcome = sink_->waitFor(c.event, callId);
    ASSERT_NE(outcome, "") << logs();
    if (*c.message) {
      EXPECT_EQ(member(outcome, "Message"), c.message);
      EXPECT_EQ(sink_->count("transfer-completed", callId), 0);
      EXPECT_TRUE(m.hangupCall(callId));
    } else {
      EXPECT_EQ(member(outcome, "Status"), "success");
      EXPECT_EQ(sink_->count("transfer-failed", callId), 0);
    }
    ASSERT_NE(sink_->waitFor("call-disconnected", callId), "");
    EXPECT_EQ(sink_->count("transfer-completed", callId) + sink_->count("transfer-failed", callId), 1);
  }
  const std::string target = "<sip:*72%237000@" + exchange_->hostPort() + ">";
  EXPECT_NE(logs().find("REFER number=3001 Refer-To: " + target + " Referred-By: <sip:1001@"), std::string::npos)
      << logs();
}

TEST_F(TransferEngineTest, AttendedTransferReplacesTheSecondDialog) {
  SipManager& m = SipManager::getInstance();
  const std::string first = talkingCall("3006");
  const std::string second = talkingCall("3007");
  EXPECT_FALSE(m.attendedTransfer(first + ", " + second, ""));  // no trimming: the second is not found
  EXPECT_EQ(member(sink_->waitFor("attended-transfer-failed"), "Message"),
            "One or both calls not found for attended transfer");

  ASSERT_TRUE(m.attendedTransfer(first + "," + second, ""));
  const std::string done = sink_->waitFor("attended-transfer-completed");
  ASSERT_NE(done, "") << sink_->waitFor("attended-transfer-failed", "Attended transfer failed", 10) << logs();
  EXPECT_EQ(member(done, "CallId"), first + "," + second);
  EXPECT_EQ(member(done, "Status"), "success");
  ASSERT_NE(sink_->waitFor("call-disconnected", first), "");

  // Replaces names the second call as its far end knows it: its own tag is
  // the to-tag, ours the from-tag.
  const std::string trace = exchange_->messages();
  const std::string farTag = sipstack::testing::tagIn(messageOfCall(trace, "SIP/2.0 200 OK", second), "To:");
  const std::string ourTag = sipstack::testing::tagIn(messageOfCall(trace, "INVITE sip:3007@", second), "From:");
  ASSERT_FALSE(farTag.empty());
  ASSERT_FALSE(ourTag.empty());
  std::string escaped;
  for (char ch : second) escaped += ch == '@' ? std::string("%40") : std::string(1, ch);
  const std::string want = "?Require=replaces&Replaces=" + escaped + "%3Bto-tag%3D" + farTag + "%3Bfrom-tag%3D" + ourTag;
  EXPECT_NE(logs().find("REFER number=3006 Refer-To: <sip:"), std::string::npos) << logs();
  EXPECT_NE(logs().find(want), std::string::npos) << logs() << "\nwant: " << want;
  EXPECT_TRUE(m.hangupCall(second));
  ASSERT_NE(sink_->waitFor("call-disconnected", second), "");
}

TEST_F(TransferEngineTest, ParkCountsOnlyWhenTheOrbitTookTheCall) {
  SipManager& m = SipManager::getInstance();
  // The orbit takes it: "call-parked" only, and a call record.
  // An orbit reached through a feature code: its '#' goes out escaped.
  const std::string parked = talkingCall("3001");
  ASSERT_TRUE(m.parkCall(parked, "*70#701"));
  EXPECT_FALSE(m.parkCall(parked, "*70#701"));
  EXPECT_EQ(member(sink_->waitFor("park-failed", parked), "Message"), "Park already in progress");
  const std::string event = sink_->waitFor("call-parked", parked);
  ASSERT_NE(event, "");
  EXPECT_EQ(member(event, "ParkSlot"), "*70#701");
  EXPECT_EQ(member(event, "Status"), "parked");
  EXPECT_NE(sink_->waitFor("cdr-record-added", parked), "");
  EXPECT_EQ(sink_->count("call-disconnected", parked), 0);
  EXPECT_NE(logs().find("REFER number=3001 Refer-To: <sip:*70%23701@" + exchange_->hostPort() + ">"),
            std::string::npos)
      << logs();

  // The caller leaves before the orbit took the call (the exchange's final
  // NOTIFY after its BYE says so): the park failed and the call ended as any
  // other.
  const std::string gone = talkingCall("3004");
  ASSERT_TRUE(m.parkCall(gone, "702"));
  ASSERT_NE(sink_->waitFor("call-disconnected", gone), "");
  EXPECT_EQ(member(sink_->waitFor("park-failed", gone), "Message"), "Park failed: blind transfer error");
  EXPECT_EQ(sink_->count("call-parked", gone), 0);
  EXPECT_NE(sink_->waitFor("cdr-record-added", gone), "");

  // A refused REFER: "transfer-failed", then "park-failed"; the call stays
  // and can be parked again.
  const std::string refused = talkingCall("3002");
  ASSERT_TRUE(m.parkCall(refused, "703"));
  EXPECT_EQ(member(sink_->waitFor("transfer-failed", refused), "Message"), "Transfer failed: 603 Decline");
  EXPECT_EQ(member(sink_->waitFor("park-failed", refused), "Message"), "Park failed: blind transfer error");
  const std::vector<std::string> order = sink_->typesWith(refused);
  const auto tf = std::find(order.begin(), order.end(), "transfer-failed");
  const auto pf = std::find(order.begin(), order.end(), "park-failed");
  EXPECT_TRUE(tf < pf);
  EXPECT_TRUE(m.parkCall(refused, "703"));  // accepted again: the flag was cleared
  EXPECT_TRUE(m.hangupCall(refused));
  ASSERT_NE(sink_->waitFor("call-disconnected", refused), "");
  EXPECT_EQ(sink_->count("call-parked", refused), 0);
}

TEST_F(TransferEngineTest, RetrieveCarriesTheParkedSessionAndReportsTheAnswer) {
  SipManager& m = SipManager::getInstance();
  const std::string localUuid = m.retrieveParkedCall("4001", "sess-4001", "701", "");
  ASSERT_FALSE(localUuid.empty());
  // A second retrieve of the same session while the first rings.
  EXPECT_EQ(m.retrieveParkedCall("4001", "sess-4001", "701", ""), "");
  EXPECT_EQ(member(sink_->waitFor("retrieve-parked-failed", "sess-4001"), "Message"),
            "Retrieve already in progress for this parked call");
  const std::string dial = sink_->waitFor("dial", "\"Number\":\"4001\"");
  EXPECT_EQ(member(dial, "Name"), "Parked Call");
  const std::string callId = member(dial, "CallId");
  const std::string retrieved = sink_->waitFor("parked-call-retrieved", callId);
  ASSERT_NE(retrieved, "");
  EXPECT_EQ(member(retrieved, "ParkSlot"), "701");
  EXPECT_EQ(member(retrieved, "Status"), "retrieved");
  EXPECT_EQ(member(retrieved, "SessionUuid"), "sess-4001");
  EXPECT_NE(logs().find("number=4001 from="), std::string::npos);
  EXPECT_NE(logs().find("connect= sess-4001"), std::string::npos) << logs();
  EXPECT_TRUE(m.hangupCall(callId));
  ASSERT_NE(sink_->waitFor("call-disconnected", callId), "");

  // Nobody answers: the failure pair, no call record, and the session may be
  // retrieved again.
  ASSERT_FALSE(m.retrieveParkedCall("4002", "sess-4002", "", "Ann").empty());
  const std::string failed = sink_->waitFor("retrieve-parked-failed", "\"Status\":\"failed\"");
  ASSERT_NE(failed, "");
  EXPECT_EQ(member(failed, "ParkSlot"), "4002");
  EXPECT_EQ(member(failed, "Message"), "Park slot empty or call already retrieved");
  const std::string unanswered = member(failed, "CallId");
  EXPECT_EQ(member(sink_->waitFor("call-disconnected", unanswered), "Message"), "Park retrieve failed");
  EXPECT_EQ(sink_->count("cdr-record-added", unanswered), 0);
  EXPECT_FALSE(m.retrieveParkedCall("4002", "sess-4002", "", "Ann").empty());
  EXPECT_TRUE(sink_->waitCount("call-disconnected", "\"Number\":\"4002\"", 2));
}

// A bridge whose audio never comes (the far end holds the call) gives up after
// its attempts with the bridge-timeout failure, and the waiting between
// attempts never keeps the channel lock: other call-control entries go on.
TEST_F(TransferEngineTest, ABridgeWithoutAudioGivesUpWithoutHoldingTheChannelLock) {
  SipManager& m = SipManager::getInstance();
  const std::string held = talkingCall("3007");
  const std::string silent = talkingCall("3008");  // the far end holds it; holds 3007
  ASSERT_NE(sink_->waitFor("call-hold", held), "");
  ASSERT_TRUE(m.mergeCalls("", silent + "," + held));
  std::chrono::milliseconds longest{0};
  std::string failed;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (failed.empty() && std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(m.getStateSnapshot(), "");  // takes the channel lock
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    failed = sink_->waitFor("conference-failed", "", 50);
  }
  ASSERT_NE(failed, "");
  EXPECT_EQ(member(failed, "Message"), "3-party conference failed: audio not ready on both calls (bridge timeout)");
  EXPECT_LT(longest.count(), 1000) << "the channel lock was held while the bridge waited";
  EXPECT_EQ(sink_->count("conference-started"), 0);
  {
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    for (const std::string& id : {held, silent}) {
      const int index = m.findChannelIndex(id);
      ASSERT_GE(index, 0);
      EXPECT_FALSE(m.channels[index].info.inConference);
    }
  }
  for (const std::string& id : {held, silent}) {
    EXPECT_TRUE(m.hangupCall(id));
    EXPECT_NE(sink_->waitFor("call-disconnected", id), "");
  }
}

}  // namespace
