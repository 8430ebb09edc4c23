// The SIP core's settings record: account and transport, echo canceller,
// media tuning, audio devices and levels, local recording, call handling,
// ring tone and video. A plain value: copying it copies every field.
//
// The add-on fills it from the initialize() configuration object and from the
// registerAccount() parameters (addon/config_parser.h); the engine keeps a
// copy. A record made without parsing holds the defaults below.
//
// Fields marked "given" carry a flag that is true only when the key was
// present with its own type; the engine applies such a value to the SIP
// stack only then and leaves the stack's own default otherwise.
//
// Numbers are kept as given (32-bit); the engine refuses to start, or to
// register, with a value outside what the SIP stack supports
// (engine/setting_limits.h).
#pragma once

#include <string>

namespace common {

struct SipConfig {
  // Account and transport.
  std::string server;
  int port = 5060;  // accepted, read by nothing
  std::string username;
  std::string password;  // digest credential only; never logged
  std::string transport = "tcp";
  std::string proxy;
  std::string domain;
  int localPort = 5088;
  int registrationTimeout = 180;
  int reRegistrationInterval = 120;

  // Echo canceller and voice-activity detection.
  bool echoCancel = true;
  int ecTailLen = 20;
  std::string echoCanceller = "webrtc_aec3";
  bool vad = true;

  // Audio devices and levels.
  std::string microphoneDevice;
  std::string speakerDevice;
  int speakerVolume = 100;
  bool microphoneTxLevelOverride = false;  // true only when microphoneTxLevel was accepted
  float microphoneTxLevel = 1.0f;          // 1.0 to 4.0

  // Local call recording.
  bool localCallRecordingEnabled = false;
  std::string localCallRecordingDir;

  // Media tuning.
  int mediaThreadCnt = 1;
  bool mediaThreadCntGiven = false;
  int mediaClockRate = 8000;
  int mediaSndClockRate = 0;
  bool mediaSndClockRateGiven = false;
  bool mediaSndUseSwClock = true;
  bool mediaSndUseSwClockGiven = false;
  int mediaChannelCount = 1;
  int mediaAudioFramePtime = 20;
  int mediaSndAutoCloseTime = -1;
  bool mediaSndAutoCloseTimeGiven = false;
  int mediaQuality = -1;
  bool mediaQualityGiven = false;
  int mediaSndRecLatency = 0;
  bool mediaSndRecLatencyGiven = false;
  int mediaSndPlayLatency = 0;
  bool mediaSndPlayLatencyGiven = false;
  int mediaJbInit = -1;
  bool mediaJbInitGiven = false;
  int mediaJbMinPre = -1;
  bool mediaJbMinPreGiven = false;
  int mediaJbMaxPre = -1;
  bool mediaJbMaxPreGiven = false;
  int mediaJbMax = -1;
  bool mediaJbMaxGiven = false;

  // Call handling.
  bool autoAnswer = false;
  bool singleCallMode = false;
  bool iceEnabled = false;
  int srtpUse = 0;
  std::string displayName;
  int sipLogLevel = 5;

  // Ring tone.
  bool incomingRingEnabled = true;
  std::string incomingRingSource = "builtin";
  std::string incomingRingCustomFilePath;
  std::string incomingRingBuiltinProfile = "north-american";
  int incomingRingVolume = 100;
  std::string incomingRingFallback = "builtin";
  bool incomingRingValidateAtStartup = true;

  // Video.
  bool videoEnabled = false;
  std::string preferredVideoCodec = "H264";  // "H264", "VP8" or "VP9"
  int videoFps = 30;                         // 1..60
  int videoWidth = 640;                      // 160..1920
  int videoHeight = 480;                     // 120..1080
};

}  // namespace common
