/*
 * Forwards sound-device calls to the SIP stack's own device manager and holds no state, so one
 * object outlives any number of endpoints.
 */
#include "media/audio_backend.h"

#include "sipstack/endpoint.h"

namespace media {

namespace {

class StackAudioBackend : public AudioBackend {
 public:
  void refreshDevs() override { mgr().refreshDevs(); }
  unsigned getDevCount() override { return mgr().getDevCount(); }
  sipstack::AudioDevInfo getDevInfo(int id) override { return mgr().getDevInfo(id); }
  int getCaptureDev() override { return mgr().getCaptureDev(); }
  int getPlaybackDev() override { return mgr().getPlaybackDev(); }
  void setCaptureDev(int id) override { mgr().setCaptureDev(id); }
  void setPlaybackDev(int id) override { mgr().setPlaybackDev(id); }
  void setNullDev() override { mgr().setNullDev(); }
  // Picks the input or output setter by direction; the true passed to both asks the stack to keep
  // the volume for later openings.
  void setVolume(bool input, unsigned percent) override {
    if (input)
      mgr().setInputVolume(percent, true);
    else
      mgr().setOutputVolume(percent, true);
  }
  void setCaptureRxLevel(float level) override { mgr().getCaptureDevMedia().adjustRxLevel(level); }
  void stopCaptureTransmit(const sipstack::AudioMedia& sink) override { mgr().getCaptureDevMedia().stopTransmit(sink); }
  // Replaces the base class's null, which lets the monitor sleep until a change instead of
  // polling.
  std::unique_ptr<sipstack::AudDevWatch> watchDevices() override { return std::make_unique<sipstack::AudDevWatch>(); }

 private:
  // Fetched anew each time, because a stored reference would dangle once the endpoint is
  // destroyed.
  static sipstack::AudDevManager& mgr() { return sipstack::Endpoint::instance().audDevManager(); }
};

}  // namespace

std::shared_ptr<AudioBackend> makeStackAudioBackend() { return std::make_shared<StackAudioBackend>(); }

}  // namespace media
