// Mute and DTMF: two call entries that act on a call's media without any SIP
// signalling. Mute cuts the microphone's path into the call on the
// conference bridge (capture port -> call port); the call and its streams are
// not touched. A call whose audio is not wired yet keeps the choice in its
// channel and call object, and wireAudio leaves the microphone out of such a
// call, so a mute is never reported before it holds. DTMF digits go out as
// RFC 4733 telephone events in the call's audio stream.
#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/call_events.h"
#include "engine/sip_manager.h"
#include "sipstack/audio_device.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";

common::Logger& logger() { return common::Logger::getInstance(); }

}  // namespace

bool SipManager::applyMuteToCall(int index, bool mute) {
  if (index < 0 || index >= MAX_CHANNELS) return false;
  CallChannel& ch = channels[index];
  if (!ch.active || !ch.call) return false;
  // Without an audio medium there is no path to cut yet: the choice is kept
  // and applied when the call's audio is wired.
  sipstack::AudioMedia* medium = ch.call->findActiveAudioMedia(-1);
  if (medium) {
    sipstack::AudioMedia& capture = endpoint.audDevManager().getCaptureDevMedia();
    if (mute)
      capture.stopTransmit(*medium);
    else
      capture.startTransmit(*medium);
  }
  ch.info.isMuted = mute;
  ch.call->muted.exchange(mute);
  return true;
}

bool SipManager::setMute(const std::string& callId, bool mute) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (callId.empty()) {
    const CallChannelInfo* first = nullptr;
    for (int i = 0; i < MAX_CHANNELS; ++i) {
      CallChannel& ch = channels[i];
      if (!ch.active) continue;
      if (!first && !ch.info.callId.empty()) first = &ch.info;
      if (!ch.call) continue;
      try {
        // The medium the wiring uses; a call not wired yet takes the choice
        // at its wiring. The medium is the call object's: after the stream
        // ended (the far end hung up, its report not handled yet) it has
        // left the bridge and there is nothing to cut.
        if (ch.call->audioMedia && ch.call->audioMedia->getPortId() >= 0) {
          sipstack::AudioMedia& capture = endpoint.audDevManager().getCaptureDevMedia();
          if (mute)
            capture.stopTransmit(*ch.call->audioMedia);
          else
            capture.startTransmit(*ch.call->audioMedia);
        }
        ch.info.isMuted = mute;
        ch.call->muted.exchange(mute);
      } catch (const sipstack::Error& e) {
        logger().error(kComponent, "Error in global mute: " + e.info());
      }
    }
    emitMuteChange(mute, first);
    return true;
  }

  const int index = findChannelIndex(callId);
  if (index < 0) return false;
  try {
    bool result = applyMuteToCall(index, mute);
    const CallChannelInfo& info = channels[index].info;
    if (info.inConference && !info.partnerCallId.empty()) {
      const int partner = findChannelIndex(info.partnerCallId);
      if (partner >= 0 && applyMuteToCall(partner, mute)) result = true;
    }
    emitMuteChange(mute, &info);
    logger().info(kComponent, std::string(mute ? "Muted" : "Unmuted") + " call: " + callId);
    return result;
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error muting call: " + e.info());
    return false;
  }
}

bool SipManager::sendDTMF(const std::string& callId, const std::string& digits) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  const int index = findChannelIndex(callId);
  if (index < 0) return false;
  CallChannel& ch = channels[index];
  if (!ch.call) {
    logger().warn(kComponent, "Call object null for DTMF: " + callId);
    return false;
  }
  try {
    ch.call->dialDtmf(digits);
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error sending DTMF: " + e.info());
    return false;
  }
  logger().info(kComponent, "DTMF sent: " + digits + " on call: " + callId);
  common::JsonBuilder b;
  b.set("CallId", callId);
  appendVipFields(b, ch.info);
  common::EventSystem::getInstance().emit("dtmf-sent", b);
  return true;
}

}  // namespace engine
