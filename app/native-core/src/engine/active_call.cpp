// ActiveCall: the stack's call callbacks handed to the engine, and hang-up.
#include "engine/active_call.h"

#include <chrono>
#include <exception>

#include "common/logger.h"
#include "engine/sip_headers.h"
#include "engine/sip_manager.h"
#include "sipstack/account.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "ActiveCall";

common::Logger& logger() { return common::Logger::getInstance(); }

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string tsxStateText(int state) {
  switch (state) {
    case 1: return "CALLING";
    case 2: return "TRYING";
    case 3: return "PROCEEDING";
    case 4: return "COMPLETED";
    case 5: return "CONFIRMED";
    case 6: return "TERMINATED";
    default: return "STATE_" + std::to_string(state);
  }
}

}  // namespace

ActiveCall::ActiveCall(sipstack::Account& account, int callId) : sipstack::Call(account, callId) {}

ActiveCall::~ActiveCall() {
  // No callback of the stack may run while the members go: it is stopped
  // (and one running on another thread waited for) before anything else.
  detach();
  unwireAudio();
  stopLocalRecording();
  videoWindowId = -1;
  audioMedia = nullptr;
  remoteRecorder.reset();
  agentRecorder.reset();
}

int ActiveCall::findOwnChannel() {
  if (!owner) return -1;
  for (int i = 0; i < MAX_CHANNELS; ++i)
    if (owner->callAtChannel(i) == this) return i;
  return -1;
}

void ActiveCall::onCallState(sipstack::OnCallStateParam& prm) {
  sipstack::CallInfo info;
  if (terminated.load() == 1) {
    // A hang-up marks the call at once; the DISCONNECTED report that follows
    // its BYE, CANCEL or final response is the one that still has to reach
    // the engine's teardown. Every other report of a marked call is dropped.
    try {
      info = getInfo();
    } catch (...) {
      return;
    }
    if (info.state != sipstack::PJSIP_INV_STATE_DISCONNECTED) return;
  }
  try {
    if (terminated.load() != 1) info = getInfo();
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error getting call info: " + e.info());
    return;
  } catch (...) {
    logger().error(kComponent, "Unknown error getting call info");
    return;
  }
  logger().info(kComponent, "Call state: " + info.stateText + " [" + std::to_string(info.state) +
                                "] callId=" + info.callIdString + " lastCode=" + std::to_string(info.lastStatusCode));
  logger().info(kComponent, "[SIP-DETAIL] localUri=" + info.localUri + " localContact=" + info.localContact +
                                " remoteUri=" + info.remoteUri + " remoteContact=" + info.remoteContact +
                                " callId=" + info.callIdString + " lastReason=" + info.lastReason +
                                " mediaSlots=" + std::to_string(info.media.size()));
  std::string raw = prm.e.body.tsxState.src.rdata.wholeMsg;
  if (!raw.empty()) {
    logger().logMultiline(common::kLogInfo, kComponent, "[RAW-SIP] RX (onCallState):\n" + raw);
  } else {
    raw = prm.e.body.tsxState.src.tdata.wholeMsg;
    if (!raw.empty()) logger().logMultiline(common::kLogInfo, kComponent, "[RAW-SIP] TX (onCallState):\n" + raw);
  }

  if (!owner) {
    if (info.state == sipstack::PJSIP_INV_STATE_DISCONNECTED) terminated.exchange(1);
    return;
  }
  common::LockGuard<common::RecursiveMutex> lock(owner->channelMutex);
  const int index = findOwnChannel();
  if (index < 0) logger().warn(kComponent, "Call not found in any channel slot, callId=" + info.callIdString);
  if (info.state == sipstack::PJSIP_INV_STATE_DISCONNECTED) {
    stopLocalRecording();
    audioWired = false;
    wiredSlot = -1;
    audioMedia = nullptr;
    terminated.exchange(1);
  }
  try {
    const std::string number = remoteNumber.empty() ? userFromUri(info.remoteUri) : remoteNumber;
    const std::string name = remoteName.empty() ? displayNameFromUri(info.remoteUri) : remoteName;
    owner->onCallState(index, info.callIdString, info.state, info.lastStatusCode, number, name, raw);
  } catch (const std::exception& e) {
    logger().error(kComponent, std::string("Exception in SipManager::onCallState: ") + e.what());
  } catch (...) {
    logger().error(kComponent, "Unknown exception in SipManager::onCallState");
  }
}

