// The OpRunner on the real stack (null sound device) with sipp as the far
// end: hold and resume on the wire and in the "call-control", "call-hold" and
// "call-unhold" events, far ends that refuse the hold or the resume (time-out
// at the deadline, bounded restarts), far ends that answer the hold without
// SDP or challenge it twice (restarted on the wire, then a resume; also as a
// merge leg), a wait for the stack's INVITE under way that ends at the
// operation's deadline, a re-INVITE glare, a hold and resume by the far end,
// requests and a hang-up while an operation is in flight, and the auto-hold
// of the talking call when another one starts. The deadlines are shortened
// through the engine's test timings, except in the one test of the real
// deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "op_runner_fixture.h"

namespace engine_test {
namespace {

TEST_F(OpRunnerTest, HoldAndResumeGoOnTheWireAndReportEachStep) {
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/far_end_caller.xml");
  ASSERT_FALSE(callId.empty());

  EXPECT_TRUE(m().holdCall(callId));
  ASSERT_NE(events_->waitFor("call-hold", callId), "");
  ASSERT_TRUE(events_->waitCount("call-control", "\"completed\"", 1));
  // Held and idle: a replay without signalling, then the rate limit.
  EXPECT_TRUE(m().holdCall(callId));
  EXPECT_TRUE(m().holdCall(callId));
  EXPECT_TRUE(m().unholdCall(callId));
  ASSERT_NE(events_->waitFor("call-unhold", callId), "");
  ASSERT_TRUE(events_->waitCount("call-control", "\"completed\",\"op\":\"unhold\"", 1));

  EXPECT_EQ(dataOf(events_->all("call-control")),
            (std::vector<std::string>{control(callId, "accepted", "hold", true, false),
                                      control(callId, "completed", "hold", true, true),
                                      control(callId, "completed", "hold", true, true, "already-held"),
                                      control(callId, "accepted", "unhold", false, true),
                                      control(callId, "completed", "unhold", false, false)}));
  EXPECT_EQ(dataOf(events_->all("call-hold")), (std::vector<std::string>{holdChange(callId), holdChange(callId)}));
  EXPECT_EQ(dataOf(events_->all("call-unhold")), (std::vector<std::string>{holdChange(callId)}));
  EXPECT_EQ(reinviteDirections(*farEnd), (std::vector<std::string>{"sendonly", "sendrecv"}));
  {
    // The resume opens the call's key-frame quiet period (10 s).
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    const int index = m().findChannelIndex(callId);
    ASSERT_GE(index, 0);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    EXPECT_GT(m().channels[index].call->keyframeQuietUntilMs.load(), now + 9000);
    EXPECT_EQ(m().channels[index].op.opRetries, 0);
  }
  // Unknown and empty identifiers are refused without an event.
  EXPECT_FALSE(m().holdCall(""));
  EXPECT_FALSE(m().unholdCall("no-such-call"));
  EXPECT_EQ(events_->all("call-control").size(), 5u);

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

TEST_F(OpRunnerTest, RequestsWhileAHoldIsInFlightWaitForIt) {
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  // The far end takes 1 s to answer the hold: it is in flight while the
  // requests below come, however slowly this thread runs (and well within
  // the hold's deadline).
  setTimings(8000, 100);
  const std::string callId = answerCallOf(farEnd, kPeers + "/slow_hold_far_end_caller.xml");
  ASSERT_FALSE(callId.empty());

  // The second hold finds its HOLD in flight and adds nothing; the unhold is
  // accepted at once and starts when the HOLD has completed.
  EXPECT_TRUE(m().holdCall(callId));
  EXPECT_TRUE(m().holdCall(callId));
  EXPECT_TRUE(m().unholdCall(callId));
  ASSERT_NE(events_->waitFor("call-unhold", callId), "");
  ASSERT_TRUE(events_->waitCount("call-control", "\"completed\",\"op\":\"unhold\"", 1));
  EXPECT_EQ(dataOf(events_->all("call-control")),
            (std::vector<std::string>{control(callId, "accepted", "hold", true, false),
                                      control(callId, "accepted", "unhold", false, false),
                                      control(callId, "completed", "hold", false, true),
                                      control(callId, "completed", "unhold", false, false)}));
  EXPECT_EQ(events_->all("call-hold").size(), 1u);
  EXPECT_EQ(events_->all("call-unhold").size(), 1u);
  EXPECT_EQ(reinviteDirections(*farEnd), (std::vector<std::string>{"sendonly", "sendrecv"}));

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

TEST_F(OpRunnerTest, ARefusedHoldOrResumeIsRestartedThreeTimesThenFailsUntilTheNextRequest) {
  const int timeoutMs = 300;
  setTimings(timeoutMs, 100);
  registerAt(kCallPeers + "/reg_registrar.xml");
  struct Case {
    const char* scenario;
    const char* op;
    const char* direction;  // of the refused re-INVITEs
  };
  for (const Case& c : {Case{"refusing_far_end_caller.xml", "hold", "sendonly"},
                        Case{"refusing_resume_caller.xml", "unhold", "sendrecv"}}) {
    SCOPED_TRACE(c.op);
    const bool hold = std::string(c.op) == "hold";
    std::unique_ptr<sipstack::testing::SippPeer> farEnd;
    const std::string callId = answerCallOf(farEnd, kPeers + "/" + c.scenario);
    ASSERT_FALSE(callId.empty());
    std::vector<std::string> wire;
    if (!hold) {
      // The far end takes the hold and refuses the resumes.
      EXPECT_TRUE(m().holdCall(callId));
      ASSERT_TRUE(events_->waitCount("call-control", callId + "\",\"SessionUuid\":\"" + sessionUuid_ + "\",\"phase\":\"completed\"", 1));
      wire.push_back("sendonly");
    }
    const size_t before = events_->all("call-control", callId).size();
    const auto asked = Clock::now();
    EXPECT_TRUE(hold ? m().holdCall(callId) : m().unholdCall(callId));
    ASSERT_TRUE(events_->waitCount("call-control", "\"failed\",\"op\":\"" + std::string(c.op) + "\"", 1, 10000));
    std::vector<Event> steps = events_->all("call-control", callId);
    steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(dataOf(steps), (std::vector<std::string>{control(callId, "accepted", c.op, hold, !hold),
                                                       control(callId, "degraded", c.op, hold, !hold, "op-timeout"),
                                                       control(callId, "degraded", c.op, hold, !hold, "op-timeout"),
                                                       control(callId, "degraded", c.op, hold, !hold, "op-timeout"),
                                                       control(callId, "failed", c.op, hold, !hold, "op-timeout")}));
    // Each attempt ends at its deadline (plus the time-out thread's grace),
    // not at the 488.
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_GE(steps[1].at - asked, std::chrono::milliseconds(timeoutMs));
    for (size_t i = 2; i < steps.size(); ++i)
      EXPECT_GE(steps[i].at - steps[i - 1].at, std::chrono::milliseconds(timeoutMs));
    for (int i = 0; i < 4; ++i) wire.push_back(c.direction);
    EXPECT_TRUE(waitUntil([&] { return reinviteDirections(*farEnd).size() >= wire.size(); }, 2000));

    // Given up: nothing more goes out while nobody asks again, also when the
    // runner is advanced.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * timeoutMs));
    {
      common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
      m().advanceOp(m().findChannelIndex(callId));
    }
    EXPECT_EQ(opState(callId).opInFlight, engine::kOpNone);
    EXPECT_EQ(reinviteDirections(*farEnd), wire);
    EXPECT_EQ(events_->all("call-control", callId).size(), before + 5);

    // The next request starts again.
    EXPECT_TRUE(hold ? m().holdCall(callId) : m().unholdCall(callId));
    wire.push_back(c.direction);
    EXPECT_TRUE(waitUntil([&] { return reinviteDirections(*farEnd) == wire; }, 3000));
    EXPECT_EQ(events_->all("call-control", "\"accepted\",\"op\":\"" + std::string(c.op) + "\"").size(),
              2u);

    EXPECT_TRUE(m().hangupCall(callId));
    EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
    EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
  }
}

// A far end that answers the hold re-INVITE oddly: 200 without SDP (the
// media stays as it was; the answer is acknowledged), or a challenge that the
// stack answers once with credentials and that comes again (so it is not
// answered twice). Nothing of the stack's stays under way: the hold times out
// at its deadline, is started again on the wire and completes, and a resume
// afterwards works as usual.
TEST_F(OpRunnerTest, AHoldAnsweredWithoutSdpOrChallengedTwiceIsStartedAgainAndAResumeFollows) {
  const int timeoutMs = 500;
  setTimings(timeoutMs, 100);
  registerAt(kCallPeers + "/reg_registrar.xml");
  struct Case {
    const char* name;
    const char* scenario;
    std::vector<std::string> sippArgs;
    const char* credentials;  // header of the stack's resend, "" when none
  };
  const Case cases[] = {
      {"200 without SDP", "bodiless_answer_caller.xml", {}, ""},
      {"401 twice",
       "challenging_caller.xml",
       {},
       "\nAuthorization: Digest username=\"1001\", realm=\"farend.test\", nonce=\"4f2c1d7a9e0b\""},
      {"407 twice",
       "challenging_caller.xml",
       {"-set", "proxy", "yes"},
       "\nProxy-Authorization: Digest username=\"1001\", realm=\"farend.test\", nonce=\"4f2c1d7a9e0b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<sipstack::testing::SippPeer> farEnd;
    const std::string callId = answerCallOf(farEnd, kPeers + "/" + c.scenario, c.sippArgs);
    ASSERT_FALSE(callId.empty());
    const size_t before = events_->all("call-control", callId).size();

    EXPECT_TRUE(m().holdCall(callId));
    ASSERT_TRUE(events_->waitCount("call-control", callId + "\",\"SessionUuid\":\"" + sessionUuid_ +
                                                       "\",\"phase\":\"completed\",\"op\":\"hold\"",
                                   1, 10000))
        << farEnd->logs();
    EXPECT_TRUE(m().unholdCall(callId));
    ASSERT_TRUE(events_->waitCount("call-control", callId + "\",\"SessionUuid\":\"" + sessionUuid_ +
                                                       "\",\"phase\":\"completed\",\"op\":\"unhold\"",
                                   1, 10000));
    std::vector<Event> steps = events_->all("call-control", callId);
    steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(dataOf(steps), (std::vector<std::string>{control(callId, "accepted", "hold", true, false),
                                                       control(callId, "degraded", "hold", true, false, "op-timeout"),
                                                       control(callId, "completed", "hold", true, true),
                                                       control(callId, "accepted", "unhold", false, true),
                                                       control(callId, "completed", "unhold", false, false)}));
    EXPECT_EQ(dataOf(events_->all("call-hold", callId)), (std::vector<std::string>{holdChange(callId)}));
    EXPECT_EQ(dataOf(events_->all("call-unhold", callId)), (std::vector<std::string>{holdChange(callId)}));

    // On the wire: the odd answer (acknowledged: the scenario waits for the
    // ACK), the stack's one resend with credentials after the first
    // challenge, none after the second, then the restarted hold and the
    // resume.
    const std::vector<std::string> reinvites = reinvitesOnTheWire(*farEnd);
    std::vector<std::string> wire{"sendonly", "sendonly", "sendrecv"};
    if (*c.credentials) wire.insert(wire.begin(), "sendonly");
    EXPECT_EQ(reinviteDirections(*farEnd), wire) << farEnd->logs();
    ASSERT_EQ(reinvites.size(), wire.size()) << farEnd->messages();
    if (*c.credentials) {
      EXPECT_EQ(reinvites[0].find("Authorization:"), std::string::npos) << reinvites[0];
      EXPECT_NE(reinvites[1].find(c.credentials), std::string::npos) << reinvites[1];
    } else {
      EXPECT_NE(farEnd->logs().find("ACK of the answer without SDP"), std::string::npos) << farEnd->logs();
    }

    EXPECT_TRUE(m().hangupCall(callId));
    EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
    EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
  }
}

// An INVITE transaction of the stack's own that is still under way when the
// restarted hold wants to go out (the far end answers the first hold late)
// is waited for only up to the operation's deadline: then the hold is
// reported failed; the late answer still holds the call, and a resume
// afterwards works.
TEST_F(OpRunnerTest, AWaitForTheStacksInviteUnderWayEndsAtTheDeadline) {
  const int timeoutMs = 200;
  setTimings(timeoutMs, 100);
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  // Answers a hold 1 s late.
  const std::string callId = answerCallOf(farEnd, kPeers + "/slow_hold_far_end_caller.xml");
  ASSERT_FALSE(callId.empty());

  const auto asked = Clock::now();
  EXPECT_TRUE(m().holdCall(callId));
  ASSERT_TRUE(events_->waitCount("call-control", "\"failed\"", 1, 3000));
  std::vector<Event> steps = events_->all("call-control");
  EXPECT_EQ(dataOf(steps), (std::vector<std::string>{control(callId, "accepted", "hold", true, false),
                                                     control(callId, "degraded", "hold", true, false, "op-timeout"),
                                                     control(callId, "failed", "hold", true, false,
                                                             "hold-start-failed")}));
  // The restart waited for the transaction under way up to its own
  // deadline, and not for the answer.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_GE(steps[2].at - steps[1].at, std::chrono::milliseconds(timeoutMs));
  EXPECT_TRUE(events_->all("call-hold").empty());
  EXPECT_FALSE(opState(callId).awaitingInviteEnd);

  // The late answer holds the call; nothing else went out.
  ASSERT_NE(events_->waitFor("call-hold", callId, 5000), "");
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(1000));
  EXPECT_EQ(reinviteDirections(*farEnd), (std::vector<std::string>{"sendonly"}));
  EXPECT_TRUE(m().unholdCall(callId));
  ASSERT_TRUE(events_->waitCount("call-control", "\"completed\",\"op\":\"unhold\"", 1));
  EXPECT_EQ(reinviteDirections(*farEnd), (std::vector<std::string>{"sendonly", "sendrecv"}));

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

// A merge with a leg whose hold was answered without SDP: both legs are
// resumed and bridged within the merge's own time.
TEST_F(OpRunnerTest, AMergeWithALegWhoseHoldWasAnsweredWithoutSdpStarts) {
  const int timeoutMs = 500;
  setTimings(timeoutMs, 100);
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farA;
  std::unique_ptr<sipstack::testing::SippPeer> farB;
  const std::string a = answerCallOf(farA, kPeers + "/far_end_caller.xml");
  ASSERT_FALSE(a.empty());
  const std::string b = answerCallOf(farB, kPeers + "/bodiless_answer_caller.xml");  // holds A
  ASSERT_FALSE(b.empty());
  ASSERT_NE(events_->waitFor("call-hold", a), "");
  EXPECT_TRUE(m().holdCall(b));
  ASSERT_TRUE(events_->waitCount("call-control", "\"degraded\",\"op\":\"hold\"", 1));
  ASSERT_NE(events_->waitFor("call-hold", b), "");

  const auto asked = Clock::now();
  ASSERT_TRUE(m().mergeCalls("", a + "," + b));
  // The merge's own time: 2 s to settle, then 20 bridging attempts 400 ms
  // apart.
  const std::string started = events_->waitFor("conference-started", "", 10000);
  ASSERT_NE(started, "") << events_->waitFor("conference-failed", "", 0);
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(2000 + 20 * 400));
  EXPECT_TRUE(events_->all("conference-failed").empty());
  EXPECT_EQ(reinviteDirections(*farA), (std::vector<std::string>{"sendonly", "sendrecv"}));
  EXPECT_EQ(reinviteDirections(*farB), (std::vector<std::string>{"sendonly", "sendonly", "sendrecv"}));

  EXPECT_TRUE(m().shutdown());
  EXPECT_EQ(farA->wait(), 0) << farA->logs();
  EXPECT_EQ(farB->wait(), 0) << farB->logs();
}

TEST_F(OpRunnerTest, AHoldTimesOutAtTheRealDeadline) {
  setTimings(engine::OpRunnerTimings{}.holdOpTimeoutMs, 900);
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/refusing_far_end_caller.xml");
  ASSERT_FALSE(callId.empty());

  const auto asked = Clock::now();
  EXPECT_TRUE(m().holdCall(callId));
  ASSERT_TRUE(waitUntil([&] { return !reinviteDirections(*farEnd).empty(); }, 3000));
  // Refused at once, but the operation stays in flight until its deadline.
  EXPECT_EQ(opState(callId).opInFlight, engine::kOpHold);
  ASSERT_NE(events_->waitFor("call-control", "\"degraded\"", 12000), "");
  const auto elapsed = events_->all("call-control", "\"degraded\"").front().at - asked;
  EXPECT_GE(elapsed, std::chrono::milliseconds(8000));
  EXPECT_LT(elapsed, std::chrono::milliseconds(9500));
  EXPECT_TRUE(waitUntil([&] { return reinviteDirections(*farEnd).size() == 2; }, 3000));

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

TEST_F(OpRunnerTest, AHoldCrossedByTheFarEndsReInviteCompletesThroughItsAnswer) {
  setTimings(500, 100);
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/glare_far_end_caller.xml");
  ASSERT_FALSE(callId.empty());

  // The far end answers the hold re-INVITE 491 and sends its own offer, which
  // the agent answers with the hold it wants: the media state confirms the
  // hold and the 491 has ended the transaction, so it completes at once.
  EXPECT_TRUE(m().holdCall(callId));
  ASSERT_NE(events_->waitFor("call-hold", callId, 8000), "");
  ASSERT_TRUE(events_->waitCount("call-control", "\"completed\"", 1));
  EXPECT_TRUE(waitUntil([&] { return farEnd->logs().find("answer to sendrecv: sendonly") != std::string::npos; },
                        3000))
      << farEnd->logs();
  // The stack offers its refused re-INVITE once more after the 491; the call
  // stays held and nothing more is reported.
  EXPECT_TRUE(waitUntil([&] { return reinviteDirections(*farEnd).size() == 2; }, 6000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(dataOf(events_->all("call-control")),
            (std::vector<std::string>{control(callId, "accepted", "hold", true, false),
                                      control(callId, "completed", "hold", true, true)}));
  EXPECT_EQ(dataOf(events_->all("call-hold")), (std::vector<std::string>{holdChange(callId)}));
  EXPECT_EQ(reinviteDirections(*farEnd), (std::vector<std::string>{"sendonly", "sendonly"}));

  // The resume afterwards is an ordinary one.
  EXPECT_TRUE(m().unholdCall(callId));
  ASSERT_NE(events_->waitFor("call-unhold", callId), "");
  EXPECT_EQ(reinviteDirections(*farEnd), (std::vector<std::string>{"sendonly", "sendonly", "sendrecv"}));

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

TEST_F(OpRunnerTest, AHoldAndResumeByTheFarEndLeaveNoHoldWishBehind) {
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/remote_hold_caller.xml");
  ASSERT_FALSE(callId.empty());

  ASSERT_NE(events_->waitFor("call-hold", callId), "");
  EXPECT_TRUE(opState(callId).wantHold);
  {
    // While the far end holds, a step of the runner starts nothing.
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    m().advanceOp(m().findChannelIndex(callId));
    EXPECT_EQ(m().channels[m().findChannelIndex(callId)].op.opInFlight, engine::kOpNone);
  }
  ASSERT_NE(events_->waitFor("call-unhold", callId), "");
  EXPECT_FALSE(opState(callId).wantHold);
  {
    // A later step (a camera change, another request's advance) finds
    // nothing to do: no hold that nobody asked for.
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    m().advanceOp(m().findChannelIndex(callId));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(events_->all("call-control").empty());
  EXPECT_EQ(dataOf(events_->all("call-hold")), (std::vector<std::string>{holdChange(callId)}));
  EXPECT_EQ(dataOf(events_->all("call-unhold")), (std::vector<std::string>{holdChange(callId)}));
  EXPECT_NE(farEnd->logs().find("answer to sendonly: recvonly"), std::string::npos) << farEnd->logs();

  EXPECT_TRUE(m().hangupCall(callId));
  EXPECT_NE(events_->waitFor("call-disconnected", callId), "");
  // The far end fails on any re-INVITE of the agent after its resume.
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->messages();
}

TEST_F(OpRunnerTest, AHangUpWhileAHoldIsInFlightEndsItQuietly) {
  const int timeoutMs = 1500;
  setTimings(timeoutMs, 100);
  registerAt(kCallPeers + "/reg_registrar.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string callId = answerCallOf(farEnd, kPeers + "/refusing_far_end_caller.xml");
  ASSERT_FALSE(callId.empty());
  const int32_t threadsBefore = m().trackedThreadCountForTest();

  EXPECT_TRUE(m().holdCall(callId));
  ASSERT_TRUE(waitUntil([&] { return !reinviteDirections(*farEnd).empty(); }, 3000));
  ASSERT_EQ(opState(callId).opInFlight, engine::kOpHold);
  EXPECT_TRUE(m().hangupCall(callId));
  ASSERT_NE(events_->waitFor("call-disconnected", callId), "");

  // The time-out thread wakes to nothing and leaves.
  std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs + 300));
  EXPECT_EQ(dataOf(events_->all("call-control")),
            (std::vector<std::string>{control(callId, "accepted", "hold", true, false)}));
  EXPECT_TRUE(waitUntil([&] { return m().trackedThreadCountForTest() <= threadsBefore; }, 3000));
  EXPECT_EQ(reinviteDirections(*farEnd).size(), 1u);
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

TEST_F(OpRunnerTest, ANewCallHoldsTheTalkingOneAndResumingItHoldsTheNewOne) {
  registerAt(kCallPeers + "/call_exchange.xml");
  std::unique_ptr<sipstack::testing::SippPeer> farEnd;
  const std::string first = answerCallOf(farEnd, kPeers + "/far_end_caller.xml");
  ASSERT_FALSE(first.empty());

  const std::string localUuid = m().makeCall("2001", "", false, "", "");
  ASSERT_FALSE(localUuid.empty());
  ASSERT_NE(events_->waitFor("call-hold", first), "");
  ASSERT_TRUE(events_->waitCount("call-control", "\"completed\"", 1));
  // The auto-hold is no user request: it reports the completion only.
  EXPECT_EQ(dataOf(events_->all("call-control")),
            (std::vector<std::string>{control(first, "completed", "hold", true, true)}));
  EXPECT_EQ(reinviteDirections(*farEnd), (std::vector<std::string>{"sendonly"}));

  const std::string second = member(events_->waitFor("dial", "2001"), "CallId");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(events_->waitCount("call-connected", second, 1));
  // Taking the first call back holds the second (the exchange answers it).
  EXPECT_TRUE(m().unholdCall(first));
  ASSERT_NE(events_->waitFor("call-unhold", first), "");
  ASSERT_NE(events_->waitFor("call-hold", second), "");
  EXPECT_EQ(reinviteDirections(*farEnd), (std::vector<std::string>{"sendonly", "sendrecv"}));
  EXPECT_FALSE(opState(first).wantHold);
  EXPECT_TRUE(opState(second).wantHold);

  EXPECT_TRUE(m().shutdown());
  EXPECT_EQ(farEnd->wait(), 0) << farEnd->logs();
}

}  // namespace
}  // namespace engine_test
