// Video codec settings as the endpoint reports and takes them
// (Endpoint::getVideoCodecParam / setVideoCodecParam). Shapes follow pjsua2.
#pragma once

#include <string>
#include <vector>

#include "sipstack/types.h"

namespace sipstack {

struct MediaFormatVideo {
  int width = 0;
  int height = 0;
  int fpsNum = 0;
  int fpsDenum = 1;
  float avgBps = 0;  // bits per second
  float maxBps = 0;
};

struct CodecFmtp {
  std::string name;
  std::string val;
};
using CodecFmtpVector = std::vector<CodecFmtp>;

struct VidCodecParam {
  pjmedia_dir dir = PJMEDIA_DIR_ENCODING_DECODING;
  unsigned packing = 1;        // 1: packets of at most the stream's payload size
  MediaFormatVideo encFmt;     // what we send: picture size, frame rate, bit rates
  MediaFormatVideo decFmt;     // what we expect to receive
  CodecFmtpVector encFmtp;     // the remote's fmtp (filled in per call)
  CodecFmtpVector decFmtp;     // our fmtp, offered in SDP
  bool ignoreFmtp = false;     // send encFmt's size whatever the remote's limits
};

}  // namespace sipstack
