// The OpRunner: brings a channel's hold state to what was asked for, one
// re-INVITE at a time. A HOLD or UNHOLD completes when both the media state
// and the end of its INVITE transaction have been reported; one that does
// not complete by its deadline is timed out and started again while still
// wanted, at most OP_RESTART_LIMIT times in a row, then reported failed and
// left until the next request. A HOLD or UNHOLD that finds a re-INVITE of
// the stack's own on the wire waits for that transaction's end instead of
// failing, up to the operation's deadline; a start still refused then is
// reported failed. Everything here runs under channelMutex.
// APPLY_TX switches a video call's camera to the wish (see the end of
// advanceOp).
#include <chrono>
#include <thread>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/call_events.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";
constexpr int64_t OP_TIMEOUT_GRACE_MS = 50;
// A HOLD or UNHOLD that keeps timing out is started again this many times;
// the next time-out ends it as "failed".
constexpr int32_t OP_RESTART_LIMIT = 3;
constexpr int64_t UNHOLD_KEYFRAME_QUIET_MS = 10000;
// APPLY_TX ends within the step that starts it; a failure is tried once more
// at once, and a second one gives up until the next step of the channel.
constexpr int64_t APPLY_TX_OP_TIMEOUT_MS = 3000;
constexpr int32_t OP_RETRY_LIMIT = 2;
// How often a sleeping time-out thread looks whether it is still needed.
constexpr auto OP_TIMEOUT_POLL = std::chrono::milliseconds(50);

common::Logger& logger() { return common::Logger::getInstance(); }

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void emitVideoTxChanged(const CallChannelInfo& info, bool enabled) {
  common::JsonBuilder b;
  b.set("CallId", info.callId).set("SessionUuid", info.sessionUuid).set("enabled", enabled);
  SipManager::appendVipFields(b, info);
  common::EventSystem::getInstance().emit("video-tx-changed", b);
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* opText(int32_t op) {
  switch (op) {
    case kOpHold: return "hold";
    case kOpUnhold: return "unhold";
    case kOpApplyTx: return "apply-tx";
    default: return "none";
  }
}

bool isHeld(const CallChannel& ch) { return ch.info.holdState == 2 || ch.info.isOnHold; }

// A re-INVITE refused because one of the stack's own is on the wire is not a
// failure: the operation starts when that transaction has ended, or is tried
// once more at the deadline. Returns the deadline, 0 when this is a failure
// (another error, or the last try after a wait).
int64_t waitForInviteUnderWay(CallChannel& ch, const sipstack::Error& e, int index, int32_t op, int64_t timeoutMs) {
  if (e.status != sipstack::kEPending || ch.op.inviteWaitOver) return 0;
  ch.op.awaitingInviteEnd = true;
  ch.op.inviteWaitDeadlineMs = steadyMs() + timeoutMs;
  logger().info(kComponent, std::string("OpRunner ") + (op == kOpHold ? "HOLD" : "UNHOLD") +
                                " waits for the INVITE transaction under way channel=" + std::to_string(index));
  return ch.op.inviteWaitDeadlineMs;
}

// Marks the channel's operation as sent (its re-INVITE is out) and returns
// the deadline its time-out watches.
int64_t markOpSent(CallChannel& ch, int32_t op, int64_t timeoutMs) {
  ++ch.op.opRetries;
  ch.op.opInFlight = op;
  ch.op.reinvitePending = true;
  ch.op.mediaConfirmed = false;
  ch.op.tsxDone = false;
  ch.op.opStartMs = steadyMs();
  ch.op.opDeadlineMs = ch.op.opStartMs + timeoutMs;
  ch.call->mediaOpActive.exchange(true);
  return ch.op.opDeadlineMs;
}

}  // namespace

void SipManager::emitCallControl(int index, const std::string& phase, int32_t op, const std::string& reason) {
  if (index < 0 || index >= MAX_CHANNELS) return;
  engine::emitCallControl(channels[index].info, channels[index].op, phase, opText(op), reason);
}

void SipManager::emitHoldEvent(const char* name, int index) { emitHoldChange(name, channels[index].info); }

void SipManager::setOpRunnerTimingsForTest(const OpRunnerTimings& timings) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  opTimings_ = timings;
}

