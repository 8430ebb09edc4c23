// The hold and unhold requests: each records the wish in the channel's
// OpRunnerState, reports it and advances the OpRunner, which does the
// signalling. A wish already met is answered again without signalling (a
// replay), at most once per HOLD_REPLAY_MIN_INTERVAL_MS; a conference leg
// takes its partner along. The camera request of a video call is applied by
// the OpRunner at once, or queued while the call is held or busy.
#include <chrono>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_manager.h"

namespace engine {

namespace {

// Turns a caller's wish into work for the OpRunner. Under channelMutex the channel is looked up
// and the wish is written into its op state before the code decides whether to answer at once or
// to go through advanceOp, so even a suppressed hold or unhold leaves its wish behind. A result of
// true means that the wish was taken, not that the media has changed yet. Hold and unhold mirror
// each other and return false only for an unknown call; the camera request also refuses calls
// without video or in teardown.
constexpr const char* kComponent = "SipManager";
constexpr int64_t HOLD_REPLAY_MIN_INTERVAL_MS = 2000;

common::Logger& logger() { return common::Logger::getInstance(); }

// The steady clock keeps the replay interval right when the wall clock is set forward or back.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Hold and unhold replays share one time stamp.
bool replayTooSoon(const OpRunnerState& op, int64_t now) {
  // Zero means that no replay has been answered yet, so the first one passes. With a stamp of
  // 10000, a replay at 11500 is too soon (1500 < 2000), while one at 12000 is answered.
  return op.lastHoldReplayMs > 0 && now - op.lastHoldReplayMs < HOLD_REPLAY_MIN_INTERVAL_MS;
}

}  // namespace

bool SipManager::holdCall(const std::string& callId) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  const int index = findChannelIndex(callId);
  if (index < 0) return false;
  CallChannel& ch = channels[index];
  // A holdState of 3 without isOnHold does not count as held here, but it does in unholdCall; in
  // that state neither request is taken for a replay.
  const bool held = ch.info.holdState == 2 || ch.info.isOnHold;
  const bool busy = ch.op.opInFlight != kOpNone;
  ch.op.requestHold(true);

  // A held call with an operation in flight is no replay: that operation may be the unhold that
  // ends the hold, so the new wish has to reach the OpRunner.
  if (held && !busy) {
    const int64_t now = steadyMs();
    if (replayTooSoon(ch.op, now)) {
      logger().debug(kComponent, "Hold replay suppressed (rate-limit): " + callId);
      return true;
    }
    // Only an answered replay moves the stamp. Suppressed ones leave it alone, so a caller that
    // keeps asking still gets an answer once the interval is over.
    ch.op.lastHoldReplayMs = now;
    emitCallControl(index, "completed", kOpHold, "already-held");
    emitHoldEvent("call-hold", index);
    logger().info(kComponent, "Hold replay (already held): " + callId);
    return true;
  }
  // The running hold already does what is asked, so no second "accepted" is reported.
  if (ch.op.opInFlight == kOpHold) {
    logger().debug(kComponent, "Hold suppressed (hold in flight): " + callId);
    return true;
  }
  emitCallControl(index, "accepted", kOpHold, "");
  if (ch.info.inConference && !ch.info.partnerCallId.empty()) {
    const int partner = findChannelIndex(ch.info.partnerCallId);
    // The partner may already have lost its channel; this leg is then held alone.
    if (partner >= 0) {
      channels[partner].op.requestHold(true);
      advanceOp(partner);
    }
  }
  advanceOp(index);
  logger().info(kComponent, "Hold accepted (OpRunner): " + callId);
  return true;
}

