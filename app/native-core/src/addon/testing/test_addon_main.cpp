// orvelo_sip_core_test.node: the add-on's exports plus a `testing` object
// that lets Node tests drive the real code from native threads. Never
// shipped.
#include <napi.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "addon/config_parser.h"
#include "addon/engine_owner.h"
#include "addon/exports.h"
#include "addon/lifecycle.h"
#include "addon/testing/test_camera.h"
#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "media/video_sink.h"
#include "sipstack/error.h"
#include "sipstack/video.h"
#include "store/contact_manager.h"

namespace {

using common::JsonBuilder;
using media::VideoSink;

// Exposes the add-on's internals to JavaScript as small wrapper functions, with synthetic events,
// video frames and failures to feed them. Init attaches the ordinary exports first and then hangs
// the wrappers on one `testing` object. Wrappers that start native threads join them before they
// return, so their effect is in place when the JavaScript call ends; the frame pusher is the
// exception and runs until it is stopped. The pusher and setVideoClock share gVideoClock, so a
// clock set while the pusher runs does not stay fixed.
std::string configToJson(const common::SipConfig& c) {
  JsonBuilder j;
  j.set("server", c.server).set("port", c.port).set("username", c.username).set("password", c.password);
  j.set("transport", c.transport).set("proxy", c.proxy).set("domain", c.domain).set("localPort", c.localPort);
  j.set("registrationTimeout", c.registrationTimeout).set("reRegistrationInterval", c.reRegistrationInterval);
  j.set("echoCancel", c.echoCancel).set("ecTailLen", c.ecTailLen).set("echoCanceller", c.echoCanceller);
  j.set("vad", c.vad).set("microphoneDevice", c.microphoneDevice).set("speakerDevice", c.speakerDevice);
  j.set("speakerVolume", c.speakerVolume).set("microphoneTxLevelOverride", c.microphoneTxLevelOverride);
  j.set("microphoneTxLevel", static_cast<double>(c.microphoneTxLevel));
  j.set("localCallRecordingEnabled", c.localCallRecordingEnabled).set("localCallRecordingDir", c.localCallRecordingDir);
  // Each Given flag is written next to its value, so a test can check the pair together.
  j.set("mediaThreadCnt", c.mediaThreadCnt).set("mediaThreadCntGiven", c.mediaThreadCntGiven);
  j.set("mediaClockRate", c.mediaClockRate);
  j.set("mediaSndClockRate", c.mediaSndClockRate).set("mediaSndClockRateGiven", c.mediaSndClockRateGiven);
  j.set("mediaSndUseSwClock", c.mediaSndUseSwClock).set("mediaSndUseSwClockGiven", c.mediaSndUseSwClockGiven);
  j.set("mediaChannelCount", c.mediaChannelCount).set("mediaAudioFramePtime", c.mediaAudioFramePtime);
  j.set("mediaSndAutoCloseTime", c.mediaSndAutoCloseTime).set("mediaSndAutoCloseTimeGiven", c.mediaSndAutoCloseTimeGiven);
  j.set("mediaQuality", c.mediaQuality).set("mediaQualityGiven", c.mediaQualityGiven);
  j.set("mediaSndRecLatency", c.mediaSndRecLatency).set("mediaSndRecLatencyGiven", c.mediaSndRecLatencyGiven);
  j.set("mediaSndPlayLatency", c.mediaSndPlayLatency).set("mediaSndPlayLatencyGiven", c.mediaSndPlayLatencyGiven);
  j.set("mediaJbInit", c.mediaJbInit).set("mediaJbInitGiven", c.mediaJbInitGiven);
  j.set("mediaJbMinPre", c.mediaJbMinPre).set("mediaJbMinPreGiven", c.mediaJbMinPreGiven);
  j.set("mediaJbMaxPre", c.mediaJbMaxPre).set("mediaJbMaxPreGiven", c.mediaJbMaxPreGiven);
  j.set("mediaJbMax", c.mediaJbMax).set("mediaJbMaxGiven", c.mediaJbMaxGiven);
  j.set("autoAnswer", c.autoAnswer).set("singleCallMode", c.singleCallMode).set("iceEnabled", c.iceEnabled);
  j.set("srtpUse", c.srtpUse).set("displayName", c.displayName).set("sipLogLevel", c.sipLogLevel);
  j.set("incomingRingEnabled", c.incomingRingEnabled).set("incomingRingSource", c.incomingRingSource);
  j.set("incomingRingCustomFilePath", c.incomingRingCustomFilePath);
  j.set("incomingRingBuiltinProfile", c.incomingRingBuiltinProfile).set("incomingRingVolume", c.incomingRingVolume);
  j.set("incomingRingFallback", c.incomingRingFallback);
  j.set("incomingRingValidateAtStartup", c.incomingRingValidateAtStartup);
  j.set("videoEnabled", c.videoEnabled).set("preferredVideoCodec", c.preferredVideoCodec);
  j.set("videoFps", c.videoFps).set("videoWidth", c.videoWidth).set("videoHeight", c.videoHeight);
  return j.build();
}

// parseSipConfig(object) → JSON text of the record.
Napi::Value ParseSipConfig(const Napi::CallbackInfo& info) {
  // Node-API reports functions and null as types of their own. A function is therefore let in
  // explicitly, while null is refused like a number or a string. Arrays count as objects and pass.
  if (info.Length() < 1 || !(info[0].IsObject() || info[0].IsFunction())) {
    // This only leaves an exception pending in JavaScript and C++ carries on, so the return below
    // has to follow at once.
    Napi::TypeError::New(info.Env(), "object expected").ThrowAsJavaScriptException();
    return info.Env().Undefined();
  }
  return Napi::String::New(info.Env(), configToJson(addon::parseSipConfig(info[0].As<Napi::Object>())));
}

// initializeBridge(config, callback): what initialize() does before the
// database and the engine. Returns {dbPath, dbUser} or undefined after a
// TypeError.
Napi::Value InitializeBridge(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // On false the call ends before either argument is cast to the type that startBridge expects.
  if (!addon::checkInitializeArgs(info)) return env.Undefined();
  addon::BridgeStart start = addon::startBridge(env, info[0].As<Napi::Object>(), info[1].As<Napi::Function>());
  if (!start.ok) return env.Undefined();
  // dbPath may be empty, in which case nothing is logged, and it must be tested before it is
  // dereferenced.
  if (start.dbPath) addon::logDatabaseInitialized(start.dbUser);
  Napi::Object result = Napi::Object::New(env);
  // The key is set in both cases, with null for "no path", so a test can compare the whole result
  // object.
  result.Set("dbPath", start.dbPath ? Napi::Value(Napi::String::New(env, *start.dbPath)) : env.Null());
  result.Set("dbUser", start.dbUser);
  return result;
}

// shutdownBridge(): the bridge's steps of shutdown().
Napi::Value ShutdownBridge(const Napi::CallbackInfo& info) {
  addon::logShutdownRequested();
  addon::closeEventChannel();
  // Neither step hands back a result that is used here, so the answer carries no information about
  // the state the bridge was in.
  return Napi::Boolean::New(info.Env(), true);
}

// addDssContact(number, name, department): a busy-lamp contact of the current
// user (the contact functions are not exported yet).
Napi::Value AddDssContact(const Napi::CallbackInfo& info) {
  store::Contact c;
  c.number = info[0].As<Napi::String>().Utf8Value();
  c.name = info[1].As<Napi::String>().Utf8Value();
  c.department = info[2].As<Napi::String>().Utf8Value();
  // The type text and the DSS flag are two separate fields and both are set here. Fields not
  // assigned in this function keep the defaults of store::Contact, and the outcome of
  // createContact is not passed on to JavaScript.
  c.contactType = "PDC";
  c.isDss = true;
  store::ContactManager::getInstance().createContact(c);
  return info.Env().Undefined();
}

// emit(name, dataText) on the JavaScript thread.
Napi::Value Emit(const Napi::CallbackInfo& info) {
  // The string behind the view is a temporary that lives to the end of this statement. The view is
  // therefore good during emit() but must not be kept after it.
  common::EventSystem::getInstance().emit(info[0].As<Napi::String>().Utf8Value(),
                                          std::string_view(info[1].As<Napi::String>().Utf8Value()));
  return info.Env().Undefined();
}

// emitFromThreads(threads, perThread, name): each native thread t emits
// perThread events {"t":t,"i":i}; returns once all threads are done.
Napi::Value EmitFromThreads(const Napi::CallbackInfo& info) {
  const int threads = info[0].As<Napi::Number>().Int32Value();
  const int each = info[1].As<Napi::Number>().Int32Value();
  const std::string name = info[2].As<Napi::String>().Utf8Value();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t has to be captured by value, because the loop goes on changing it while earlier threads
    // already run. With 4 threads and 100 events each, 400 events are emitted; i rises within one
    // t, but the threads interleave freely. A count of zero or less emits nothing.
    pool.emplace_back([t, each, name] {
      for (int i = 0; i < each; ++i) common::EventSystem::getInstance().emit(name, JsonBuilder().set("t", t).set("i", i));
    });
  }
  // The JavaScript thread waits here, so no JavaScript callback can run on it before all emitters
  // are done. The join is also required by the language: destroying a joinable std::thread ends
  // the process.
  for (auto& th : pool) th.join();
  return info.Env().Undefined();
}

