// Call state changes and teardown: the progress events of a call, the one
// release of its channel with the call-record hand-off, the deferred deletion
// of call objects and the hang-up watchdog.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/call_events.h"
#include "engine/sip_headers.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"
#include "store/cdr_manager.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";
constexpr auto DEFERRED_DELETE_DELAY_MS = std::chrono::milliseconds(100);
constexpr auto HANGUP_WATCHDOG_DELAY_MS = std::chrono::milliseconds(2000);
constexpr auto HANGUP_WATCHDOG_POLL_MS = std::chrono::milliseconds(50);

common::Logger& logger() { return common::Logger::getInstance(); }

// Wall-clock time, since these stamps leave the engine in events and call records. The watchdog
// measures its wait with steady_clock instead, which a clock change cannot stretch or cut short.
int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Entry for the stack's reports on one call. Each case updates the channel before it emits,
// because the events read the channel's info. States without a case change nothing. The lock is
// recursive, so a report raised inside answer(), hangup() or terminate() on the same thread can
// enter here while the caller still holds it.
void SipManager::onCallState(int index, const std::string& callId, int state, int lastStatusCode,
                             const std::string& remoteNumber, const std::string& remoteName,
                             const std::string& rawMessage) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (index < 0 || index >= MAX_CHANNELS) return;
  CallChannelInfo& info = channels[index].info;
  switch (state) {
    case sipstack::PJSIP_INV_STATE_CALLING: {
      info.callState = kChannelOutgoing;
      info.callId = callId;
      info.callEpoch = unixSeconds();
      // Stays empty when no outbound leg carries this channel's localUuid; the dial event then has
      // an empty SessionUuid.
      std::string legSession;
      {
        // Taken while channelMutex is held, as in onCallDisconnected. Taking the two in the
        // opposite order elsewhere could deadlock. The block ends before emitDial, so no listener
        // runs under this lock.
        common::LockGuard<common::Mutex> legs(outboundLegsMutex);
        for (const OutboundLeg& leg : outboundLegs) {
          if (leg.localUuid == info.localUuid) {
            legSession = leg.sessionUuid;
            break;
          }
        }
      }
      emitDial(callId, remoteNumber.empty() ? info.remoteNumber : remoteNumber,
               remoteName.empty() ? info.remoteName : remoteName, legSession, info);
      break;
    }
    case sipstack::PJSIP_INV_STATE_EARLY:
      info.callState = kChannelRinging;
      info.ringEpoch = unixSeconds();
      // Other provisional answers also reach this state: a 183 sets kChannelRinging and ringEpoch
      // but emits no event.
      if (lastStatusCode == 180) emitCallRinging(info);
      break;
    case sipstack::PJSIP_INV_STATE_CONNECTING:
      info.callState = kChannelConnecting;
      break;
    case sipstack::PJSIP_INV_STATE_CONFIRMED: {
      info.callState = kChannelTalking;
      // Must precede emitCallConnected, which sends AnswerEpoch.
      info.answerEpoch = unixSeconds();
      stopRingTone();
      emitCallConnected(info);
      onRetrieveAnswered(index);
      if (info.direction == kDirectionOut && !rawMessage.empty()) {
        const std::string fsUuid = headerValue(rawMessage, "X-FSUUID");
        if (!fsUuid.empty() && fsUuid != info.sessionUuid) {
          logger().info(kComponent, "Outbound leg FS session uuid=" + fsUuid + " callId=" + info.callId);
          info.sessionUuid = fsUuid;
        }
      }
      break;
    }
    case sipstack::PJSIP_INV_STATE_DISCONNECTED:
      stopRingTone();
      onCallDisconnected(index, callId, remoteNumber);
      break;
    default:
      break;
  }
}