void ActiveCall::onCallTsxState(sipstack::OnCallTsxStateParam& prm) {
  try {
    const sipstack::CallInfo info = getInfo();
    const sipstack::TsxStateEvent& ts = prm.e.body.tsxState;
    const bool hasTsx = prm.e.type == sipstack::PJSIP_EVENT_TSX_STATE;
    const std::string method = hasTsx && !ts.tsx.method.empty() ? ts.tsx.method : "unknown";
    const int code = hasTsx ? ts.tsx.statusCode : 0;
    const int state = hasTsx ? ts.tsx.state : 0;
    const std::string line = "TSX " + method + " " + tsxStateText(state) + " code=" + std::to_string(code) +
                             " callId=" + info.callIdString;
    if (method == "REFER" || method == "NOTIFY" || method == "BYE")
      logger().info(kComponent, line + " uuid=" + localUuid);
    else
      logger().debug(kComponent, line);
    const bool inviteEnded = method == "INVITE" && (state == sipstack::PJSIP_TSX_STATE_COMPLETED ||
                                                    state == sipstack::PJSIP_TSX_STATE_TERMINATED);
    if (inviteEnded && owner) {
      common::LockGuard<common::RecursiveMutex> lock(owner->channelMutex);
      const int index = findOwnChannel();
      if (index >= 0) owner->onInviteTsxTerminal(index, code);
    }
    if (!ts.src.rdata.wholeMsg.empty())
      logger().logMultiline(common::kLogInfo, kComponent, "[RAW-SIP] RX " + method + ":\n" + ts.src.rdata.wholeMsg);
    if (!ts.src.tdata.wholeMsg.empty())
      logger().logMultiline(common::kLogInfo, kComponent, "[RAW-SIP] TX " + method + ":\n" + ts.src.tdata.wholeMsg);
  } catch (...) {
    logger().debug(kComponent, "TSX state callback (call uuid=" + localUuid + ")");
  }
}

void ActiveCall::onCallMediaState(sipstack::OnCallMediaStateParam& prm) {
  (void)prm;
  if (terminated.load() == 1) return;
  sipstack::CallInfo info;
  try {
    info = getInfo();
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error getting call info for media state: " + e.info());
    return;
  } catch (...) {
    logger().error(kComponent, "Unknown error getting call info for media state");
    return;
  }
  // Without an engine there is no channel lock to hold; such a call is
  // never wired.
  if (!owner) return;
  common::LockGuard<common::RecursiveMutex> lock(owner->channelMutex);
  const int index = findOwnChannel();
  for (size_t i = 0; i < info.media.size(); ++i) {
    const sipstack::CallMediaInfo& m = info.media[i];
    logger().info(kComponent, "[SIP-MEDIA] slot=" + std::to_string(i) + " type=" + std::to_string(m.type) +
                                  " status=" + std::to_string(m.status) + " dir=" + std::to_string(m.dir) +
                                  " callId=" + info.callIdString);
  }

  int audioStatus = 0;
  for (size_t i = 0; i < info.media.size(); ++i) {
    const sipstack::CallMediaInfo& m = info.media[i];
    if (m.type != sipstack::PJMEDIA_TYPE_AUDIO) continue;
    if (m.status >= sipstack::PJSUA_CALL_MEDIA_ACTIVE && m.status <= sipstack::PJSUA_CALL_MEDIA_REMOTE_HOLD)
      audioStatus = m.status;
    if (m.status == sipstack::PJSUA_CALL_MEDIA_ACTIVE || m.status == sipstack::PJSUA_CALL_MEDIA_REMOTE_HOLD) {
      try {
        sipstack::Media* media = getMedia(static_cast<unsigned>(i));
        if (media && media->getType() == sipstack::kMediaTypeAudio) {
          auto* medium = static_cast<sipstack::AudioMedia*>(media);
          const bool connected = wireAudio(*medium, static_cast<int>(i));
          startLocalRecording(*medium, sipstack::Endpoint::instance().audDevManager().getCaptureDevMedia(), info);
          if (connected) reapplyMuteAfterRewire();
          logger().info(kComponent, "Audio media connected for call: " + info.callIdString);
        } else {
          logger().warn(kComponent, "No audio media available at slot " + std::to_string(i));
        }
      } catch (const sipstack::Error& e) {
        logger().warn(kComponent, "Audio connect failed (" + e.info() + ") — call continues without audio");
      } catch (...) {
        logger().warn(kComponent, "Unknown error connecting audio for call: " + info.callIdString +
                                      " — call continues without audio");
      }
    } else if (m.status == sipstack::PJSUA_CALL_MEDIA_LOCAL_HOLD && audioWired) {
      logger().info(kComponent, "Call locally held — clearing audio-wired state for call: " + info.callIdString);
      audioWired = false;
    }
  }

  // Video: the stack has no video media yet; the status bookkeeping keeps the
  // started/stopped hand-off in step with what it reports.
  bool videoSeen = false;
  int windowId = -1;
  for (const sipstack::CallMediaInfo& m : info.media) {
    if (m.type != sipstack::PJMEDIA_TYPE_VIDEO) continue;
    const int previous = lastVideoStatus;
    lastVideoStatus = m.status;
    if (m.status >= 1 && m.status <= 3) {
      videoSeen = true;
      if (m.status == 1 && (previous == 2 || previous == 3))
        logger().info(kComponent, "Hold→ACTIVE video edge — TX apply deferred to OpRunner, uuid=" + localUuid);
      windowId = m.videoIncomingWindowId;
      if (windowId >= 0) {
        videoWindowId = windowId;
        logger().info(kComponent, "Video media active for call: " + info.callIdString +
                                      " windowId=" + std::to_string(windowId));
        logger().info(kComponent, "Video window ready (in-page): " + std::to_string(windowId));
      }
      logger().info(kComponent, "Video media connected for call: " + info.callIdString);
    } else if (m.status == 4 || m.status == 0) {
      if (m.status == 4)
        logger().warn(kComponent, "Video media error for call: " + info.callIdString +
                                      " — dropping video, audio unaffected");
      if (hadVideo) {
        logger().info(kComponent, "Video media deactivated for call: " + info.callIdString);
        videoWindowId = -1;
      }
    }
  }
  const bool hadVideoBefore = hadVideo;
  hadVideo = videoSeen;

  try {
    owner->onCallMediaState(index, audioStatus);
    if (videoSeen && !hadVideoBefore)
      owner->handleVideoMediaState(index, true, windowId);
    else if (!videoSeen && hadVideoBefore)
      owner->handleVideoMediaState(index, false, -1);
  } catch (const std::exception& e) {
    logger().error(kComponent, std::string("Exception in SipManager::onCallMediaState: ") + e.what());
  } catch (...) {
    logger().error(kComponent, "Unknown exception in SipManager::onCallMediaState");
  }
}

