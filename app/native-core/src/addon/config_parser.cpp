/*
 * Turns a loosely typed JavaScript object into a fully populated settings record. Every lookup
 * goes through get(), and the typed getters test the value's JavaScript type before converting it,
 * falling back to the caller's default. parseSipConfig() starts from a default-constructed
 * SipConfig and hands most fields' own current values back as those defaults, so a missing key
 * leaves the field unchanged. Only the microphone level, the video codec and the video dimensions
 * and rate are checked for range or content; other values are passed on as read.
 */
#include "addon/config_parser.h"

#include <algorithm>

namespace addon {

// Each call performs a fresh property read, so a JavaScript getter behind a key runs again on each
// lookup. Because the NUL check sits here, isString() and getString() agree: for "a\0b" the first
// says false and the second returns the default.
Napi::Value ConfigReader::get(const char* key) const {
  Napi::Value v = object_.Get(key);
  // Settings become paths, names and C strings: one with a NUL counts as absent.
  if (v.IsString() && v.As<Napi::String>().Utf8Value().find('\0') != std::string::npos) return v.Env().Undefined();
  return v;
}

// A numeric string such as "5060" is not a number here and yields def.
int ConfigReader::getInt(const char* key, int def) const {
  Napi::Value v = get(key);
  return v.IsNumber() ? v.As<Napi::Number>().Int32Value() : def;
}

bool ConfigReader::getBool(const char* key, bool def) const {
  Napi::Value v = get(key);
  return v.IsBoolean() ? v.As<Napi::Boolean>().Value() : def;
}

std::string ConfigReader::getString(const char* key, const std::string& def) const {
  Napi::Value v = get(key);
  return v.IsString() ? v.As<Napi::String>().Utf8Value() : def;
}

// Fields are independent: one unusable value costs only its own default and does not stop the rest
// from being read.
common::SipConfig parseSipConfig(Napi::Object config) {
  const ConfigReader r(config);
  common::SipConfig c;

  // An int with its "given" flag: set when the key holds a number.
  auto givenInt = [&r](const char* key, int& value, bool& given) {
    // The flag separates a caller who asked for the default value from one who said nothing. NaN
    // still counts as given, with value 0; the string "4" does not.
    given = r.isNumber(key);
    value = r.getInt(key, value);
  };

  c.server = r.getString("server", c.server);
  c.port = r.getInt("port", c.port);
  c.username = r.getString("username", c.username);
  c.password = r.getString("password", c.password);
  c.transport = r.getString("transport", c.transport);
  c.proxy = r.getString("proxy", c.proxy);
  c.domain = r.getString("domain", c.domain);
  c.localPort = r.getInt("localPort", c.localPort);
  c.registrationTimeout = r.getInt("registrationTimeout", c.registrationTimeout);
  c.reRegistrationInterval = r.getInt("reRegistrationInterval", c.reRegistrationInterval);
  c.echoCancel = r.getBool("echoCancel", c.echoCancel);
  c.ecTailLen = r.getInt("ecTailLen", c.ecTailLen);
  c.echoCanceller = r.getString("echoCanceller", c.echoCanceller);
  c.vad = r.getBool("vad", c.vad);
  c.microphoneDevice = r.getString("microphoneDevice", c.microphoneDevice);
  c.speakerDevice = r.getString("speakerDevice", c.speakerDevice);
  c.speakerVolume = r.getInt("speakerVolume", c.speakerVolume);

  // The override flag is true only when a level was accepted. A level out of range is ignored, not
  // clamped: 5 leaves both the default level and a false flag.
  c.microphoneTxLevelOverride = false;
  // Read through get() because getInt() would drop the fraction, turning 2.5 into 2.
  Napi::Value level = r.get("microphoneTxLevel");
  if (level.IsNumber()) {
    // Narrowed before the range test, so a double a hair above 4, such as 4.00000001, rounds to
    // 4.0f and is accepted.
    const float f = static_cast<float>(level.As<Napi::Number>().DoubleValue());
    if (f >= 1.0f && f <= 4.0f) {  // NaN fails both
      c.microphoneTxLevel = f;
      c.microphoneTxLevelOverride = true;
    }
  }

  c.localCallRecordingEnabled = r.getBool("localCallRecordingEnabled", c.localCallRecordingEnabled);
  c.localCallRecordingDir = r.getString("localCallRecordingDir", c.localCallRecordingDir);
  givenInt("mediaThreadCnt", c.mediaThreadCnt, c.mediaThreadCntGiven);
  c.mediaClockRate = r.getInt("mediaClockRate", c.mediaClockRate);
  givenInt("mediaSndClockRate", c.mediaSndClockRate, c.mediaSndClockRateGiven);
  // The Boolean counterpart of givenInt: 0 or 1 leaves the flag false and the default in place.
  c.mediaSndUseSwClockGiven = r.isBool("mediaSndUseSwClock");
  c.mediaSndUseSwClock = r.getBool("mediaSndUseSwClock", c.mediaSndUseSwClock);
  c.mediaChannelCount = r.getInt("mediaChannelCount", c.mediaChannelCount);
  c.mediaAudioFramePtime = r.getInt("mediaAudioFramePtime", c.mediaAudioFramePtime);
  givenInt("mediaSndAutoCloseTime", c.mediaSndAutoCloseTime, c.mediaSndAutoCloseTimeGiven);
  givenInt("mediaQuality", c.mediaQuality, c.mediaQualityGiven);
  givenInt("mediaSndRecLatency", c.mediaSndRecLatency, c.mediaSndRecLatencyGiven);
  givenInt("mediaSndPlayLatency", c.mediaSndPlayLatency, c.mediaSndPlayLatencyGiven);
  givenInt("mediaJbInit", c.mediaJbInit, c.mediaJbInitGiven);
  givenInt("mediaJbMinPre", c.mediaJbMinPre, c.mediaJbMinPreGiven);
  givenInt("mediaJbMaxPre", c.mediaJbMaxPre, c.mediaJbMaxPreGiven);
  givenInt("mediaJbMax", c.mediaJbMax, c.mediaJbMaxGiven);
  c.autoAnswer = r.getBool("autoAnswer", c.autoAnswer);
  c.singleCallMode = r.getBool("singleCallMode", c.singleCallMode);
  c.iceEnabled = r.getBool("iceEnabled", c.iceEnabled);
  c.srtpUse = r.getInt("srtpUse", c.srtpUse);
  c.displayName = r.getString("displayName", c.displayName);
  c.sipLogLevel = r.getInt("sipLogLevel", c.sipLogLevel);
  c.incomingRingEnabled = r.getBool("incomingRingEnabled", c.incomingRingEnabled);
  c.incomingRingSource = r.getString("incomingRingSource", c.incomingRingSource);
  c.incomingRingCustomFilePath = r.getString("incomingRingCustomFilePath", c.incomingRingCustomFilePath);
  c.incomingRingBuiltinProfile = r.getString("incomingRingBuiltinProfile", c.incomingRingBuiltinProfile);
  c.incomingRingVolume = r.getInt("incomingRingVolume", c.incomingRingVolume);
  c.incomingRingFallback = r.getString("incomingRingFallback", c.incomingRingFallback);
  c.incomingRingValidateAtStartup = r.getBool("incomingRingValidateAtStartup", c.incomingRingValidateAtStartup);
  c.videoEnabled = r.getBool("videoEnabled", c.videoEnabled);

  c.preferredVideoCodec = r.getString("preferredVideoCodec", c.preferredVideoCodec);
  // The match is exact and case-sensitive, so "vp8" or an empty string also ends as H264.
  if (c.preferredVideoCodec != "H264" && c.preferredVideoCodec != "VP8" && c.preferredVideoCodec != "VP9")
    c.preferredVideoCodec = "H264";
  // The fallback is the literal here, not the record's own default. A number outside the range
  // moves to the nearest limit: 0 becomes 1 and 120 becomes 60, while NaN reads as 0 and so gives
  // 1, not 30.
  c.videoFps = std::clamp(r.getInt("videoFps", 30), 1, 60);
  // Width and height are limited separately, so the aspect ratio can change: 1080 by 1920 becomes
  // 1080 by 1080.
  c.videoWidth = std::clamp(r.getInt("videoWidth", 640), 160, 1920);
  c.videoHeight = std::clamp(r.getInt("videoHeight", 480), 120, 1080);
  return c;
}

}  // namespace addon