// Releases a channel, whether reached from a stack report, the watchdog or a failed call action.
// The active test makes a second arrival for the same call a no-op, so its event and call record
// are not produced twice. The caller must hold channelMutex, as no lock is taken here before the
// channel is changed.
void SipManager::onCallDisconnected(int index, const std::string& callId, const std::string& remoteNumber) {
  if (index < 0 || index >= MAX_CHANNELS || !channels[index].active) return;
  CallChannel& ch = channels[index];
  CallChannelInfo& info = ch.info;
  logger().info(kComponent, "Call disconnected [" + std::to_string(index) + "] callId=" + callId);
  // Read before tearingDown is set below for every ending. At this point it is true only if
  // something such as hangupCall had already marked the call, which is how finishSpecialCall can
  // tell a local hang-up from a remote one.
  const bool localHangup = ch.op.tearingDown;

  ch.op.resetOp();
  ch.op.tearingDown = true;
  if (ch.call) ch.call->mediaOpActive.exchange(false);

  info.callState = kChannelDisconnected;
  // The event and the call record are built from this copy. Only localNumber and localName are
  // still read from the live info, so the reset of ch.info has to stay below both.
  EndedCall ended;
  ended.callId = callId.empty() ? info.callId : callId;
  ended.number = info.remoteNumber;
  ended.name = info.remoteName;
  ended.sessionUuid = info.sessionUuid;
  ended.direction = directionText(info.direction);
  ended.callEpoch = info.callEpoch;
  ended.answerEpoch = info.answerEpoch;
  ended.isVip = info.isVip;
  ended.vipLevel = info.vipLevel;
  ended.ccQueue = info.ccQueue;

  conferenceLegEnded(index, ended.callId);
  // A true result means the ending was dealt with there: neither the disconnected event nor the
  // call record follows.
  if (!finishSpecialCall(index, ended, localHangup)) {
    emitCallDisconnected(ended, "");
    store::CdrManager::getInstance().onCallEnded(ended.callId, ended.number, ended.name, ended.direction,
                                                 ended.callEpoch, ended.answerEpoch, info.localNumber,
                                                 info.localName);
  }

  if (ch.call) {
    // An object listed twice would be deleted twice by the delete thread.
    if (std::find(pendingDelete.begin(), pendingDelete.end(), ch.call) == pendingDelete.end())
      pendingDelete.push_back(ch.call);
    // From here the pending list owns the object, and nothing may reach it through the channel any
    // more.
    ch.call = nullptr;
  }
  ch.active = false;
  ch.info = CallChannelInfo{};
  {
    common::LockGuard<common::Mutex> legs(outboundLegsMutex);
    outboundLegs.remove_if([&](const OutboundLeg& leg) { return leg.number == remoteNumber; });
  }
  releaseIdleVideoCapture();
  spawnDeleteThread();
}

// The caller must hold channelMutex, which guards pendingDelete. The swap empties the list under
// that lock, so each object is handed to exactly one thread; the lambda keeps its own copy of the
// pointers.
void SipManager::spawnDeleteThread() {
  if (pendingDelete.empty()) return;
  std::vector<ActiveCall*> calls;
  calls.swap(pendingDelete);
  startTrackedThread([this, calls] { deferredDeleteThread(calls); });
}

void SipManager::deferredDeleteThread(std::vector<ActiveCall*> calls) {
  // Off the stack's threads and a while after the channel let the object go,
  // so no report of the call can still be on its way into it.
  std::this_thread::sleep_for(DEFERRED_DELETE_DELAY_MS);
  for (ActiveCall* call : calls) delete call;
  // Locked only after the deletions, so channelMutex is not held while call objects are destroyed.
  // The capture check made at the release ran while these objects still existed, hence the repeat.
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  releaseIdleVideoCapture();
}

// The arguments are captured by value, because the caller's strings may be gone before the thread
// reads them.
void SipManager::spawnHangupWatchdog(int index, const std::string& callId, const std::string& remoteNumber) {
  startTrackedThread([this, index, callId, remoteNumber] { hangupWatchdogThread(index, callId, remoteNumber); });
}

