// baresip with its FFmpeg modules as the far end of video calls: headless,
// auto-answer, PCMU audio, H.264 (avcodec) video whose camera is a clip of
// the 75 % colour bars made by ffmpeg, and a display that draws nothing.
// Its log (debug level) shows what it receives. On 127.0.0.1, bounded in
// time, killed on destruction.
#pragma once

#include <string>
#include <vector>

#include "baresip_process.h"

namespace sipstack::testing {

class BaresipVideo {
 public:
  BaresipVideo();
  ~BaresipVideo();
  BaresipVideo(const BaresipVideo&) = delete;
  BaresipVideo& operator=(const BaresipVideo&) = delete;

  bool ready() const { return process_.controlFd() >= 0; }
  std::string uri() const;
  std::string log() const;

 private:
  int sipPort_ = 0, ctrlPort_ = 0;
  std::string dir_;
  BaresipProcess process_;
};

}  // namespace sipstack::testing
