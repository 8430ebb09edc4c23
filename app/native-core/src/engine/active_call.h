// The per-call object that a call channel owns. The call features fill it
// in; the device switch relies only on the audio-wiring operations below.
#pragma once

#include <atomic>

namespace sipstack {
class AudioMedia;
}

namespace engine {

class ActiveCall {
 public:
  virtual ~ActiveCall() = default;

  // Stops capture → call → playback for the call's wired audio; errors are
  // logged and swallowed. Called with SipManager::channelMutex held.
  virtual void unwireAudio() = 0;
  // Wires every active or remote-hold audio media of the call again (which
  // re-selects the current sound devices). Errors are logged and swallowed.
  virtual void reconnectAudioForDeviceSwitch() = 0;
  // The first active or remote-hold audio media (of slot mediaIndex, -1 for
  // any), or nullptr.
  virtual sipstack::AudioMedia* findActiveAudioMedia(int mediaIndex) = 0;

  // Set when the call reached the disconnected state.
  std::atomic<bool> terminated{false};
};

}  // namespace engine
