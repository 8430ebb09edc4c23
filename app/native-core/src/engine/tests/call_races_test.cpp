// Call control racing the far end, on the running engine (null sound device)
// with sipp exchanges: calls that the far end ends at once while the agent
// mutes and unmutes every call in a loop, and a call object deleted while
// one of its callbacks still runs.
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
  constexpr int kCalls = 25;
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
    // The hang-up's DISCONNECTED report reaches the call object and waits
    // for this lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m().hangupCall(callId));  // marked already: the teardown runs here
    EXPECT_EQ(engine_test::member(events_->waitFor("call-disconnected", callId, 0), "CallId"), callId);
    // The deletion thread wakes meanwhile and deletes the object.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(engine_test::waitUntil(
      [&] { return sipLog().find("Call not found in any channel slot, callId=" + callId) != std::string::npos; },
      5000));
  EXPECT_TRUE(engine_test::waitUntil([&] { return m().trackedThreadCountForTest() <= threadsBefore; }, 5000));
  EXPECT_EQ(events_->count("call-disconnected", callId), 1u);
}

}  // namespace