void ActiveCall::onCallReplaced(sipstack::OnCallReplacedParam& prm) {
  logger().info(kComponent, "Call replaced: newCallId=" + std::to_string(prm.newCallId) + " (this call uuid=" +
                                localUuid + ")");
  if (!owner) return;
  common::LockGuard<common::RecursiveMutex> lock(owner->channelMutex);
  owner->onCallReplaced(findOwnChannel(), prm.newCallId, remoteNumber, remoteName);
}

void ActiveCall::onCallRxReinvite(sipstack::OnCallRxReinviteParam& prm) {
  logger().debug(kComponent, "Re-INVITE received for call uuid=" + localUuid);
  prm.isAsync = false;
  prm.statusCode = 200;
}

void ActiveCall::onCallMediaEvent(sipstack::OnCallMediaEventParam& prm) {
  if (terminated.load() == 1) return;
  if (prm.ev.type != sipstack::PJMEDIA_EVENT_FMT_CHANGED && prm.ev.type != sipstack::PJMEDIA_EVENT_KEYFRAME_MISSING)
    return;
  if (!videoTxActive.load() || mediaOpActive.load()) return;
  const int64_t now = steadyMs();
  if (now < keyframeQuietUntilMs.load()) return;
  const int64_t last = lastLocalKeyframeMs.load();
  if (last != 0 && (now - last < 0 || now - last < LOCAL_KEYFRAME_MIN_INTERVAL_MS)) return;
  lastLocalKeyframeMs.store(now);
  try {
    sipstack::CallVidSetStreamParam vprm;
    vprm.medIdx = static_cast<int>(prm.medIdx);
    vidSetStream(sipstack::PJSUA_CALL_VID_STRM_SEND_KEYFRAME, vprm);
    logger().info(kComponent, std::string("Video media event ") +
                                  (prm.ev.type == sipstack::PJMEDIA_EVENT_FMT_CHANGED ? "FMT_CHANGED" : "KEYFRAME_MISSING") +
                                  " medIdx=" + std::to_string(prm.medIdx) + " — requested keyframe");
  } catch (const sipstack::Error& e) {
    logger().debug(kComponent, "vidSetStream SEND_KEYFRAME failed: " + e.info());
  } catch (...) {
  }
}

int ActiveCall::terminate() {
  if (terminated.load() == 1) {
    logger().warn(kComponent, "Call already disconnected, uuid=" + localUuid);
    return 0;
  }
  try {
    const sipstack::CallInfo info = getInfo();
    if (info.state == sipstack::PJSIP_INV_STATE_DISCONNECTED) {
      terminated.exchange(1);
      return 0;
    }
    sipstack::CallOpParam prm(false);
    prm.statusCode = HANGUP_STATUS_CODE;
    hangup(prm);
    logger().info(kComponent, "Call terminated: " + info.callIdString);
    terminated.exchange(1);
    return 0;
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error terminating call: " + e.info());
    terminated.exchange(1);
    return e.info().find("ESESSIONTERMINATED") != std::string::npos ? 0 : -1;
  } catch (...) {
    logger().error(kComponent, "Unknown error terminating call, uuid=" + localUuid);
    terminated.exchange(1);
    return -1;
  }
}

}  // namespace engine
