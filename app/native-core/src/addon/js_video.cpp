#include "addon/js_video.h"

#include <memory>

#include "addon/gated_tsfn.h"
#include "common/logger.h"
#include "common/thread_annotations.h"
#include "engine/sip_manager.h"
#include "media/video_sink.h"

namespace addon {

namespace {

using media::VideoFrame;
using media::VideoSink;

// The environment whose function is installed (its address only, never
// used to reach it): a drain request still queued in another environment
// takes no frame, so frames go to the owner of the function.
common::Mutex videoOwnerMutex;
napi_env videoOwner GUARDED_BY(videoOwnerMutex) = nullptr;

bool ownsVideoCallback(napi_env env) {
  common::LockGuard<common::Mutex> lock(videoOwnerMutex);
  return videoOwner == env;
}

void setVideoOwner(napi_env env) {
  common::LockGuard<common::Mutex> lock(videoOwnerMutex);
  videoOwner = env;
}

// JavaScript thread, once per drain request: the newest remote frame, then
// the newest preview frame, each copied into a new Buffer. While Node tears
// the environment down the calls fail quietly; a frame taken then is simply
// not delivered.
void drainVideoFrames(Napi::Env env, Napi::Function fn, std::nullptr_t*, std::nullptr_t*) {
  if (env == nullptr || fn.IsEmpty()) return;  // torn down with requests pending
  if (!ownsVideoCallback(env)) return;
  // One record per JavaScript thread (each environment has its own), reused
  // by its drains: VideoSink::takeLatestFrame exchanges its storage with the
  // slot's, so buffers circulate instead of being allocated per frame, and
  // no other environment's drain can swap it while this one copies it.
  thread_local VideoFrame drainFrame;
  for (int role = 0; role < VideoSink::ROLE_COUNT; ++role) {
    if (!VideoSink::takeLatestFrame(role, drainFrame) || drainFrame.bytes.empty()) continue;
    napi_value buffer = nullptr;
    if (napi_create_buffer_copy(env, drainFrame.bytes.size(), drainFrame.bytes.data(), nullptr, &buffer) != napi_ok)
      return;
    if (!callFromThreadsafeFunction(env, fn, buffer)) return;
  }
}

using DrainTsfn = GatedTsfn<std::nullptr_t, drainVideoFrames>;

// The consumer of one installed function ("VideoFrameCallback", queue of 4,
// one owning thread, unreferenced). Shared by videoConsumer and by the
// sink's notifier; the last holder releases the thread-safe function.
class VideoFrameConsumer {
 public:
  explicit VideoFrameConsumer(std::shared_ptr<DrainTsfn> tsfn) : tsfn_(std::move(tsfn)) {}
  ~VideoFrameConsumer() { tsfn_->release(); }  // a no-op once Node has freed it

  // Media thread: queue one drain request; a full queue drops it.
  void onVideoFrameReady() { tsfn_->call(nullptr); }

 private:
  std::shared_ptr<DrainTsfn> tsfn_;
};

common::Mutex videoConsumerMutex;
std::shared_ptr<VideoFrameConsumer> videoConsumer GUARDED_BY(videoConsumerMutex);

}  // namespace

Napi::Value JS_setVideoFrameCallback(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) {
    Napi::TypeError::New(env, "setVideoFrameCallback(fn) requires a function").ThrowAsJavaScriptException();
    return env.Null();
  }
  auto tsfn = DrainTsfn::create(env, info[0].As<Napi::Function>(), "VideoFrameCallback", 4);
  if (!tsfn) return env.Null();  // Node's error is pending
  tsfn->unref(env);              // a failure leaves its error pending; installing goes on
  auto consumer = std::make_shared<VideoFrameConsumer>(std::move(tsfn));
  {
    common::LockGuard<common::Mutex> lock(videoConsumerMutex);
    videoConsumer = consumer;
  }
  setVideoOwner(env);
  VideoSink::setFrameCallback([consumer] { consumer->onVideoFrameReady(); });
  common::Logger::getInstance().info("NativeBridge", "Video frame consumer installed");
  return Napi::Boolean::New(env, true);
}

