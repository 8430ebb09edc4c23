// SipManager's channel table helpers, local identifiers and counted threads,
// without a running stack.
#include "engine/sip_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace {

using engine::SipManager;

// The channel and thread tests work on the one process-wide manager, so what they change has to be
// undone. ChannelTest writes slots of the channel table directly, under the channel lock, and
// resets the whole table after each test. The thread test compares with the count it found at the
// start and waits for its thread to end. The remaining tests check operation state, identifiers
// and code lookups, and need no manager.
class ChannelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    for (engine::CallChannel& ch : m.channels) ch = engine::CallChannel{};
  }
  // The caller must hold channelMutex; the analysis is switched off here, so the compiler does not
  // check that.
  void occupy(int index, const std::string& callId, const std::string& localUuid, bool active = true)
      NO_THREAD_SAFETY_ANALYSIS {
    m.channels[index].active = active;
    m.channels[index].info.index = index;
    m.channels[index].info.callId = callId;
    m.channels[index].info.localUuid = localUuid;
  }
  SipManager& m = SipManager::getInstance();
};

TEST_F(ChannelTest, LookupsSkipFreeChannelsAndPreferTheLowestIndex) {
  common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
  occupy(3, "", "uuid-3");
  occupy(5, "call-x", "uuid-5");
  occupy(7, "call-free", "uuid-7", false);
  occupy(9, "shared", "uuid-9");
  occupy(2, "c2", "shared");
  struct Case {
    const char* id;
    int expected;
  };
  // The empty id must not match channel 3, whose callId is empty. "shared" is the localUuid of
  // channel 2 and the callId of channel 9, and the lower index wins although it was filled later.
  for (const Case& c : {Case{"", -1}, Case{"uuid-3", 3}, Case{"call-x", 5}, Case{"uuid-5", 5},
                        Case{"call-free", -1}, Case{"shared", 2}, Case{"CALL-X", -1}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(m.findChannelIndex(c.id), c.expected);
  }
  EXPECT_EQ(m.callAtChannel(32), nullptr);
  EXPECT_EQ(m.callAtChannel(-1), nullptr);
  // Slot 7 has a callId but is not active, so it counts as free.
  EXPECT_EQ(m.callAtChannel(7), nullptr);

  m.channels[4].info.inConference = true;
  m.channels[4].info.partnerCallId = "p";
  // Clearing index 40 must not touch channel 4.
  m.clearConferenceState(40);
  EXPECT_TRUE(m.channels[4].info.inConference);
  m.clearConferenceState(4);
  EXPECT_FALSE(m.channels[4].info.inConference);
  EXPECT_EQ(m.channels[4].info.partnerCallId, "");
}

TEST(OpRunnerStateTest, ResetOpKeepsWishesAndRetries) {
  engine::OpRunnerState op;
  op.opInFlight = engine::kOpHold;
  op.reinvitePending = op.mediaConfirmed = op.tsxDone = true;
  op.opStartMs = op.opDeadlineMs = 5;
  op.opRetries = 1;
  op.appliedVideoTx = false;
  op.wantHold = true;
  op.resetOp();
  EXPECT_EQ(op.opInFlight, engine::kOpNone);
  EXPECT_FALSE(op.reinvitePending || op.mediaConfirmed || op.tsxDone);
  EXPECT_EQ(op.opStartMs + op.opDeadlineMs, 0);
  // The retry count outlives a reset, so attempts at the same operation add up instead of starting
  // again from zero.
  EXPECT_EQ(op.opRetries, 1);
  EXPECT_FALSE(op.appliedVideoTx);
  EXPECT_TRUE(op.wantHold);
}

TEST(UuidTest, VersionFourLayoutAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = engine::generateUuid();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[14], '4');
    // Position 19 holds the variant, whose top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(FormatTest, OptionalIntAndEchoCancellerCodes) {
  EXPECT_EQ(engine::formatOptionalInt(false, 7), "omit");
  EXPECT_EQ(engine::formatOptionalInt(true, -1), "-1");
  struct Case {
    const char* name;
    unsigned code;
    bool unknown;
  };
  // An unknown name also gets code 4, the same as "aec3", so only the flag tells them apart. Names
  // are case-sensitive: "WebRTC" is unknown.
  for (const Case& c : {Case{"default", 0, false}, Case{"speex", 1, false}, Case{"simple", 2, false},
                        Case{"webrtc", 3, false}, Case{"webrtc_aec3", 4, false}, Case{"aec3", 4, false},
                        Case{"WebRTC", 4, true}, Case{"", 4, true}}) {
    SCOPED_TRACE(c.name);
    bool unknown = false;
    EXPECT_EQ(engine::echoCancellerCode(c.name, &unknown), c.code);
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(TrackedThreadTest, CountReturnsAndEntryIsGoneWhenTheThreadEnds) {
  SipManager& m = SipManager::getInstance();
  const int32_t before = m.trackedThreadCountForTest();
  std::atomic<bool> release{false};
  {
    // The thread is started with the channel lock held, so starting one must work from code that
    // already owns it.
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    m.startTrackedThread([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  // The thread cannot end before release is set, so the count is steady here; it must already be
  // raised when startTrackedThread returns.
  EXPECT_EQ(m.trackedThreadCountForTest(), before + 1);
  release = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (m.trackedThreadCountForTest() != before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(m.trackedThreadCountForTest(), before);
  common::LockGuard<common::Mutex> lock(m.trackedThreadsMutex);
  // Nothing waits between the count and this check, so the entry has to be removed no later than
  // the count drops.
  EXPECT_TRUE(m.trackedThreads.empty());
}

}  // namespace
