// H.264 encoder and decoder on OpenH264.
//
// The encoder takes pictures of any size, scales them (libyuv) to its
// encoding size and gives one Annex B access unit per picture. Its size is
// the configured one, reduced to the largest picture with the same aspect
// that the remote's level or max-fs allows.
//
// The decoder takes access units and gives pictures. It reports to its
// event callback: a changed picture size (after which it re-initialises
// itself and asks for a key frame at once), a missing key frame (on
// decoding errors or lost packets, at most once per `keyframe interval`
// decode calls: the decoder format's frame rate, about one a second), and a
// key frame that decoded.
//
// Threads: an object is used by one thread at a time; callbacks run on the
// thread calling decode().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sipstack/types.h"
#include "sipstack/video_codec.h"
#include "video/video_frame.h"

class ISVCEncoder;
class ISVCDecoder;

namespace sipstack::video {

// The defaults of the stack's H.264 codec.
VidCodecParam defaultH264Param();

// What a remote's H.264 fmtp allows us to send.
struct H264Limits {
  uint8_t profileIdc = 66;  // baseline
  uint8_t levelIdc = 31;
  uint32_t maxFs = 3600;     // macroblocks per picture
  uint32_t maxMbps = 108000; // macroblocks per second
  int packetizationMode = 0;
};
// Reads profile-level-id, max-fs, max-mbps and packetization-mode from an
// fmtp text ("a=b;c=d"); missing or malformed values keep the level's.
H264Limits parseH264Fmtp(const std::string& fmtp);
std::string fmtpText(const CodecFmtpVector& fmtp);
// The largest size with the aspect of w x h (even sides, at most w x h)
// whose macroblock count is within maxFs.
void fitToMacroblocks(uint32_t maxFs, uint32_t& w, uint32_t& h);

class H264Encoder {
 public:
  // encFmt's size and rate, limited by `limits` unless ignoreFmtp.
  H264Encoder(const VidCodecParam& param, const H264Limits& limits);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Encodes one picture (scaled when its size differs). Returns false when
  // the encoder skipped it; `out` gets the access unit, `keyFrame` whether
  // it is an IDR picture.
  bool encode(const I420Frame& frame, std::vector<uint8_t>& out, bool& keyFrame);
  // The next picture is encoded as a key frame.
  void requestKeyFrame() { keyRequested_ = true; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  double fps() const { return fps_; }

 private:
  ISVCEncoder* enc_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  double fps_ = 15;
  bool keyRequested_ = true;
  uint64_t frames_ = 0;
  I420Frame scaled_;
};

class H264Decoder {
 public:
  struct Event {
    pjmedia_event_type type = PJMEDIA_EVENT_NONE;
    uint32_t width = 0, height = 0;  // FMT_CHANGED: the new size
    uint32_t timestamp = 0;
  };
  using EventFn = std::function<void(const Event&)>;

  // decFmt gives the expected size and the frame rate (the key-frame
  // request interval).
  H264Decoder(const MediaFormatVideo& decFmt, EventFn onEvent);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit (Annex B). `complete` false: packets of it were
  // lost. Returns true with the picture in `out` when one came out.
  bool decode(const uint8_t* au, size_t len, bool complete, uint32_t timestamp, I420Frame& out);

  int keyframeRequestInterval() const { return keyframeRequestInterval_; }
  int keyframeRequestCounter() const { return keyframeRequestCounter_; }
  void setKeyframeRequestCounterForTest(int v) { keyframeRequestCounter_ = v; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  // The request interval for a frame rate: num/den truncated, a rate of 0
  // (or a denominator of 0) gives the default of 15, at most 1000.
  static int intervalFor(int fpsNum, int fpsDenum);

 private:
  bool gotPicture(const uint8_t* const planes[3], const void* bufInfo, uint32_t timestamp, I420Frame& out);
  int resetDecoder();
  void publish(pjmedia_event_type type, uint32_t ts, uint32_t w = 0, uint32_t h = 0);

  ISVCDecoder* dec_ = nullptr;
  EventFn onEvent_;
  uint32_t width_ = 0, height_ = 0;
  int keyframeRequestInterval_ = 0;
  int keyframeRequestCounter_ = 0;
};

}  // namespace sipstack::video
