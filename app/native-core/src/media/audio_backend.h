// What the engine's sound-device handling needs of the SIP stack's device
// manager, behind an interface so that tests can stand in a device list that
// changes on demand. Every method throws sipstack::Error on a stack failure.
// Called from the JavaScript thread, the device monitor and call-wiring
// threads; the stack does its own locking.
#pragma once

#include <memory>
#include <string>

#include "sipstack/audio_device.h"

namespace media {

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  virtual void refreshDevs() = 0;
  virtual unsigned getDevCount() = 0;
  virtual sipstack::AudioDevInfo getDevInfo(int id) = 0;
  virtual int getCaptureDev() = 0;
  virtual int getPlaybackDev() = 0;
  virtual void setCaptureDev(int id) = 0;
  virtual void setPlaybackDev(int id) = 0;
  virtual void setNullDev() = 0;
  // Volume in percent, kept for later device openings.
  virtual void setVolume(bool input, unsigned percent) = 0;
  // Gain of the capture device's signal as it enters the bridge.
  virtual void setCaptureRxLevel(float level) = 0;
  // Stops the capture device transmitting to sink.
  virtual void stopCaptureTransmit(const sipstack::AudioMedia& sink) = 0;
  // A watch that tells when the device list may have changed, so that the
  // monitor need not look every period; null when there is none (the
  // monitor then looks every period). Throws sipstack::Error.
  virtual std::unique_ptr<sipstack::AudDevWatch> watchDevices() { return nullptr; }
};

// The running endpoint's device manager, looked up at every call (the stack
// may be destroyed and created again).
std::shared_ptr<AudioBackend> makeStackAudioBackend();

}  // namespace media
