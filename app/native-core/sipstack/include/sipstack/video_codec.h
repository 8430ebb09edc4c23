// Video codec settings as the endpoint reports and takes them
// (Endpoint::getVideoCodecParam / setVideoCodecParam). Shapes follow pjsua2.
#pragma once

#include <string>
#include <vector>

#include "sipstack/types.h"
#include "sipstack/video.h"  // MediaFormatVideo

namespace sipstack {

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
