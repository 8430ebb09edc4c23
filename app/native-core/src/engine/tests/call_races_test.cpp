// Call control racing the far end, on the running engine (null sound device)
// with sipp exchanges: calls that the far end ends at once while the agent
// mutes and unmutes every call in a loop.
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
