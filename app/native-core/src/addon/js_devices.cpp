// The sound-device functions: listing, selection, volumes, microphone gain.
#include <cmath>

#include "addon/js_engine.h"
#include "engine/sip_manager.h"

namespace addon {

namespace {

engine::SipManager& manager() { return engine::SipManager::getInstance(); }

bool isObjectLike(const Napi::Value& v) { return v.IsObject() || v.IsFunction(); }

// A string member of an object ("in" test and type check), else def.
std::string stringMember(Napi::Object o, const char* key, const std::string& def) {
  if (!o.Has(key)) return def;
  Napi::Value v = o.Get(key);
  return v.IsString() ? v.As<Napi::String>().Utf8Value() : def;
}

}  // namespace

// Gathers the device list, the active devices and the subsystem status with three separate engine
// calls. Nothing here ties them to the same moment, so a script should allow for an active id that
// is not in the list.
Napi::Value JS_getAudioDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::vector<media::AudioDeviceEntry> devices = manager().getAudioDevices();
  const media::ActiveAudioDevices active = manager().getActiveAudioDevices();
  const media::AudioSubsystemStatus status = manager().getAudioSubsystemStatus();

  Napi::Object result = Napi::Object::New(env);
  Napi::Array list = Napi::Array::New(env, devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    Napi::Object d = Napi::Object::New(env);
    d.Set("id", Napi::Number::New(env, devices[i].id));
    d.Set("name", devices[i].name);
    d.Set("type", devices[i].type);
    d.Set("driver", devices[i].driver);
    list.Set(static_cast<uint32_t>(i), d);
  }
  result.Set("devices", list);
  result.Set("activeCaptureDeviceId", Napi::Number::New(env, active.captureId));
  result.Set("activePlaybackDeviceId", Napi::Number::New(env, active.playbackId));
  result.Set("activeCaptureDeviceName", active.captureName);
  result.Set("activePlaybackDeviceName", active.playbackName);
  // Repeats the playback id, so it equals activePlaybackDeviceId; a change to one has to be made
  // to both.
  result.Set("activeDeviceId", Napi::Number::New(env, active.playbackId));
  result.Set("speakerVolume", Napi::Number::New(env, active.speakerVolume));
  result.Set("microphoneTxLevelOverride", Napi::Boolean::New(env, active.microphoneTxLevelOverride));
  // null tells the script that no override is set, so a number here is a real setting and not a
  // default. Both branches are made Napi::Value because the conditional needs one common type.
  result.Set("microphoneTxLevel", active.microphoneTxLevelOverride
                                      ? Napi::Value(Napi::Number::New(env, active.microphoneTxLevel))
                                      : env.Null());
  Napi::Object sub = Napi::Object::New(env);
  sub.Set("backend", status.backend);
  sub.Set("routing", status.routing);
  sub.Set("healthy", Napi::Boolean::New(env, status.healthy));
  // An empty status message is shown to the script as null rather than "".
  sub.Set("message", status.message.empty() ? env.Null() : Napi::Value(Napi::String::New(env, status.message)));
  result.Set("audioSubsystem", sub);
  return result;
}

Napi::Value JS_setAudioDevice(const Napi::CallbackInfo& info) {
  // A string first argument is the type and a string second one the device
  // id, whatever the first is; only without a string device id is an object
  // first argument read for its members.
  std::string type = "output";
  std::string deviceId;
  // Examples: ("input") keeps the device id empty, ({Type:"input", DeviceID:"3"}) sets both, and
  // ({Type:"input"}, "3") leaves the type at "output", because the string second argument keeps
  // the object from being read.
  if (info.Length() > 0 && info[0].IsString()) type = info[0].As<Napi::String>().Utf8Value();
  if (info.Length() > 1 && info[1].IsString()) {
    deviceId = info[1].As<Napi::String>().Utf8Value();
  } else if (info.Length() > 0 && isObjectLike(info[0])) {
    Napi::Object o = info[0].As<Napi::Object>();
    type = stringMember(o, "Type", type);
    deviceId = stringMember(o, "DeviceID", deviceId);
  }
  return Napi::Boolean::New(info.Env(), manager().setAudioDevice(type, deviceId));
}

Napi::Value JS_setAudioVolume(const Napi::CallbackInfo& info) {
  std::string type = "output";
  int32_t volume = 100;
  if (info.Length() > 0 && info[0].IsString()) type = info[0].As<Napi::String>().Utf8Value();
  // A fraction is dropped, so 55.9 becomes 55. A missing or non-numeric volume means 100, and the
  // range is left to the engine.
  if (info.Length() > 1 && info[1].IsNumber()) volume = info[1].As<Napi::Number>().Int32Value();
  return Napi::Boolean::New(info.Env(), manager().setAudioVolume(type, volume));
}

// Unlike the volume, the level has no default: a missing or unsuitable value returns false without
// reaching the engine, so the current level is not changed by it.
Napi::Value JS_setMicrophoneTxLevel(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsNumber()) return Napi::Boolean::New(info.Env(), false);
  const float level = info[0].As<Napi::Number>().FloatValue();
  // NaN needs its own test because both comparisons are false for it and would let it through. The
  // bounds 1 and 4 are themselves accepted, and they apply after rounding to float, so 4.00000001
  // counts as 4.
  if (std::isnan(level) || level < 1.0f || level > 4.0f) return Napi::Boolean::New(info.Env(), false);
  return Napi::Boolean::New(info.Env(), manager().setMicrophoneTxLevel(level));
}

Napi::Value JS_resetMicrophoneTxLevel(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), manager().resetMicrophoneTxLevel());
}

Napi::Value JS_applyPreferredAudioDevices(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), manager().applyPreferredDevices());
}

}  // namespace addon
