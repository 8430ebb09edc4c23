// Codec priorities set at engine start: G.711 only (PCMU 50, PCMA 49), every
// other audio codec off; video codecs in the order of preferredVideoCodec
// (200, 190, 180) with the H.264 encoder set to the configured size and rate,
// or all off when video is disabled.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/sip_config.h"

namespace engine {

// The stack's codec table as the codec set-up sees it. Every method may throw
// sipstack::Error.
class CodecTarget {
 public:
  virtual ~CodecTarget() = default;
  virtual std::vector<std::string> audioCodecIds() = 0;
  virtual void setAudioPriority(const std::string& codecId, uint8_t priority) = 0;
  virtual std::vector<std::string> videoCodecIds() = 0;
  virtual void setVideoPriority(const std::string& codecId, uint8_t priority) = 0;
  virtual void setH264EncoderFormat(const std::string& codecId, int width, int height, int fps) = 0;
};

// The video codec names, first preferred, for a preferredVideoCodec setting
// (exact, case-sensitive; anything unknown gives the H.264-first order).
std::vector<std::pair<std::string, uint8_t>> videoPreferenceList(const std::string& preferredVideoCodec);

struct VideoCodecState {
  int32_t activeVideoCodecCount = 0;
  std::string activeVideoCodec;  // set only while empty
};

// Never lets a stack error out; failures are logged as warnings.
void configureCodecs(CodecTarget& target, const common::SipConfig& config, VideoCodecState& video);
void configureVideoCodecs(CodecTarget& target, const common::SipConfig& config, VideoCodecState& video);

// The running endpoint's codec table, audio and video.
class StackCodecTarget : public CodecTarget {
 public:
  std::vector<std::string> audioCodecIds() override;
  void setAudioPriority(const std::string& codecId, uint8_t priority) override;
  std::vector<std::string> videoCodecIds() override;
  void setVideoPriority(const std::string& codecId, uint8_t priority) override;
  void setH264EncoderFormat(const std::string& codecId, int width, int height, int fps) override;
};

}  // namespace engine