bool SipManager::unholdCall(const std::string& callId) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  const int index = findChannelIndex(callId);
  if (index < 0) return false;
  CallChannel& ch = channels[index];
  const bool held = ch.info.holdState == 2 || ch.info.holdState == 3 || ch.info.isOnHold;
  const bool busy = ch.op.opInFlight != kOpNone;
  ch.op.requestHold(false);

  if (!held && !busy) {
    const int64_t now = steadyMs();
    if (replayTooSoon(ch.op, now)) {
      logger().debug(kComponent, "Unhold replay suppressed (rate-limit): " + callId);
      return true;
    }
    // The stamp also counts for holdCall: an unhold replay answered at 10000 suppresses a hold
    // replay at 11000.
    ch.op.lastHoldReplayMs = now;
    emitCallControl(index, "completed", kOpUnhold, "already-active");
    emitHoldEvent("call-unhold", index);
    logger().info(kComponent, "Unhold replay (already active): " + callId);
    return true;
  }
  if (ch.op.opInFlight == kOpUnhold) {
    logger().debug(kComponent, "Unhold suppressed (unhold in flight): " + callId);
    return true;
  }
  if (ch.info.inConference && !ch.info.partnerCallId.empty()) {
    // A copy, so that the lookup further down does not depend on what the calls in between do to
    // ch.info.
    const std::string partnerId = ch.info.partnerCallId;
    autoHoldOtherCalls(callId);
    emitCallControl(index, "accepted", kOpUnhold, "");
    advanceOp(index);
    const int partner = findChannelIndex(partnerId);
    if (partner >= 0) {
      // Set after autoHoldOtherCalls, so that the partner's last wish is to resume, even if that
      // call counted it among the others.
      channels[partner].op.requestHold(false);
      advanceOp(partner);
    }
    logger().info(kComponent, "Unhold accepted (OpRunner conference): " + callId);
    return true;
  }
  emitCallControl(index, "accepted", kOpUnhold, "");
  advanceOp(index);
  logger().info(kComponent, "Unhold accepted (OpRunner): " + callId);
  return true;
}

bool SipManager::setVideoEnabled(const std::string& callId, bool enabled) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  const int index = findChannelIndex(callId);
  if (index < 0 || !channels[index].call) {
    logger().warn(kComponent, "setVideoEnabled: unknown call " + callId);
    return false;
  }
  CallChannel& ch = channels[index];
  if (!ch.info.isVideoCall) {
    logger().warn(kComponent, "setVideoEnabled: call has no video media: " + callId);
    return false;
  }
  if (ch.op.tearingDown) {
    logger().warn(kComponent, "setVideoEnabled: call tearing down: " + callId);
    return false;
  }
  // The wish is stored before the busy check, so the queued path below needs no storage of its
  // own.
  ch.op.wantVideoTx = enabled;
  ch.info.videoTxEnabled = enabled;
  ch.call->videoTxActive.exchange(enabled);

  const bool busy = ch.op.opInFlight != kOpNone;
  if (!busy && !ch.info.isOnHold && ch.info.holdState != 2 && ch.info.holdState != 3) {
    emitCallControl(index, "accepted", kOpApplyTx, "");
    advanceOp(index);
    return true;
  }
  // Held or busy: the APPLY_TX after the resume or the running operation
  // takes the wish.
  common::JsonBuilder b;
  // The reason follows isOnHold alone: an idle call with holdState 2 or 3 but isOnHold false lands
  // here too and is reported as "busy".
  b.set("CallId", ch.info.callId)
      .set("SessionUuid", ch.info.sessionUuid)
      .set("enabled", enabled)
      .set("queued", true)
      .set("reason", ch.info.isOnHold ? "held" : "busy");
  appendVipFields(b, ch.info);
  common::EventSystem::getInstance().emit("video-tx-changed", b);
  emitCallControl(index, "accepted", kOpApplyTx, ch.info.isOnHold ? "queued_while_held" : "queued_while_busy");
  logger().info(kComponent,
                std::string("setVideoEnabled: queued wantVideoTx=") + (enabled ? "1" : "0") + " for " + callId);
  advanceOp(index);
  return true;
}

}  // namespace engine
