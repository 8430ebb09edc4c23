// A call's audio wiring on the sound device: microphone -> call -> speaker.
// The media-state handler wires every active or remotely held audio medium;
// the device switch unwires every live call before the device changes and
// wires it again afterwards; a muted call is wired without its microphone
// (also when it was muted before its audio was first wired) and gets it cut
// again after each rewiring. Audio failures leave the call up without audio.
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_manager.h"
#include "sipstack/audio_device.h"
#include "sipstack/endpoint.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "ActiveCall";

common::Logger& logger() { return common::Logger::getInstance(); }

sipstack::AudDevManager& devices() { return sipstack::Endpoint::instance().audDevManager(); }

}  // namespace

bool ActiveCall::wireAudio(sipstack::AudioMedia& medium, int slot) {
  if (SipManager::getInstance().shuttingDown.load()) return false;
  SipManager::getInstance().ensureSoundDevice();
  sipstack::AudioMedia& playback = devices().getPlaybackDevMedia();
  sipstack::AudioMedia& capture = devices().getCaptureDevMedia();
  if (audioWired) {
    if (wiredSlot == slot) {
      logger().debug(kComponent, "Call audio already connected on slot " + std::to_string(slot));
      audioMedia = &medium;
      return false;
    }
    unwireAudio();
  }
  // A muted call never gets the microphone, not even for the moment before
  // the mute would be applied again.
  if (!muted.load()) capture.startTransmit(medium);
  medium.startTransmit(playback);
  audioMedia = &medium;
  audioWired = true;
  wiredSlot = slot;
  logger().info(kComponent, "Call audio wired (mic->call->speaker) slot=" + std::to_string(slot));
  return true;
}

void ActiveCall::unwireAudio() {
  if (!audioWired && !audioMedia) {
    wiredSlot = -1;
    return;
  }
  sipstack::AudioMedia* medium = wiredSlot >= 0 ? findActiveAudioMedia(wiredSlot) : nullptr;
  if (!medium) medium = audioMedia;
  // A medium whose stream has ended left the bridge with all its connections.
  if (medium && medium->getPortId() >= 0) {
    try {
      devices().getCaptureDevMedia().stopTransmit(*medium);
      medium->stopTransmit(devices().getPlaybackDevMedia());
      logger().debug(kComponent, "Call audio unwired from sound devices");
    } catch (const sipstack::Error& e) {
      logger().warn(kComponent, "Call audio disconnect failed: " + e.info());
    } catch (...) {
      logger().warn(kComponent, "Call audio disconnect failed with unknown error");
    }
  }
  audioWired = false;
  audioMedia = nullptr;
  wiredSlot = -1;
}

sipstack::AudioMedia* ActiveCall::findActiveAudioMedia(int slot) {
  if (terminated.load() == 1) return nullptr;
  try {
    const sipstack::CallInfo info = getInfo();
    for (const sipstack::CallMediaInfo& m : info.media) {
      if (slot >= 0 && static_cast<int>(m.index) != slot) continue;
      if (m.type != sipstack::PJMEDIA_TYPE_AUDIO) continue;
      if (m.status < sipstack::PJSUA_CALL_MEDIA_ACTIVE || m.status > sipstack::PJSUA_CALL_MEDIA_REMOTE_HOLD) continue;
      sipstack::Media* media = getMedia(m.index);
      if (media && media->getType() == sipstack::kMediaTypeAudio) {
        audioMedia = static_cast<sipstack::AudioMedia*>(media);
        return audioMedia;
      }
    }
  } catch (...) {
  }
  return nullptr;
}

void ActiveCall::reconnectAudioForDeviceSwitch() {
  if (terminated.load() == 1) return;
  try {
    const sipstack::CallInfo info = getInfo();
    for (const sipstack::CallMediaInfo& m : info.media) {
      if (m.type != sipstack::PJMEDIA_TYPE_AUDIO) continue;
      if (m.status != sipstack::PJSUA_CALL_MEDIA_ACTIVE && m.status != sipstack::PJSUA_CALL_MEDIA_REMOTE_HOLD) continue;
      sipstack::Media* media = getMedia(m.index);
      if (!media || media->getType() != sipstack::kMediaTypeAudio) continue;
      wireAudio(*static_cast<sipstack::AudioMedia*>(media), static_cast<int>(m.index));
      break;
    }
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "reconnectAudioForDeviceSwitch failed: " + e.info());
  } catch (...) {
    logger().warn(kComponent, "reconnectAudioForDeviceSwitch failed with unknown error");
  }
}

void ActiveCall::reapplyMuteAfterRewire() {
  if (!muted.load()) return;
  try {
    sipstack::AudioMedia* medium = findActiveAudioMedia(-1);
    if (medium) {
      devices().getCaptureDevMedia().stopTransmit(*medium);
      logger().info(kComponent, "Re-applied mute after audio rewire, uuid=" + localUuid);
    }
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "Failed to re-apply mute after audio rewire: " + e.info());
  } catch (...) {
    logger().warn(kComponent, "Unknown error re-applying mute after audio rewire, uuid=" + localUuid);
  }
}

// Every request names the call's default video medium, both directions and
// the default camera.
bool ActiveCall::applyVideoTxIntent(bool on) {
  const sipstack::CallVidSetStreamParam prm;
  try {
    if (on) {
      try {
        vidSetStream(sipstack::PJSUA_CALL_VID_STRM_STOP_TRANSMIT, prm);
      } catch (...) {
      }
      vidSetStream(sipstack::PJSUA_CALL_VID_STRM_START_TRANSMIT, prm);
      videoTxActive.exchange(true);
      try {
        vidSetStream(sipstack::PJSUA_CALL_VID_STRM_SEND_KEYFRAME, prm);
        logger().info(kComponent, "Applied camera-on (START_TRANSMIT+KEYFRAME), uuid=" + localUuid);
      } catch (const sipstack::Error& e) {
        logger().info(kComponent, "Camera-on keyframe soft-fail (OK if START worked): " + e.info());
      }
      return true;
    }
    vidSetStream(sipstack::PJSUA_CALL_VID_STRM_STOP_TRANSMIT, prm);
    videoTxActive.exchange(false);
    logger().info(kComponent, "Applied camera-off (STOP_TRANSMIT), uuid=" + localUuid);
    return true;
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "applyVideoTxIntent failed: " + e.info());
  } catch (...) {
    logger().warn(kComponent, "applyVideoTxIntent failed (unknown), uuid=" + localUuid);
  }
  return false;
}

}  // namespace engine