void SipManager::advanceOp(int index) {
  if (index < 0 || index >= MAX_CHANNELS) return;
  CallChannel& ch = channels[index];
  if (!ch.active || !ch.call || ch.op.tearingDown) return;
  if (ch.op.opInFlight != kOpNone) {
    if (ch.op.opDeadlineMs > 0 && steadyMs() >= ch.op.opDeadlineMs) failOp(index, "op-timeout");
    return;
  }
  if (ch.op.awaitingInviteEnd) {
    // The end of the stack's INVITE transaction advances, or the deadline.
    if (ch.op.inviteWaitDeadlineMs > 0 && steadyMs() >= ch.op.inviteWaitDeadlineMs) endInviteWait(index);
    return;
  }
  if (ch.op.wantHold) {
    if (isHeld(ch) || ch.op.gaveUpOp == kOpHold) return;
    if (!startHoldOp(index))
      emitCallControl(index, "failed", kOpHold, "hold-start-failed");
    else if (ch.op.opInFlight == kOpNone)
      advanceOp(index);
    return;
  }
  if (isHeld(ch)) {
    if (ch.op.gaveUpOp == kOpUnhold) return;
    if (!startUnholdOp(index, true))
      emitCallControl(index, "failed", kOpUnhold, "unhold-start-failed");
    else if (ch.op.opInFlight == kOpNone)
      advanceOp(index);
    return;
  }
  // Not held and not to be held: on a video call whose camera wish differs
  // from what was applied, APPLY_TX switches the outgoing video stream.
  if (ch.info.isVideoCall && ch.op.wantVideoTx != ch.op.appliedVideoTx) applyVideoTxOp(index);
}

// Ends within this step (no time-out thread); its outcome starts a pending
// key-frame follow-up.
bool SipManager::applyVideoTxOp(int index) {
  CallChannel& ch = channels[index];
  if (!ch.call || !ch.info.isVideoCall) return false;
  const bool want = ch.op.wantVideoTx;
  ++ch.op.opRetries;
  ch.op.opInFlight = kOpApplyTx;
  ch.op.opStartMs = steadyMs();
  ch.op.opDeadlineMs = ch.op.opStartMs + APPLY_TX_OP_TIMEOUT_MS;
  ch.call->mediaOpActive.exchange(true);
  const bool ok = ch.call->applyVideoTxIntent(want);
  ch.call->mediaOpActive.exchange(false);
  ch.op.resetOp();
  if (ok) {
    ch.info.videoTxEnabled = want;
    ch.op.appliedVideoTx = want;
    emitVideoTxChanged(ch.info, want);
    logger().info(kComponent, std::string(want ? "Started" : "Stopped") + " video TX (OpRunner) for call: " +
                                  ch.info.callId);
    ch.op.opRetries = 0;
    emitCallControl(index, "completed", kOpApplyTx, "");
  } else if (ch.op.opRetries >= OP_RETRY_LIMIT) {
    ch.op.opRetries = 0;
    emitCallControl(index, "degraded", kOpApplyTx, "apply-failed");
  } else {
    emitCallControl(index, "degraded", kOpApplyTx, "retrying");
    advanceOp(index);
    return false;
  }
  if (ch.op.keyframeFollowUpPending) {
    ch.op.keyframeFollowUpPending = false;
    spawnKeyframeFollowUp(index);
  }
  return ok;
}

bool SipManager::startHoldOp(int index) {
  CallChannel& ch = channels[index];
  if (!ch.call) return false;
  if (ch.info.holdState == 2) {
    ch.info.isOnHold = true;
    emitCallControl(index, "completed", kOpHold, "already-held");
    emitHoldEvent("call-hold", index);
    return true;
  }
  try {
    ch.call->setHold(sipstack::CallOpParam());
  } catch (const sipstack::Error& e) {
    if (const int64_t deadline = waitForInviteUnderWay(ch, e, index, kOpHold, opTimings_.holdOpTimeoutMs)) {
      spawnOpTimeout(index, deadline);
      return true;
    }
    logger().error(kComponent, "OpRunner setHold failed: " + e.info());
    return false;
  }
  spawnOpTimeout(index, markOpSent(ch, kOpHold, opTimings_.holdOpTimeoutMs));
  logger().info(kComponent, "OpRunner started HOLD channel=" + std::to_string(index));
  return true;
}