// The sum wraps modulo 256: plane 2, x 10, y 5, seed 20 gives 170 + 70 + 65 + 20 = 325, stored as
// 69. Because plane, column, row and seed all enter the sum, swapped planes, a wrong stride or a
// stale picture change the bytes a test reads back.
uint8_t pixel(int plane, size_t x, size_t y, int seed) {
  return static_cast<uint8_t>(plane * 85 + x * 7 + y * 13 + seed);
}

// pushFrame(role, width, height, seed, notify = true, chromaWidth = 0,
// chromaHeight = 0): stores a synthetic picture (pixel = plane*85 + x*7 +
// y*13 + seed) from a native thread, as the media thread would, and then
// notifies the consumer.
Napi::Value PushFrame(const Napi::CallbackInfo& info) {
  const int role = info[0].As<Napi::Number>().Int32Value();
  const uint32_t w = info[1].As<Napi::Number>().Uint32Value();
  const uint32_t h = info[2].As<Napi::Number>().Uint32Value();
  const int seed = info[3].As<Napi::Number>().Int32Value();
  // Leaving the argument out means true, but passing undefined explicitly counts as given and
  // turns into false.
  const bool notify = info.Length() < 5 || info[4].ToBoolean().Value();
  uint32_t scw = info.Length() > 5 ? info[5].As<Napi::Number>().Uint32Value() : 0;
  uint32_t sch = info.Length() > 6 ? info[6].As<Napi::Number>().Uint32Value() : 0;
  // Zero stands for the usual I420 size, half the luma size rounded up: width 5 gives 3, width 4
  // gives 2. A non-zero argument is taken as it is, so a test can describe chroma planes that do
  // not match the luma plane.
  if (scw == 0) scw = (w + 1) / 2;
  if (sch == 0) sch = (h + 1) / 2;
  // The pixel buffer belongs to this thread function and is freed when it ends, so the sink cannot
  // go on using the pointers after that.
  std::thread media([=] {
    // Widening to size_t before multiplying keeps the product from wrapping at 32 bits. A 5x3
    // picture needs 15 + 2 * 3 * 2 = 27 bytes.
    std::vector<uint8_t> buf(size_t{w} * h + 2 * size_t{scw} * sch);  // exact size: over-reads show in ASan
    // The planes lie back to back without gaps; for 5x3 they start at offsets 0, 15 and 21.
    uint8_t* planes[3] = {buf.data(), buf.data() + size_t{w} * h, buf.data() + size_t{w} * h + size_t{scw} * sch};
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) planes[0][y * w + x] = pixel(0, x, y, seed);
    for (int c = 1; c <= 2; ++c)
      for (size_t y = 0; y < sch; ++y)
        for (size_t x = 0; x < scw; ++x) planes[c][y * scw + x] = pixel(c, x, y, seed);
    media::VideoFrameI420 f;
    f.width = w;
    f.height = h;
    f.buffer = buf.data();
    f.size = buf.size();
    for (int i = 0; i < 3; ++i) f.planes[i] = planes[i];
    // Rows are stored without padding, so each stride equals the width of its plane.
    f.strides[0] = static_cast<int>(w);
    f.strides[1] = f.strides[2] = static_cast<int>(scw);
    f.chromaWidth = scw;
    f.chromaHeight = sch;
    VideoSink::storeFrame(role, f);
    // With notify off the frame is stored but the consumer is not woken, which lets a test pile up
    // frames and signal later through notify().
    if (notify) VideoSink::notifyFrameCallback();
  });
  // Waiting here means that the sink has already dealt with the frame when the caller asks for
  // videoRoleStats().
  media.join();
  return info.Env().Undefined();
}

