// Call control racing the far end, on the running engine (null sound device)
// with sipp exchanges: calls that the far end ends at once while the agent
// mutes and unmutes every call in a loop, a call object deleted while one of
// its callbacks still runs, and hold and resume asked right after the far
// end's re-INVITE crossed the agent's.
#include <atomic>
#include <string>
#include <thread>

#include "engine/active_call.h"
#include "engine_call_fixture.h"

namespace {

using engine_test::EngineCallTest;
using engine_test::member;

const std::string kPeers = OP_PEERS_DIR;

class CallRacesTest : public EngineCallTest {
 protected:
  void SetUp() override {
    // The mute loop emits its events by the thousand: only counted.
    events_ = std::make_shared<engine_test::EventLog>(std::set<std::string>{"call-muted", "call-unmuted"});
    EngineCallTest::SetUp();
  }
};

// The far end answers and sends BYE right after the agent's ACK, call after
// call, while JavaScript mutes and unmutes all calls as fast as it can: the
// stack ends each call's stream under the mute loop, which must find a
// medium that has gone inert, never a freed one.
// A freed medium is read without a visible effect, so only the sanitizer
// build (its ASan stage of the CI) sees this test fail. Each call gives the
// loop one short window between the stream's end and the engine's report of
// it; a loop that touched a freed medium was caught in about one call of
// five there, hence the number of calls.
TEST_F(CallRacesTest, MutingAllCallsWhileTheFarEndHangsUpRightAfterTheAnswer) {
  registerAt(kPeers + "/races_exchange.xml");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread muter([&] {
    bool mute = true;
    while (!stop.load()) {
      EXPECT_TRUE(m().setMute("", mute));
      mute = !mute;
      ++rounds;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(m().makeCall("6001", "", false, "", "").empty());
    ASSERT_TRUE(events_->waitCount("call-disconnected", "\"Number\":\"6001\"", static_cast<size_t>(i + 1), 10000))
        << exchange_->logs();
  }
  stop = true;
  muter.join();
  EXPECT_GT(rounds.load(), kCalls);
  EXPECT_EQ(events_->count("call-connected"), static_cast<size_t>(kCalls));
  EXPECT_EQ(events_->countedSeen(), static_cast<size_t>(rounds.load()));
  // Every channel is free again.
  {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    for (const engine::CallChannel& ch : m().channels) EXPECT_FALSE(ch.active);
  }
}

}  // namespace

namespace {

// The agent's second hang-up tears the channel down itself, not from the
// stack's report, so the call object is deleted 100 ms later while that
// report may still be running in it (here: waiting for the channel lock).
// The deletion waits for the running callback before anything of the object
// goes; the callback then ends on a whole object that no channel holds.
// The callback reads the freed object without a visible effect, so only the
// sanitizer build (its ASan stage of the CI) sees this test fail; the order
// is made by the test, so one call hits it every time.
TEST_F(CallRacesTest, ACallObjectIsDestroyedOnlyAfterItsRunningCallbackReturned) {
  registerAt(kPeers + "/races_exchange.xml");
  // Long enough for the call object's number and name to live on the heap.
  const std::string number = "600200300400500600700";
  const std::string callId = talkingCall(number);
  ASSERT_FALSE(callId.empty());
  const int32_t threadsBefore = m().trackedThreadCountForTest();
  {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    ASSERT_TRUE(m().hangupCall(callId));
    // The hang-up's DISCONNECTED report reaches the call object, logs its
    // state and waits for this lock.
    ASSERT_TRUE(engine_test::waitUntil(
        [&] { return sipLog().find("Call state: DISCONNECTED [6] callId=" + callId) != std::string::npos; }, 10000))
        << sipLog();
    ASSERT_TRUE(m().hangupCall(callId));  // marked already: the teardown runs here
    EXPECT_EQ(engine_test::member(events_->waitFor("call-disconnected", callId, 0), "CallId"), callId);
    // The deletion thread wakes 100 ms later and deletes the object (or
    // waits in the deletion for the callback): a second is ample, and well
    // inside the 3 s for which the stack waits for a running callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  EXPECT_TRUE(engine_test::waitUntil(
      [&] { return sipLog().find("Call not found in any channel slot, callId=" + callId) != std::string::npos; },
      5000));
  EXPECT_TRUE(engine_test::waitUntil([&] { return m().trackedThreadCountForTest() <= threadsBefore; }, 5000));
  EXPECT_EQ(events_->count("call-disconnected", callId), 1u);
}

}  // namespace

namespace {

using engine_test::loggedValues;
using engine_test::waitUntil;

// The far end answers the agent's hold re-INVITE 491 and sends its own offer,
// which the agent answers with the hold it wants: the hold completes through
// it while the stack still owes the 491'd re-INVITE a resend. A resume asked
// in that window supersedes the resend and is acted on.
TEST_F(CallRacesTest, AResumeRightAfterAHoldCompletedThroughAGlareIsActedOn) {
  registerAt(kPeers + "/races_exchange.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/glare_far_end_caller.xml");
  ASSERT_FALSE(callId.empty());

  ASSERT_TRUE(m().holdCall(callId));
  ASSERT_NE(events_->waitFor("call-hold", callId), "");
  ASSERT_TRUE(events_->waitCount("call-control", "\"phase\":\"completed\",\"op\":\"hold\"", 1));
  ASSERT_TRUE(m().unholdCall(callId));
  EXPECT_NE(events_->waitFor("call-unhold", callId, 10000), "") << sipLog();
  EXPECT_TRUE(events_->waitCount("call-control", "\"phase\":\"completed\",\"op\":\"unhold\"", 1, 2000));
  EXPECT_EQ(events_->count("call-control", "\"phase\":\"failed\""), 0u);
  EXPECT_FALSE(channelInfo(callId).isOnHold);
  EXPECT_TRUE(waitUntil([&] { return loggedValues(*farEnd, "re-INVITE dir=").size() >= 2; }, 5000));
  EXPECT_EQ(loggedValues(*farEnd, "re-INVITE dir=").back(), "sendrecv") << farEnd->logs();

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

// The far end crosses the agent's resume with its own offer: the resume
// completes through it while the stack owes its 491'd re-INVITE a resend. A
// call placed in that window holds this one (the auto-hold takes the place
// of the resend), so the agent never talks on two calls at once.
TEST_F(CallRacesTest, AnAutoHoldRightAfterAResumeCompletedThroughAGlareIsActedOn) {
  registerAt(kPeers + "/races_exchange.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string first = answerCallOf(farEnd, kPeers + "/glare_on_resume_caller.xml");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(m().holdCall(first));
  ASSERT_TRUE(events_->waitCount("call-control", "\"phase\":\"completed\",\"op\":\"hold\"", 1));
  ASSERT_TRUE(m().unholdCall(first));
  ASSERT_TRUE(events_->waitCount("call-control", "\"phase\":\"completed\",\"op\":\"unhold\"", 1));

  const std::string second = talkingCall("6002");
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(events_->waitCount("call-hold", first, 2, 8000)) << sipLog();
  EXPECT_TRUE(waitUntil([&] { return channelInfo(first).isOnHold; }, 5000));
  EXPECT_FALSE(channelInfo(second).isOnHold);
  EXPECT_EQ(events_->count("call-control", "\"phase\":\"failed\""), 0u);
  EXPECT_TRUE(waitUntil([&] { return loggedValues(*farEnd, "re-INVITE dir=").size() >= 3; }, 5000));
  EXPECT_EQ(loggedValues(*farEnd, "re-INVITE dir="), (std::vector<std::string>{"sendonly", "sendrecv", "sendonly"}))
      << farEnd->logs();

  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(m().hangupCall(id));
    EXPECT_NE(events_->waitFor("call-disconnected", id), "");
  }
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

// The stack's own resend of the re-INVITE that the far end crossed is on the
// wire (the far end answers it late) when the agent resumes the call: the
// resume waits for that transaction to end and then goes out, instead of
// failing.
TEST_F(CallRacesTest, AResumeWhileTheStacksResendIsUnderWayWaitsForItsEnd) {
  registerAt(kPeers + "/races_exchange.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/glare_slow_far_end_caller.xml");
  ASSERT_FALSE(callId.empty());
  ASSERT_TRUE(m().holdCall(callId));
  ASSERT_TRUE(events_->waitCount("call-control", "\"phase\":\"completed\",\"op\":\"hold\"", 1));
  // The resend reaches the far end, which keeps it unanswered for 1.5 s.
  ASSERT_TRUE(waitUntil([&] { return loggedValues(*farEnd, "re-INVITE dir=").size() == 2; }, 6000));
  ASSERT_TRUE(m().unholdCall(callId));
  EXPECT_TRUE(opState(callId).awaitingInviteEnd);
  EXPECT_NE(events_->waitFor("call-unhold", callId, 8000), "") << sipLog();
  EXPECT_EQ(events_->count("call-control", "\"phase\":\"failed\""), 0u);
  EXPECT_FALSE(channelInfo(callId).isOnHold);
  EXPECT_EQ(loggedValues(*farEnd, "re-INVITE dir="), (std::vector<std::string>{"sendonly", "sendonly", "sendrecv"}))
      << farEnd->logs();

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

}  // namespace
