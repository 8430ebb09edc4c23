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

// The stack owns a call's media and frees them when the call ends; from then
// on a remembered medium must not be touched (its bridge port left with all
// its connections). A call never placed has no media of the stack's.
bool stackMediaGone(const sipstack::Call& call) {
  if (call.getId() < 0) return false;
  try {
    return call.getInfo().state == sipstack::PJSIP_INV_STATE_DISCONNECTED;
  } catch (...) {
    return true;  // the stack no longer knows the call
  }
}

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
  if (!medium && !stackMediaGone(*this)) medium = audioMedia;
  if (medium) {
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

bool ActiveCall::applyVideoTxIntent(bool on) {
  // No video layer yet: the wish is only remembered.
  videoTxActive.exchange(on);
  return true;
}

}  // namespace engine
