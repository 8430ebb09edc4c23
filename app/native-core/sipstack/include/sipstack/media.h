// Audio media of the SIP stack: conference-bridge ports and what feeds them.
//
// Every AudioMedia is one port of the endpoint's conference bridge. A port
// transmits to the ports it is connected to (startTransmit, one direction at a
// time); several sources into one sink are summed with saturation. Connection
// and level changes are queued and take effect at the bridge's next frame.
//
// Threads: every method may be called from any API thread. None may be called
// from the media clock thread. Operations on a port whose owner is gone (a
// call that ended, a destroyed player) throw Error with EINVALIDOP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sipstack {

namespace media {
struct PortRef;
struct AudioMediaAccess;
}  // namespace media

// One codec of the stack, as Endpoint::codecEnum2() lists it.
struct CodecInfo {
  std::string codecId;   // "<name>/<sample rate>/<channels>", e.g. "PCMU/8000/1"
  uint8_t priority = 0;  // 0: disabled; higher is offered earlier
  std::string desc;
};
using CodecInfoVector2 = std::vector<CodecInfo>;

enum MediaType : int { kMediaTypeNone = 0, kMediaTypeAudio = 1, kMediaTypeVideo = 2 };

class Media {
 public:
  virtual ~Media() = default;
  MediaType getType() const { return type_; }

 protected:
  explicit Media(MediaType type) : type_(type) {}
  Media(const Media&) = default;
  Media& operator=(const Media&) = default;

 private:
  MediaType type_;
};

struct ConfPortInfo {
  int portId = -1;
  std::string name;
  unsigned clockRate = 0;
  unsigned channelCount = 0;
  float rxLevelAdj = 1.0f;
  float txLevelAdj = 1.0f;
  std::vector<int> listeners;  // ports this one transmits to
};

class AudioMedia : public Media {
 public:
  AudioMedia();
  AudioMedia(const AudioMedia&);
  AudioMedia& operator=(const AudioMedia&);
  ~AudioMedia() override;

  // Connects this port to sink (this -> sink). Connecting to or from the
  // sound device's port opens the device when it is closed; a failed open
  // throws Error 420006 (no default device) or 450001 (open failed).
  void startTransmit(const AudioMedia& sink) const;
  // Removes the connection this -> sink; no connection is not an error.
  void stopTransmit(const AudioMedia& sink) const;
  // Gain of the signal as it enters the bridge (0 silence, 1 unchanged).
  void adjustRxLevel(float level);
  // Gain of the mixed signal this port receives from the bridge.
  void adjustTxLevel(float level);
  // Last frame's signal level, 0 (silence) to 255, entering / leaving the port.
  unsigned getRxLevel() const;
  unsigned getTxLevel() const;
  // The bridge slot; distinct for every live port, -1 when unbound.
  int getPortId() const;
  ConfPortInfo getPortInfo() const;

 protected:
  friend struct media::AudioMediaAccess;
  std::shared_ptr<media::PortRef> port_;
};

// Tone element: two frequencies summed, played for onMsec then silent for offMsec.
struct ToneDesc {
  short freq1 = 0;
  short freq2 = 0;
  short onMsec = 0;
  short offMsec = 0;
  short volume = 0;  // 0: the generator's default amplitude
  unsigned flags = 0;
};
using ToneDescVector = std::vector<ToneDesc>;

class ToneGenerator : public AudioMedia {
 public:
  ToneGenerator();
  ~ToneGenerator() override;
  ToneGenerator(const ToneGenerator&) = delete;
  ToneGenerator& operator=(const ToneGenerator&) = delete;

  void createToneGenerator(unsigned clockRate = 16000, unsigned channelCount = 1);
  // Replaces what plays; with loop the list repeats until stop().
  void play(const ToneDescVector& tones, bool loop = false);
  void stop();
  bool isBusy() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Plays a WAV file (16-bit PCM, any rate and channel count) into the bridge.
class AudioMediaPlayer : public AudioMedia {
 public:
  static constexpr unsigned kNoLoop = 1;  // options: play once, then silence

  AudioMediaPlayer();
  ~AudioMediaPlayer() override;
  AudioMediaPlayer(const AudioMediaPlayer&) = delete;
  AudioMediaPlayer& operator=(const AudioMediaPlayer&) = delete;

  // options 0 loops forever. Throws Error ENOTSUP for sample formats other
  // than 16-bit PCM, EINVAL for a file that is not a WAV file.
  void createPlayer(const std::string& fileName, unsigned options = 0);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Records what the bridge sends it into a 16-bit PCM WAV file at the bridge
// rate. The header is kept valid while recording.
class AudioMediaRecorder : public AudioMedia {
 public:
  AudioMediaRecorder();
  ~AudioMediaRecorder() override;  // stops recording and closes the file
  AudioMediaRecorder(const AudioMediaRecorder&) = delete;
  AudioMediaRecorder& operator=(const AudioMediaRecorder&) = delete;

  // encType, maxSize and options must be 0.
  void createRecorder(const std::string& fileName, unsigned encType = 0, long maxSize = 0,
                      unsigned options = 0);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Echo-canceller algorithm codes of MediaConfig::ecOptions.
enum EchoAlgorithm : unsigned {
  kEchoDefault = 0,
  kEchoSpeex = 1,
  kEchoSimple = 2,
  kEchoWebRtc = 3,
  kEchoWebRtcAec3 = 4,
};

// Whether the echo canceller `algorithm` can be created for these settings
// (creates one and destroys it at once). Any thread.
bool echoCancellerProbe(unsigned algorithm, unsigned clockRate, unsigned channelCount,
                        unsigned samplesPerFrame, unsigned tailMs);

}  // namespace sipstack
