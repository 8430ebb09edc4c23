#include "engine/setting_limits.h"

#include <climits>

namespace engine {

namespace {

struct Range {
  int min;
  int max;
  bool zeroToo = false;  // 0 is also accepted (it selects the stack's own choice)
};

void check(std::vector<std::string>& out, const char* key, int value, Range r) {
  if ((value >= r.min && value <= r.max) || (r.zeroToo && value == 0)) return;
  std::string range = (r.zeroToo ? "0 or " : "") + std::to_string(r.min) + ".." + std::to_string(r.max);
  out.push_back("Setting out of range: " + std::string(key) + "=" + std::to_string(value) + " (supported: " + range +
                ")");
}

// Sample rates of the bridge, the sound device and the echo cancellers.
constexpr Range kClockRate{8000, 48000};
// Milliseconds of a jitter-buffer setting; -1 leaves the stack's default.
// The buffer holds jbMax worth of packets of up to 4000 bytes per call.
constexpr Range kJitterMs{-1, 10000};
// Milliseconds of sound-device buffering.
constexpr Range kLatencyMs{0, 1000};

}  // namespace

std::vector<std::string> startupSettingErrors(const common::SipConfig& c) {
  std::vector<std::string> out;
  check(out, "localPort", c.localPort, {0, 65535});  // 0: any free port
  // The canceller's filter grows with its tail; 0 leaves no canceller.
  if (c.echoCancel) check(out, "ecTailLen", c.ecTailLen, {0, 1000});
  // Callback workers of the stack; 0 counts as 1.
  if (c.mediaThreadCntGiven) check(out, "mediaThreadCnt", c.mediaThreadCnt, {0, 16});
  check(out, "mediaClockRate", c.mediaClockRate, kClockRate);
  // 0: the sound device runs at the bridge's rate.
  if (c.mediaSndClockRateGiven)
    check(out, "mediaSndClockRate", c.mediaSndClockRate, {kClockRate.min, kClockRate.max, true});
  check(out, "mediaChannelCount", c.mediaChannelCount, {1, 2});
  check(out, "mediaAudioFramePtime", c.mediaAudioFramePtime, {10, 100});
  // Seconds without connections before the device closes; -1: never.
  if (c.mediaSndAutoCloseTimeGiven) check(out, "mediaSndAutoCloseTime", c.mediaSndAutoCloseTime, {-1, INT_MAX});
  // Resampler and codec quality.
  if (c.mediaQualityGiven) check(out, "mediaQuality", c.mediaQuality, {1, 10});
  if (c.mediaSndRecLatencyGiven) check(out, "mediaSndRecLatency", c.mediaSndRecLatency, kLatencyMs);
  if (c.mediaSndPlayLatencyGiven) check(out, "mediaSndPlayLatency", c.mediaSndPlayLatency, kLatencyMs);
  if (c.mediaJbInitGiven) check(out, "mediaJbInit", c.mediaJbInit, kJitterMs);
  if (c.mediaJbMinPreGiven) check(out, "mediaJbMinPre", c.mediaJbMinPre, kJitterMs);
  if (c.mediaJbMaxPreGiven) check(out, "mediaJbMaxPre", c.mediaJbMaxPre, kJitterMs);
  if (c.mediaJbMaxGiven) check(out, "mediaJbMax", c.mediaJbMax, kJitterMs);
  // The stack's log levels: 0 nothing, 1 errors .. 6 trace.
  check(out, "sipLogLevel", c.sipLogLevel, {0, 6});
  return out;
}

std::vector<std::string> accountSettingErrors(const common::SipConfig& c) {
  std::vector<std::string> out;
  // Seconds; the stack sends them as unsigned numbers. A timeout of 0 asks
  // for the stack's default, an interval of 0 for no retry.
  check(out, "registrationTimeout", c.registrationTimeout, {0, INT_MAX});
  check(out, "reRegistrationInterval", c.reRegistrationInterval, {0, INT_MAX});
  // Disabled, optional, mandatory.
  check(out, "srtpUse", c.srtpUse, {0, 2});
  return out;
}

}  // namespace engine
