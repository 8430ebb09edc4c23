// core::MediaEngine: what the call core uses of the media layer.
#include <memory>

#include "core/media_port.h"
#include "media/audio_stream.h"
#include "media/codec.h"
#include "media/media_core.h"
#include "sipstack/audio_device.h"

namespace sipstack::core {

namespace {

// Adapts the media layer to the call core's interface: one MediaCore serves the streams and the
// device manager, while the codec registry lives here.
class MediaEngineImpl : public MediaEngine {
 public:
  explicit MediaEngineImpl(const MediaConfig& config)
      : core_(media::MediaCore::create(config)), devManager_(core_->devicesShared()) {}

  std::vector<SdpCodec> offerCodecs() override {
    std::vector<SdpCodec> out;
    // The registry is asked afresh on each call, so a priority set through codecSetPriority() can
    // affect the next offer without any cache to refresh.
    for (const media::CodecDesc* d : codecs_.enabled())
      out.push_back({d->encName, d->rtpClock, d->channels, d->payloadType, {}});
    return out;
  }
  std::vector<CodecInfo> codecEnum() override { return codecs_.enumerate(); }
  void codecSetPriority(const std::string& codecId, uint8_t priority) override {
    codecs_.setPriority(codecId, priority);
  }
  std::unique_ptr<CallAudioStream> createAudioStream(const std::string& localIp) override {
    return std::make_unique<media::AudioStream>(core_, localIp);
  }
  AudDevManager& audDevManager() override { return devManager_; }

 private:
  // Must stay declared ahead of devManager_: members are initialised in declaration order, and
  // devManager_ is built from core_->devicesShared().
  std::shared_ptr<media::MediaCore> core_;
  media::CodecRegistry codecs_;
  AudDevManager devManager_;
};

}  // namespace

std::unique_ptr<MediaEngine> createMediaEngine(const MediaConfig& config) {
  return std::make_unique<MediaEngineImpl>(config);
}

}  // namespace sipstack::core
