// The OpRunner's video side on the real stack with sipp far ends: the remote
// key-frame INFO of a resumed video call (one request, none while held, none
// after a shutdown cut its wait short), and camera requests queued behind a
// hold or refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "op_runner_fixture.h"

namespace engine_test {
namespace {

TEST_F(OpRunnerTest, ShutdownDuringTheKeyFrameFollowUpsWaitSendsNothing) {
  setTimings(2000, 3000);
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/far_end_caller.xml");
  ASSERT_FALSE(callId.empty());
  {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    const int index = m().findChannelIndex(callId);
    ASSERT_GE(index, 0);
    m().channels[index].info.isVideoCall = true;
    m().spawnKeyframeFollowUp(index);
  }
  // Shutdown, with the follow-up in its wait, waits for the counted thread,
  // which leaves at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(m().trackedThreadCountForTest(), 1);
  const auto start = Clock::now();
  EXPECT_TRUE(m().shutdown());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(m().trackedThreadCountForTest(), 0);
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
  EXPECT_EQ(farEnd->logs().find("INFO type="), std::string::npos) << farEnd->logs();
}

TEST_F(OpRunnerTest, TheKeyFrameFollowUpSendsOneInfoToAnUnheldVideoCall) {
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/far_end_caller.xml");
  ASSERT_FALSE(callId.empty());

  // The stack has no video streams yet: the channel is marked a video call.
  int index = -1;
  int64_t spawnedAt = 0;
  {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    index = m().findChannelIndex(callId);
    ASSERT_GE(index, 0);
    m().channels[index].info.isVideoCall = true;
    spawnedAt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    m().spawnKeyframeFollowUp(index);
  }
  ASSERT_TRUE(farEnd->waitForMessage("INFO ", 3000)) << farEnd->messages();
  const std::string info = farEnd->message("INFO ");
  EXPECT_NE(info.find("Content-Type: application/media_control+xml"), std::string::npos) << info;
  EXPECT_NE(info.find("Content-Length: 171"), std::string::npos) << info;
  // The body, line by line (the trace may drop the carriage returns).
  std::string trace = farEnd->messages();
  trace.erase(std::remove(trace.begin(), trace.end(), '\r'), trace.end());
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<media_control>\n <vc_primitive>\n  <to_encoder>\n"
      "   <picture_fast_update/>\n  </to_encoder>\n </vc_primitive>\n</media_control>\n";
  EXPECT_NE(trace.find("Content-Length: 171\n\n" + body), std::string::npos) << trace;
  {
    // Just before the request the call's quiet period was extended to 8 s.
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    const int64_t quiet = m().channels[index].call->keyframeQuietUntilMs.load();
    EXPECT_GE(quiet, spawnedAt + 100 + 8000);
    // A shorter or negative extension never moves it back.
    m().channels[index].call->extendKeyframeQuietPeriod(10);
    m().channels[index].call->extendKeyframeQuietPeriod(-5);
    EXPECT_EQ(m().channels[index].call->keyframeQuietUntilMs.load(), quiet);
  }

  // Held again before the follow-up wakes: no request.
  EXPECT_TRUE(m().holdCall(callId));
  ASSERT_NE(events_->waitFor("call-hold", callId), "");
  {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    m().spawnKeyframeFollowUp(index);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NE(farEnd->logs().find("INFO type=application/media_control+xml"), std::string::npos)
      << farEnd->logs();
  size_t infos = 0;
  for (size_t p = trace.find("\nINFO "); p != std::string::npos; p = trace.find("\nINFO ", p + 1)) ++infos;
  trace = farEnd->messages();
  size_t infosNow = 0;
  for (size_t p = trace.find("\nINFO "); p != std::string::npos; p = trace.find("\nINFO ", p + 1)) ++infosNow;
  EXPECT_EQ(infos, 1u);
  EXPECT_EQ(infosNow, 1u);

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

TEST_F(OpRunnerTest, ACameraRequestWhileAHoldIsInFlightIsQueuedAndRefusedForAnAudioCall) {
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/far_end_caller.xml");
  ASSERT_FALSE(callId.empty());

  // An audio-only call, an unknown and an empty identifier: refused, nothing
  // emitted.
  EXPECT_FALSE(m().setVideoEnabled(callId, false));
  EXPECT_FALSE(m().setVideoEnabled("no-such-call", false));
  EXPECT_FALSE(m().setVideoEnabled("", true));
  EXPECT_TRUE(events_->all("call-control").empty());
  EXPECT_TRUE(opState(callId).wantVideoTx);

  // Marked a video call (the sipp far end has no video), the request made
  // while the HOLD is in flight waits for it: "busy".
  {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    m().channels[m().findChannelIndex(callId)].info.isVideoCall = true;
    EXPECT_TRUE(m().holdCall(callId));
    EXPECT_EQ(m().channels[m().findChannelIndex(callId)].op.opInFlight, engine::kOpHold);
    EXPECT_TRUE(m().setVideoEnabled(callId, false));
    const engine::OpRunnerState op = m().channels[m().findChannelIndex(callId)].op;
    EXPECT_FALSE(op.wantVideoTx);
    EXPECT_TRUE(op.appliedVideoTx);
    EXPECT_EQ(op.opInFlight, engine::kOpHold);
    EXPECT_FALSE(m().channels[m().findChannelIndex(callId)].call->videoTxActive.load());
  }
  EXPECT_EQ(dataOf(events_->all("video-tx-changed")),
            (std::vector<std::string>{"{\"CallId\":\"" + callId + "\",\"SessionUuid\":\"" + sessionUuid_ +
                                      "\",\"enabled\":false,\"queued\":true,\"reason\":\"busy\",\"IsVIP\":false,"
                                      "\"VipLevel\":0}"}));
  EXPECT_EQ(dataOf(events_->all("call-control", "apply-tx")),
            (std::vector<std::string>{"{\"CallId\":\"" + callId + "\",\"SessionUuid\":\"" + sessionUuid_ +
                                      "\",\"phase\":\"accepted\",\"op\":\"apply-tx\",\"wantHeld\":true,"
                                      "\"wantVideoTx\":false,\"isHeld\":false,\"videoTxEnabled\":false,"
                                      "\"reason\":\"queued_while_busy\",\"IsVIP\":false,\"VipLevel\":0}"}));
  ASSERT_NE(events_->waitFor("call-hold", callId), "");
  // Held: the camera stays as applied until the resume.
  EXPECT_TRUE(opState(callId).appliedVideoTx);

  // Tearing down: refused.
  {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    engine::CallChannel& ch = m().channels[m().findChannelIndex(callId)];
    ch.op.tearingDown = true;
    EXPECT_FALSE(m().setVideoEnabled(callId, true));
    EXPECT_FALSE(ch.op.wantVideoTx);
    ch.op.tearingDown = false;
  }

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();

  const std::string log = sipLog();
  for (const std::string& line :
       {"setVideoEnabled: call has no video media: " + callId, std::string("setVideoEnabled: unknown call no-such-call"),
        "setVideoEnabled: queued wantVideoTx=0 for " + callId, "setVideoEnabled: call tearing down: " + callId})
    EXPECT_NE(log.find("SipManager - " + line + "\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace engine_test