// startFramePusher(width, height) starts a native thread that stores
// frames as fast as it can, roles 0 and 1 in turn, with seeds 0..255 in
// turn, each 70 ms later on the sink's test clock than the one before, and
// notifies after each; stopFramePusher() stops it and gives the count.
std::atomic<bool> gPusherStop{false};
// joinable() serves as the "running" flag: true from StartFramePusher until the join in
// StopFramePusher. A run must be stopped before the process exits, since destroying a joinable
// static thread calls std::terminate.
std::thread gPusher;
// Frames handed over in the latest run. It is reset by the next start, not by the stop, so it can
// still be read afterwards.
std::atomic<uint64_t> gPushed{0};
// Milliseconds. It is written by the pusher thread and by setVideoClock and read through
// videoClock(), hence atomic. A new pusher run continues from the last value, so time does not
// jump back between runs.
std::atomic<uint64_t> gVideoClock{0};
// The sink takes a plain function pointer, so the clock has to be a function that reads a global.
uint64_t videoClock() { return gVideoClock.load(); }

Napi::Value StartFramePusher(const Napi::CallbackInfo& info) {
  const uint32_t w = info[0].As<Napi::Number>().Uint32Value();
  const uint32_t h = info[1].As<Napi::Number>().Uint32Value();
  // A second start is ignored, its size included. The test must come before the resets below,
  // which would otherwise clear the count of the run in progress.
  if (gPusher.joinable()) return info.Env().Undefined();
  // Reset before the thread exists; if the thread did this itself, it could wipe out a stop
  // request that came early.
  gPusherStop = false;
  gPushed = 0;
  // The test clock stays installed after stopFramePusher(); setVideoClock(null) brings the real
  // one back.
  VideoSink::setClockForTest(&videoClock);
  gPusher = std::thread([w, h] {
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    // All 256 pictures are painted up front, so that the loop below spends its time on the sink
    // and not on painting. This costs memory: at 640x480 a picture takes 460800 bytes and the set
    // about 118 MB.
    std::vector<std::vector<uint8_t>> pictures(256);
    for (int seed = 0; seed < 256; ++seed) {
      auto& buf = pictures[seed];
      buf.resize(size_t{w} * h + 2 * size_t{cw} * ch);
      size_t o = 0;
      for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) buf[o++] = pixel(0, x, y, seed);
      for (int c = 1; c <= 2; ++c)
        for (size_t y = 0; y < ch; ++y)
          for (size_t x = 0; x < cw; ++x) buf[o++] = pixel(c, x, y, seed);
    }
    // The stop flag is looked at once per frame, so a frame already begun is still stored and
    // counted. Seed and role come from the same k, so role 0 gets the even seeds and role 1 the
    // odd ones.
    for (uint64_t k = 0; !gPusherStop.load(); ++k) {
      auto& buf = pictures[k % 256];
      media::VideoFrameI420 f;
      f.width = w;
      f.height = h;
      f.buffer = buf.data();
      f.size = buf.size();
      f.planes[0] = buf.data();
      f.planes[1] = buf.data() + size_t{w} * h;
      f.planes[2] = f.planes[1] + size_t{cw} * ch;
      f.strides[0] = static_cast<int>(w);
      f.strides[1] = f.strides[2] = static_cast<int>(cw);
      f.chromaWidth = cw;
      f.chromaHeight = ch;
      // The clock moves before the frame is stored, so the sink sees the new time for this frame.
      // Since the roles alternate, frames of one role are 140 ms apart.
      gVideoClock += 70;
      VideoSink::storeFrame(static_cast<int>(k % 2), f);
      VideoSink::notifyFrameCallback();
      // Counts frames offered to the sink, whether it accepted or dropped them.
      ++gPushed;
    }
  });
  return info.Env().Undefined();
}

