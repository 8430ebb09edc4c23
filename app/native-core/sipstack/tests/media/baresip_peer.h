// baresip as the far-end phone for media tests: headless, auto-answer, a
// 440 Hz tone as its microphone, recording what it receives, JSON events
// and commands on a TCP control port. Everything on 127.0.0.1, bounded in
// time, killed on destruction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "baresip_process.h"
#include "sipp_peer.h"  // freePort(), makeTempDir()

namespace sipstack::testing {

class Baresip {
 public:
  // codec: the one audio codec baresip may use, e.g. "PCMU" or "G722".
  // toneHz: the frequency of its microphone's tone.
  explicit Baresip(const std::string& codec, int toneHz = 440);
  ~Baresip();
  Baresip(const Baresip&) = delete;
  Baresip& operator=(const Baresip&) = delete;

  bool ready() const { return process_.controlFd() >= 0; }
  std::string uri() const;
  // Control events received so far ("type param" lines); reads for ms.
  std::vector<std::string> events(int ms);
  // Sends a command of its menu ("hold", "resume", ...).
  void command(const std::string& cmd, const std::string& params = "");
  // The recording of what baresip decoded from us (16-bit PCM WAV), empty
  // path when there is none yet.
  std::string decodedRecording() const;
  // Bytes in all its recordings of what it decoded (a new one may start
  // after a re-INVITE).
  uint64_t decodedBytes() const;
  std::string log() const;

 private:
  int sipPort_ = 0, ctrlPort_ = 0;
  std::string dir_;
  BaresipProcess process_;
  std::string buf_;
  std::vector<std::string> events_;
};

}  // namespace sipstack::testing