bool SipManager::startUnholdOp(int index, bool autoHoldOthers) {
  CallChannel& ch = channels[index];
  if (!ch.call) return false;
  if (autoHoldOthers) autoHoldOtherCalls(ch.info.callId);
  if (ch.info.holdState != 2 && ch.info.holdState != 3) {
    ch.info.isOnHold = false;
    emitCallControl(index, "completed", kOpUnhold, "already-active");
    emitHoldEvent("call-unhold", index);
    ch.op.keyframeFollowUpPending = true;
    ch.op.appliedVideoTx = !ch.op.wantVideoTx;
    ch.call->extendKeyframeQuietPeriod(UNHOLD_KEYFRAME_QUIET_MS);
    return true;
  }
  try {
    sipstack::CallOpParam prm;
    prm.opt.flag = sipstack::PJSUA_CALL_UNHOLD;
    prm.opt.reqKeyframeMethod = sipstack::PJSUA_VID_REQ_KEYFRAME_RTCP_PLI;
    prm.opt.audioCount = 1;
    prm.opt.videoCount = ch.info.isVideoCall && videoAvailable ? 1 : 0;
    prm.opt.textCount = 0;
    ch.call->reinvite(prm);
  } catch (const sipstack::Error& e) {
    if (const int64_t deadline = waitForInviteUnderWay(ch, e, index, kOpUnhold, opTimings_.holdOpTimeoutMs)) {
      spawnOpTimeout(index, deadline);
      return true;
    }
    logger().error(kComponent, "OpRunner unhold reinvite failed: " + e.info());
    return false;
  }
  spawnOpTimeout(index, markOpSent(ch, kOpUnhold, opTimings_.holdOpTimeoutMs));
  logger().info(kComponent, "OpRunner started UNHOLD channel=" + std::to_string(index));
  return true;
}

void SipManager::completeHoldOp(int index) {
  CallChannel& ch = channels[index];
  const int32_t op = ch.op.opInFlight;
  if ((op != kOpHold && op != kOpUnhold) || !ch.op.mediaConfirmed || !ch.op.tsxDone) return;
  if (op == kOpUnhold) {
    ch.op.keyframeFollowUpPending = true;
    ch.op.appliedVideoTx = !ch.op.wantVideoTx;
    if (ch.call) ch.call->extendKeyframeQuietPeriod(UNHOLD_KEYFRAME_QUIET_MS);
  }
  if (ch.call) ch.call->mediaOpActive.exchange(false);
  ch.op.resetOp();
  ch.op.opRetries = 0;
  if (op == kOpHold) {
    emitHoldEvent("call-hold", index);
    emitCallControl(index, "completed", kOpHold, "");
    logger().info(kComponent, "OpRunner hold completed channel=" + std::to_string(index));
  } else {
    emitHoldEvent("call-unhold", index);
    emitCallControl(index, "completed", kOpUnhold, "");
    logger().info(kComponent,
                  "OpRunner unhold completed channel=" + std::to_string(index) + " — scheduling APPLY_TX");
  }
  advanceOp(index);
}

void SipManager::failOp(int index, const std::string& reason) {
  if (index < 0 || index >= MAX_CHANNELS) return;
  CallChannel& ch = channels[index];
  const int32_t op = ch.op.opInFlight;
  const bool reinviteOp = op == kOpHold || op == kOpUnhold;
  // opRetries counts the starts since the last completion: the first start
  // and OP_RESTART_LIMIT restarts, then the operation is given up until the
  // next hold or unhold request (a peer that keeps refusing gets no endless
  // stream of re-INVITEs).
  const bool giveUp = reinviteOp && ch.op.opRetries > OP_RESTART_LIMIT;
  const char* phase = giveUp ? "failed" : "degraded";
  logger().warn(kComponent, std::string("OpRunner ") + phase + " channel=" + std::to_string(index) +
                                " op=" + opText(op) + " reason=" + reason);
  const bool keepCount = reinviteOp && !giveUp && !ch.op.tearingDown;
  emitCallControl(index, phase, op, reason);
  if (ch.call) ch.call->mediaOpActive.exchange(false);
  ch.op.resetOp();
  if (!keepCount) ch.op.opRetries = 0;
  if (giveUp) ch.op.gaveUpOp = op;
  advanceOp(index);
}

void SipManager::endInviteWait(int index) {
  OpRunnerState& op = channels[index].op;
  op.awaitingInviteEnd = false;
  op.inviteWaitDeadlineMs = 0;
  logger().warn(kComponent, "OpRunner INVITE transaction under way did not end by the deadline channel=" +
                                std::to_string(index) + " — last try");
  op.inviteWaitOver = true;
  advanceOp(index);
  op.inviteWaitOver = false;
}