Napi::Value StopFramePusher(const Napi::CallbackInfo& info) {
  // The flag must be set before the join, which would otherwise wait forever. Without a running
  // pusher the call just returns the last count.
  gPusherStop = true;
  if (gPusher.joinable()) gPusher.join();
  return Napi::Number::New(info.Env(), static_cast<double>(gPushed.load()));
}

// notify(): signals the consumer from a native thread, as the video device
// does after a frame.
Napi::Value Notify(const Napi::CallbackInfo& info) {
  std::thread media([] { VideoSink::notifyFrameCallback(); });
  media.join();
  return info.Env().Undefined();
}

// setVideoClock(ms) fixes the sink's clock; setVideoClock(null) restores it.
Napi::Value SetVideoClock(const Napi::CallbackInfo& info) {
  // Anything but a number, a missing argument included, goes to the branch that restores the
  // sink's own clock.
  if (info.Length() > 0 && info[0].IsNumber()) {
    // The value is set before the clock is installed, so the sink does not read an outdated time
    // in between.
    gVideoClock = static_cast<uint64_t>(info[0].As<Napi::Number>().Int64Value());
    VideoSink::setClockForTest(&videoClock);
  } else {
    VideoSink::setClockForTest(nullptr);
  }
  return info.Env().Undefined();
}

