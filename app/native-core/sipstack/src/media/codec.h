// Audio codecs of the stack and their priorities.
//
// Threads: CodecRegistry is used from API threads and the re loop thread
// (its own lock); an AudioCodec instance belongs to one stream and is used on
// the media clock thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "sipstack/media.h"

namespace sipstack::media {

struct CodecDesc {
  std::string id;         // "PCMU/8000/1": name / sample rate / channels
  std::string encName;    // rtpmap encoding name
  unsigned sampleRate;    // of the audio
  unsigned rtpClock;      // rtpmap clock rate (G.722: 8000)
  unsigned channels;
  int payloadType;        // static, or the dynamic type we offer
  uint8_t defaultPriority;
  std::string desc;
};

class AudioCodec {
 public:
  virtual ~AudioCodec() = default;
  // Encodes `frames` frames (a whole packet); returns the payload size.
  virtual size_t encode(const int16_t* pcm, size_t frames, uint8_t* out, size_t capacity) = 0;
  // Decodes one payload; returns the frames written (at most capacityFrames).
  virtual size_t decode(const uint8_t* payload, size_t len, int16_t* out, size_t capacityFrames) = 0;
  // Fills `frames` frames for a lost packet. The default fades the last
  // decoded packet out.
  virtual void conceal(int16_t* out, size_t frames);

 protected:
  void remember(const int16_t* pcm, size_t samples);
  std::vector<int16_t> last_;
  size_t lastSamples_ = 0;
  float fade_ = 1.0f;
  unsigned channels_ = 1;
};

// Every codec this build has, in enumeration order.
const std::vector<CodecDesc>& builtinCodecs();
const CodecDesc* findCodec(const std::string& encName, unsigned rtpClock, unsigned channels);
// The largest payload of one packet of `packetMs` milliseconds in the codec
// (at its highest bit rate).
size_t maxPacketBytes(const CodecDesc& desc, unsigned packetMs);
// A new encoder/decoder pair; quality 1-10 where the codec has a setting.
std::unique_ptr<AudioCodec> createCodec(const CodecDesc& desc, unsigned quality, unsigned maxFrames);

class CodecRegistry {
 public:
  CodecRegistry();
  // Sorted by priority, highest first; ties keep enumeration order.
  std::vector<CodecInfo> enumerate() const EXCLUDES(mutex_);
  // Enabled codecs, highest priority first.
  std::vector<const CodecDesc*> enabled() const EXCLUDES(mutex_);
  // codecId may be a whole id or its prefix ("speex" sets every Speex);
  // case-insensitive. Throws Error ENOTFOUND when nothing matches.
  void setPriority(const std::string& codecId, uint8_t priority) EXCLUDES(mutex_);

 private:
  mutable common::Mutex mutex_;
  std::vector<uint8_t> priority_ GUARDED_BY(mutex_);
};

}  // namespace sipstack::media