void SipManager::onInviteTsxTerminal(int index, int statusCode) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (index < 0 || index >= MAX_CHANNELS || !channels[index].active) return;
  OpRunnerState& op = channels[index].op;
  if (op.awaitingInviteEnd && op.opInFlight == kOpNone) {
    op.awaitingInviteEnd = false;
    op.inviteWaitDeadlineMs = 0;
    logger().info(kComponent, "OpRunner INVITE transaction ended channel=" + std::to_string(index) +
                                  " code=" + std::to_string(statusCode) + " — next step");
    advanceOp(index);
    return;
  }
  if (op.opInFlight != kOpHold && op.opInFlight != kOpUnhold) return;
  op.reinvitePending = false;
  op.tsxDone = true;
  logger().info(kComponent, "OpRunner INVITE TSX terminal channel=" + std::to_string(index) +
                                " code=" + std::to_string(statusCode) + " op=" + opText(op.opInFlight));
  completeHoldOp(index);
}

void SipManager::onCallMediaState(int index, int audioStatus) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (index < 0 || index >= MAX_CHANNELS || !channels[index].active) return;
  CallChannel& ch = channels[index];
  const int32_t old = ch.info.holdState;
  switch (audioStatus) {
    case sipstack::PJSUA_CALL_MEDIA_ACTIVE:
      ch.info.holdState = 1;
      ch.info.isOnHold = false;
      // The remote party resumed a call that only it held: its hold wish
      // goes with it, so no later step holds the call unasked. A hold that
      // was requested meanwhile stays wished for.
      if (old == 3 && ch.op.wantHoldFromRemote) {
        ch.op.wantHold = false;
        ch.op.wantHoldFromRemote = false;
        logger().info(kComponent, "OpRunner remote resume clears the hold wish channel=" + std::to_string(index));
      }
      if (ch.op.opInFlight == kOpUnhold) {
        ch.op.mediaConfirmed = true;
        completeHoldOp(index);
      } else if (old == 2 || old == 3) {
        emitHoldEvent("call-unhold", index);
      }
      break;
    case sipstack::PJSUA_CALL_MEDIA_LOCAL_HOLD:
      ch.info.holdState = 2;
      ch.info.isOnHold = true;
      ch.info.holdEpoch = unixSeconds();
      if (ch.op.opInFlight == kOpHold) {
        ch.op.mediaConfirmed = true;
        completeHoldOp(index);
      } else if (old != 2) {
        emitHoldEvent("call-hold", index);
      }
      break;
    case sipstack::PJSUA_CALL_MEDIA_REMOTE_HOLD:
      ch.info.holdState = 3;
      ch.info.isOnHold = true;
      if (!ch.op.wantHold) ch.op.wantHoldFromRemote = true;
      ch.op.wantHold = true;
      emitHoldEvent("call-hold", index);
      break;
    default:
      break;
  }
}

void SipManager::spawnOpTimeout(int index, int64_t deadlineMs) {
  startTrackedThread([this, index, deadlineMs] {
    // The deadline still watched: of the operation in flight, or of the wait
    // for an INVITE transaction under way (a later one has its own thread).
    auto opDue = [](const CallChannel& ch, int64_t deadline) {
      return ch.active && ch.op.opInFlight != kOpNone && ch.op.opDeadlineMs == deadline;
    };
    auto waitDue = [](const CallChannel& ch, int64_t deadline) {
      return ch.active && !ch.op.tearingDown && ch.op.awaitingInviteEnd && ch.op.inviteWaitDeadlineMs == deadline;
    };
    // Sleeps in short steps so that a completed operation or a shutdown does
    // not keep this counted thread (and so shutdown) waiting for 8 s.
    const int64_t wakeAt = deadlineMs + OP_TIMEOUT_GRACE_MS;
    while (steadyMs() < wakeAt) {
      if (shuttingDown.load() || !initialized.load()) return;
      {
        common::LockGuard<common::RecursiveMutex> lock(channelMutex);
        const CallChannel& ch = channels[index];
        if (!opDue(ch, deadlineMs) && !waitDue(ch, deadlineMs)) return;
      }
      std::this_thread::sleep_for(OP_TIMEOUT_POLL);
    }
    if (shuttingDown.load() || !initialized.load()) return;
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    const CallChannel& ch = channels[index];
    if (steadyMs() < deadlineMs) return;
    if (opDue(ch, deadlineMs))
      failOp(index, "op-timeout");
    else if (waitDue(ch, deadlineMs))
      endInviteWait(index);
  });
}

}  // namespace engine