Napi::Value ResetVideoRole(const Napi::CallbackInfo& info) {
  VideoSink::resetRole(info[0].As<Napi::Number>().Int32Value());
  return info.Env().Undefined();
}

Napi::Value VideoRoleStats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const media::VideoSinkRoleStats st = VideoSink::roleStats(info[0].As<Napi::Number>().Int32Value());
  Napi::Object o = Napi::Object::New(env);
  // The counters travel as doubles, exact up to 2^53, so tests can compare them with ordinary
  // numbers.
  o.Set("accepted", static_cast<double>(st.accepted));
  o.Set("dropped", static_cast<double>(st.dropped));
  o.Set("delivered", static_cast<double>(st.delivered));
  o.Set("width", st.width);
  o.Set("height", st.height);
  return o;
}

// startVideoPreview(driver, name) → the preview window id of that capture
// device (the stack renders it on the in-page preview device), or -1.
// stopVideoPreview(driver, name) closes it.
Napi::Value StartVideoPreview(const Napi::CallbackInfo& info) {
  try {
    sipstack::VidDevManager m;
    const int dev = m.lookupDev(info[0].As<Napi::String>().Utf8Value(), info[1].As<Napi::String>().Utf8Value());
    // This object goes away on return while the preview has to go on. StopVideoPreview reaches it
    // again through a new object for the same device id.
    sipstack::VideoPreview preview(dev);
    preview.start(sipstack::VideoPreviewOpParam{});
    return Napi::Number::New(info.Env(), preview.getVideoWindow().getId());
  } catch (const sipstack::Error&) {
    return Napi::Number::New(info.Env(), -1);
  }
}

Napi::Value StopVideoPreview(const Napi::CallbackInfo& info) {
  // A stack error is swallowed and the result is undefined either way, so a test cannot tell from
  // it whether a preview was closed.
  try {
    sipstack::VidDevManager m;
    sipstack::VideoPreview(m.lookupDev(info[0].As<Napi::String>().Utf8Value(), info[1].As<Napi::String>().Utf8Value()))
        .stop();
  } catch (const sipstack::Error&) {
  }
  return info.Env().Undefined();
}

// applyLoggerOptions(config) → the logger's settings afterwards.
Napi::Value LoggerState(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Without an object argument nothing is applied and the call only reports the current settings.
  if (info.Length() > 0 && info[0].IsObject()) addon::applyLoggerOptions(info[0].As<Napi::Object>());
  common::Logger& logger = common::Logger::getInstance();
  const common::Logger::Settings s = logger.settings();
  Napi::Object o = Napi::Object::New(env);
  o.Set("enabled", logger.enabled());
  o.Set("minLevel", logger.minLevel());
  o.Set("logDir", s.logDir);
  // This one setting arrives as a BigInt, so a strict comparison in JavaScript needs a BigInt
  // literal: 5n === 5 is false.
  o.Set("maxFileSize", Napi::BigInt::New(env, static_cast<int64_t>(s.maxFileSize)));
  o.Set("maxArchivesPerDay", s.maxArchivesPerDay);
  o.Set("checkInterval", s.checkInterval);
  return o;
}