// Releases a channel whose call has ended in the stack without the DISCONNECTED report having done
// so. It does nothing when the call was released in the meantime or is still alive in the stack.
void SipManager::hangupWatchdogThread(int index, const std::string& callId, const std::string& remoteNumber) {
  // The wait holds no lock and ends early when shutdown begins: shutdown
  // waits for this counted thread no longer than for its own drain, so a
  // watchdog sleeping out its whole delay made a shutdown right after a
  // hang-up give up and leave the stack running.
  const auto wakeAt = std::chrono::steady_clock::now() + HANGUP_WATCHDOG_DELAY_MS;
  for (auto now = std::chrono::steady_clock::now(); now < wakeAt; now = std::chrono::steady_clock::now()) {
    if (shuttingDown.load() || !initialized.load()) return;
    // Sleeps the shorter of one poll step and the time left: with 30 ms to go it sleeps 30, not
    // 50. A shutdown is thus noticed after about one step.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(HANGUP_WATCHDOG_POLL_MS, wakeAt - now));
  }
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (shuttingDown.load() || !initialized.load() || index < 0 || index >= MAX_CHANNELS) return;
  CallChannel& ch = channels[index];
  // During the two seconds the slot may have been freed and given to another call, so the index
  // alone proves nothing. The identifier may be the Call-ID or the engine's own localUuid.
  if (!ch.active || (ch.info.callId != callId && ch.info.localUuid != callId) || !ch.call) return;
  bool gone = false;
  try {
    gone = ch.call->getInfo().state == sipstack::PJSIP_INV_STATE_DISCONNECTED;
  } catch (...) {
    // A call the stack can no longer describe counts as ended.
    gone = true;
  }
  if (!gone) return;
  logger().warn(kComponent, "Hangup watchdog: forcing disconnect for stuck call " + callId);
  ch.call->terminated.exchange(1);
  onCallDisconnected(index, callId, remoteNumber.empty() ? ch.info.remoteNumber : remoteNumber);
}

// ---- Answer, reject, hang up ----

bool SipManager::answerCall(const std::string& callId, bool withVideo) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (callId.empty()) {
    logger().warn(kComponent, "accept-call received with empty callId");
    return false;
  }
  const int index = findChannelByCallId(callId);
  if (index < 0) {
    logger().warn(kComponent, "Call not found for answer: " + callId);
    return false;
  }
  CallChannel& ch = channels[index];
  if (ch.info.direction != kDirectionIn) {
    logger().warn(kComponent, "accept-call on outbound call rejected: " + callId);
    return false;
  }
  if (!ch.call) {
    logger().warn(kComponent, "Call object null for answer: " + callId);
    onCallDisconnected(index, callId, ch.info.remoteNumber);
    return false;
  }
  if (ch.call->terminated.load() == 1) {
    logger().warn(kComponent, "Cannot answer already disconnected call: " + callId);
    return false;
  }
  // Relies on the numeric order of the states: 2 (receiving) and 3 (ringing) pass, while 4, 5 and
  // 7 are refused. A second accept therefore cannot answer again or put other calls on hold.
  if (ch.info.callState >= kChannelConnecting) {
    logger().debug(kComponent, "Duplicate accept-call ignored: " + callId);
    return false;
  }
  try {
    // Done before the answer, so the other calls are asked to hold before this one starts talking.
    autoHoldOtherCalls(callId);
    stopRingTone();
    // Video needs the request, a video call and a working video side. If one is missing the call
    // is still answered, with audio only, and the event names the reason.
    const bool video = withVideo && ch.info.isVideoCall && videoAvailable;
    if (withVideo && !video) {
      const std::string reason = ch.info.isVideoCall ? videoUnavailableReason : "peer-offered-no-video";
      logger().info(kComponent, "Answering " + callId + " audio-only (video requested but " + reason + ")");
      emitVideoUnavailable(callId, ch.info.sessionUuid, ch.info.remoteNumber, reason);
    }
    // Records what is really answered: hangupCall later reads this flag to decide whether to start
    // the watchdog.
    ch.info.isVideoCall = video;
    sipstack::CallOpParam prm;
    prm.statusCode = 200;
    prm.opt.audioCount = 1;
    prm.opt.videoCount = video ? 1 : 0;
    prm.opt.textCount = 0;
    prm.opt.reqKeyframeMethod = sipstack::PJSUA_VID_REQ_KEYFRAME_RTCP_PLI;
    ch.call->answer(prm);
    logger().info(kComponent, "Answered call: " + callId + (video ? " (with video)" : " (audio-only)"));
    return true;
  } catch (const sipstack::Error& e) {
    const std::string text = e.info();
    logger().error(kComponent, "Error answering call: " + text);
    // Only these two errors are taken to mean that the session is gone. After any other the
    // channel stays, and the call can still end through its own report.
    if (text.find("ESESSIONTERMINATED") != std::string::npos || text.find("EINVALIDOP") != std::string::npos)
      onCallDisconnected(index, callId, ch.info.remoteNumber);
    return false;
  } catch (...) {
    logger().error(kComponent, "Unknown error answering call: " + callId);
    return false;
  }
}