Napi::Value JS_clearVideoFrameCallback(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  VideoSink::setFrameCallback({});
  {
    common::LockGuard<common::Mutex> lock(videoConsumerMutex);
    videoConsumer.reset();
  }
  setVideoOwner(nullptr);
  common::Logger::getInstance().info("NativeBridge", "Video frame consumer removed");
  return Napi::Boolean::New(env, true);
}

// ---- Video state of the engine ----

Napi::Value JS_getVideoCapability(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const engine::SipManager& m = engine::SipManager::getInstance();
  const bool canTransmit =
      m.videoAvailable && m.cameraCount > 0 && m.videoUnavailableReason != "no-capture-device-receive-only";
  Napi::Object result = Napi::Object::New(env);
  result.Set("configEnabled", Napi::Boolean::New(env, m.videoEnabledConfig));
  result.Set("available", Napi::Boolean::New(env, m.videoAvailable));
  result.Set("canTransmit", Napi::Boolean::New(env, canTransmit));
  result.Set("codecCount", Napi::Number::New(env, m.activeVideoCodecCount));
  result.Set("deviceCount", Napi::Number::New(env, m.cameraCount));
  result.Set("activeCodec", m.activeVideoCodec);
  result.Set("reason", m.videoUnavailableReason);
  result.Set("width", Napi::Number::New(env, m.config.videoWidth));
  result.Set("height", Napi::Number::New(env, m.config.videoHeight));
  result.Set("fps", Napi::Number::New(env, m.config.videoFps));
  return result;
}

Napi::Value JS_getVideoDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  engine::SipManager& m = engine::SipManager::getInstance();
  const std::vector<engine::VideoDeviceEntry> devices = m.getVideoDevices();
  Napi::Object result = Napi::Object::New(env);
  Napi::Array list = Napi::Array::New(env, devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    Napi::Object d = Napi::Object::New(env);
    d.Set("id", Napi::Number::New(env, devices[i].id));
    d.Set("name", devices[i].name);
    d.Set("driver", devices[i].driver);
    list.Set(static_cast<uint32_t>(i), d);
  }
  result.Set("devices", list);
  result.Set("available", Napi::Boolean::New(env, m.videoAvailable));
  result.Set("reason", m.videoUnavailableReason);
  return result;
}

// setVideoEnabled({CallId | callId, enabled | Enabled}) or
// setVideoEnabled(callId, enabled): the wish defaults to true; without an
// identifier it throws and calls nothing.
Napi::Value JS_setVideoEnabled(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string callId;
  bool enabled = true;
  if (info.Length() >= 1 && info[0].IsObject()) {
    const Napi::Object o = info[0].As<Napi::Object>();
    const Napi::Value upper = o.Get("CallId");
    if (upper.IsString()) {
      callId = upper.As<Napi::String>().Utf8Value();
    } else {
      const Napi::Value lower = o.Get("callId");
      if (lower.IsString()) callId = lower.As<Napi::String>().Utf8Value();
    }
    const Napi::Value wish = o.Get("enabled");
    if (wish.IsBoolean()) {
      enabled = wish.As<Napi::Boolean>().Value();
    } else {
      const Napi::Value wishUpper = o.Get("Enabled");
      if (wishUpper.IsBoolean()) enabled = wishUpper.As<Napi::Boolean>().Value();
    }
  } else if (info.Length() >= 2 && info[0].IsString() && info[1].IsBoolean()) {
    callId = info[0].As<Napi::String>().Utf8Value();
    enabled = info[1].As<Napi::Boolean>().Value();
  }
  if (callId.empty()) {
    Napi::TypeError::New(env, "setVideoEnabled requires CallId").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  return Napi::Boolean::New(env, engine::SipManager::getInstance().setVideoEnabled(callId, enabled));
}

}  // namespace addon