// exportTable() → [[name, attached], ...] in export order.
Napi::Value ExportTable(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const auto& table = addon::exportTable();
  Napi::Array rows = Napi::Array::New(env, table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    Napi::Array row = Napi::Array::New(env, 2);
    // The u suffix matters: a plain 0 is also a null pointer constant and would fit the overloads
    // that take a pointer as key.
    row.Set(0u, table[i].name);
    row.Set(1u, table[i].fn != nullptr);
    rows.Set(static_cast<uint32_t>(i), row);
  }
  return rows;
}

// Native exceptions of the kinds an engine operation can let out.
Napi::Value throwBadAlloc(const Napi::CallbackInfo&) { throw std::bad_alloc(); }
Napi::Value throwSystemError(const Napi::CallbackInfo&) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
}
Napi::Value throwRuntimeError(const Napi::CallbackInfo&) { throw std::runtime_error("speex_resampler_init failed"); }
// An int is not a std::exception, so only a catch-all handler can stop it.
Napi::Value throwInt(const Napi::CallbackInfo&) { throw 42; }

// throwingExport(name, kind): the export `name` as attachExports makes it,
// but with an operation that throws kind ("bad_alloc", "system_error",
// "runtime_error", anything else: an int).
Napi::Value ThrowingExport(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // A deque keeps references to its elements valid when it grows at the end; a vector would move
  // them and leave earlier functions with dangling pointers. It is static so that the entries
  // outlive this call, and it gains one per call.
  static std::deque<addon::ExportEntry> entries;  // the functions keep pointers to them
  const std::string name = info[0].As<Napi::String>().Utf8Value();
  const std::string kind = info[1].As<Napi::String>().Utf8Value();
  for (const addon::ExportEntry& e : addon::exportTable()) {
    if (name != e.name) continue;
    Napi::Function::Callback fn = kind == "bad_alloc"       ? throwBadAlloc
                                  : kind == "system_error"  ? throwSystemError
                                  : kind == "runtime_error" ? throwRuntimeError
                                                            : throwInt;
    // Name and onFailure are taken from the real entry and only the operation is replaced, so the
    // test sees the failure answer that belongs to that export.
    entries.push_back({e.name, fn, e.onFailure});
    return addon::guardedFunction(env, entries.back());
  }
  Napi::Error::New(env, "no export " + name).ThrowAsJavaScriptException();
  return env.Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // The environment is set up before anything is attached to it. The helpers go on an object of
  // their own, so names such as `emit` or `notify` cannot replace a real export.
  addon::setUpEnvironment(env);
  addon::attachExports(env, exports);
  Napi::Object t = Napi::Object::New(env);
  t.Set("exportTable", Napi::Function::New(env, ExportTable));
  t.Set("parseSipConfig", Napi::Function::New(env, ParseSipConfig));
  t.Set("initializeBridge", Napi::Function::New(env, InitializeBridge));
  t.Set("shutdownBridge", Napi::Function::New(env, ShutdownBridge));
  t.Set("emit", Napi::Function::New(env, Emit));
  t.Set("addDssContact", Napi::Function::New(env, AddDssContact));
  t.Set("emitFromThreads", Napi::Function::New(env, EmitFromThreads));
  t.Set("pushFrame", Napi::Function::New(env, PushFrame));
  t.Set("notify", Napi::Function::New(env, Notify));
  t.Set("setVideoClock", Napi::Function::New(env, SetVideoClock));
  t.Set("resetVideoRole", Napi::Function::New(env, ResetVideoRole));
  t.Set("videoRoleStats", Napi::Function::New(env, VideoRoleStats));
  t.Set("loggerState", Napi::Function::New(env, LoggerState));
  t.Set("startVideoPreview", Napi::Function::New(env, StartVideoPreview));
  t.Set("stopVideoPreview", Napi::Function::New(env, StopVideoPreview));
  t.Set("addTestCamera", Napi::Function::New(env, addon::testing::AddTestCamera));
  t.Set("startFramePusher", Napi::Function::New(env, StartFramePusher));
  t.Set("stopFramePusher", Napi::Function::New(env, StopFramePusher));
  t.Set("throwingExport", Napi::Function::New(env, ThrowingExport));
  exports.Set("testing", t);
  return exports;
}

}  // namespace

NODE_API_MODULE(orvelo_sip_core_test, Init)