// Declines a call with HANGUP_STATUS_CODE. The ring tone stops before the lookup, so it falls
// silent even for an unknown callId. A call that has already ended counts as success, and its
// channel is released here.
bool SipManager::rejectCall(const std::string& callId) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  stopRingTone();
  const int index = findChannelByCallId(callId);
  if (index < 0) return false;
  CallChannel& ch = channels[index];
  if (!ch.call) {
    logger().warn(kComponent, "Call object null for reject: " + callId);
    onCallDisconnected(index, callId, ch.info.remoteNumber);
    return true;
  }
  if (ch.call->terminated.load() == 1) {
    onCallDisconnected(index, callId, ch.info.remoteNumber);
    return true;
  }
  try {
    sipstack::CallOpParam prm;
    prm.statusCode = HANGUP_STATUS_CODE;
    ch.call->hangup(prm);
    logger().info(kComponent, "Rejected call: " + callId);
    return true;
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error rejecting call: " + e.info());
    if (e.info().find("ESESSIONTERMINATED") != std::string::npos)
      onCallDisconnected(index, callId, ch.info.remoteNumber);
    return false;
  } catch (...) {
    logger().error(kComponent, "Unknown error rejecting call: " + callId);
    // Nothing is known about the call after a foreign exception, so the channel is released at
    // once rather than left waiting for a report.
    onCallDisconnected(index, callId, ch.info.remoteNumber);
    return false;
  }
}

// Ends a call in any state through terminate() and normally leaves the release to the stack's
// report. Only a missing object, an ended call or certain failures release the channel directly.
bool SipManager::hangupCall(const std::string& callId) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  const int index = findChannelIndex(callId);
  if (index < 0) return false;
  CallChannel& ch = channels[index];
  if (!ch.call) {
    logger().warn(kComponent, "Call object null for hangup: " + callId);
    onCallDisconnected(index, callId, ch.info.remoteNumber);
    return true;
  }
  if (ch.call->terminated.load() == 1) {
    onCallDisconnected(index, callId, ch.info.remoteNumber);
    return true;
  }
  try {
    const bool video = ch.info.isVideoCall;
    // A copy, because terminate() may release the channel before it returns, which clears ch.info;
    // video is read early for the same reason.
    const std::string remoteNumber = ch.info.remoteNumber;
    // Must be set before terminate(): a report arriving within that call runs onCallDisconnected,
    // which reads this mark as a local hang-up. resetOp leaves it standing.
    ch.op.tearingDown = true;
    ch.op.resetOp();
    ch.call->mediaOpActive.exchange(false);
    // The stack's DISCONNECTED report of this hang-up (at once for an
    // unanswered incoming call, after the BYE or CANCEL otherwise) releases
    // the channel.
    ch.call->terminate();
    logger().info(kComponent, "Hangup call: " + callId);
    // If the report already came, the watchdog finds the channel inactive or holding another call
    // and returns.
    if (video) spawnHangupWatchdog(index, callId, remoteNumber);
    hangupConferenceLeg(index, callId);
    return true;
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error hanging up call: " + e.info());
    if (e.info().find("ESESSIONTERMINATED") != std::string::npos)
      onCallDisconnected(index, callId, ch.info.remoteNumber);
    return false;
  } catch (...) {
    logger().error(kComponent, "Unknown error hanging up call: " + callId);
    onCallDisconnected(index, callId, ch.info.remoteNumber);
    return false;
  }
}

// Asks every live call to end under one hold of the lock. The try sits inside the loop so that one
// failing call does not keep the rest from being hung up.
void SipManager::hangupAll() {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    CallChannel& ch = channels[i];
    if (!ch.active || !ch.call || ch.call->terminated.load() == 1) continue;
    try {
      sipstack::CallOpParam prm;
      prm.statusCode = HANGUP_STATUS_CODE;
      ch.call->hangup(prm);
    } catch (...) {
      // Best effort: the call's own DISCONNECTED report releases it.
    }
  }
}

}  // namespace engine
