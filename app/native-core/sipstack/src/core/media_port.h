// What the call core needs of the media layer, and what the media layer
// provides. Internal to sipstack; no libre types cross this header.
//
// Threads: createAudioStream(), CallAudioStream::update() and stop() are
// called on the re loop thread. media() and dialDtmf() may be called from any
// API thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sipstack/media_config.h"

namespace sipstack {

class AudioMedia;
class AudDevManager;
struct CodecInfo;

namespace core {

// One audio format for the SDP offer/answer.
struct SdpCodec {
  std::string name;      // encoding name as in rtpmap, e.g. "PCMU", "G722", "speex"
  unsigned clockRate = 8000;   // RTP clock rate as in rtpmap
  unsigned channels = 1;
  int payloadType = -1;  // static or preferred dynamic payload type
  std::string fmtp;      // empty when none
};

// The result of an offer/answer for one audio stream.
struct NegotiatedAudio {
  std::string remoteAddr;      // IPv4 literal
  uint16_t remoteRtpPort = 0;
  uint16_t remoteRtcpPort = 0;
  std::string remoteRtcpAddr;  // IPv4 literal of a=rtcp's address; empty: remoteAddr
  SdpCodec codec;              // the first common codec, with the payload type to send
  int rxPayloadType = -1;      // payload type the remote sends the codec with
  int telephoneEventPt = -1;   // the remote's telephone-event payload type, -1 when none
  bool send = true;            // we may send (the remote receives)
  bool recv = true;            // the remote sends (we receive)
  unsigned ptime = 20;
};

class CallAudioStream {
 public:
  virtual ~CallAudioStream() = default;
  // RTP port bound at creation (RTCP is port + 1).
  virtual uint16_t localRtpPort() const = 0;
  // Starts the stream, or changes it after a new offer/answer.
  virtual void update(const NegotiatedAudio& negotiated) = 0;
  // Stops sending and receiving; media() is nullptr afterwards.
  virtual void stop() = 0;
  // The stream's conference-bridge port while it runs, else nullptr.
  virtual AudioMedia* media() = 0;
  // RFC 4733 digits; throws sipstack::Error for invalid digits or when the
  // remote offered no telephone-event.
  virtual void dialDtmf(const std::string& digits) = 0;
};

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;
  // Enabled codecs in priority order, for an SDP offer or answer.
  virtual std::vector<SdpCodec> offerCodecs() = 0;
  // Every codec with its priority, for Endpoint::codecEnum2().
  virtual std::vector<CodecInfo> codecEnum() = 0;
  // Priority 0 disables; throws sipstack::Error for an unknown id.
  virtual void codecSetPriority(const std::string& codecId, uint8_t priority) = 0;
  // Binds an RTP/RTCP port pair (from 4000 upward) on localIp.
  virtual std::unique_ptr<CallAudioStream> createAudioStream(const std::string& localIp) = 0;
  virtual AudDevManager& audDevManager() = 0;
};

// Made by Endpoint::libInit(), destroyed by Endpoint::libDestroy().
std::unique_ptr<MediaEngine> createMediaEngine(const MediaConfig& config);

}  // namespace core
}  // namespace sipstack
