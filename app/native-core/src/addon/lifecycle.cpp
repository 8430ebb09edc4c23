/*
 * Turns the JavaScript configuration into plain structs, applies its logger settings and opens or
 * closes the channel that carries events to the callback. startBridge reads everything before it
 * changes anything, so an exception from a getter leaves the logger and the channel as they were.
 * The active sink lives in EventSystem, while a weak pointer here remembers the last one opened so
 * that its hold on the event loop can be dropped later. Opening and closing the channel also set
 * and clear the engine's owner.
 */
#include "addon/lifecycle.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "addon/config_parser.h"
#include "addon/engine_owner.h"
#include "addon/event_channel.h"
#include "common/event_system.h"
#include "common/logger.h"

namespace addon {

namespace {

constexpr const char* kComponent = "NativeBridge";
constexpr int64_t kMiB = 1024 * 1024;

// n MiB in bytes; saturates instead of overflowing.
int64_t mebibytesToBytes(int64_t n) {
  int64_t bytes = 0;
  // The builtin reports true when the product does not fit: 10 gives 10485760, while 8796093022208
  // (2^43) would give 2^63 and becomes the int64_t maximum instead.
  if (__builtin_mul_overflow(n, kMiB, &bytes))
    return n < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return bytes;
}

}  // namespace

bool checkInitializeArgs(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !(info[0].IsObject() || info[0].IsFunction()) || !info[1].IsFunction()) {
    Napi::TypeError::New(env, "Expected (config: Object, callback: Function)").ThrowAsJavaScriptException();
    return false;
  }
  return true;
}

LoggerOptions readLoggerOptions(Napi::Object config) {
  const ConfigReader r(config);
  LoggerOptions o;
  // A key that is absent or of another type leaves its optional empty, and applyLoggerOptions then
  // keeps the logger's current setting.
  if (r.isString("logDir")) o.logDir = r.getString("logDir", "");
  if (r.isNumber("logLevel")) o.logLevel = r.getInt("logLevel", 0);
  // Fetched as a raw value to keep 64 bits. The defaults 5 and 100 matter only once this is a
  // number; without it the other two keys are not even read.
  Napi::Value maxSize = r.get("maxFileSizeMB");
  if (maxSize.IsNumber()) {
    o.rotation = LoggerOptions::Rotation{maxSize.As<Napi::Number>().Int64Value(), r.getInt("maxArchivesPerDay", 5),
                                         r.getInt("checkInterval", 100)};
  }
  return o;
}

void applyLoggerOptions(const LoggerOptions& o) {
  common::Logger& logger = common::Logger::getInstance();
  if (o.logDir) logger.setLogDir(*o.logDir);
  // The scale is reversed: 0 gives kLogFatal and 5 gives kLogFatal - 5, so a larger logLevel lets
  // more through. Values outside are clamped first, 9 to 5 and -1 to 0.
  if (o.logLevel) logger.setMinLevel(common::kLogFatal - std::clamp(*o.logLevel, 0, 5));
  if (o.rotation)
    logger.setRotation(mebibytesToBytes(o.rotation->maxFileSizeMB), o.rotation->maxArchivesPerDay,
                       o.rotation->checkInterval);
}

void applyLoggerOptions(Napi::Object config) { applyLoggerOptions(readLoggerOptions(config)); }

namespace {
// The channel the last initialize() opened. JavaScript threads, under the
// LifecycleLock.
std::weak_ptr<AddonEventSink> gOpenedSink;
}  // namespace

bool openEventChannel(Napi::Env env, Napi::Function callback) {
  auto sink = makeEventSink(env, callback, onMainThread());
  if (!sink) return false;
  // Must come before the std::move below, which leaves sink empty. Being weak, it does not prolong
  // the sink's life.
  gOpenedSink = sink;
  common::EventSystem::getInstance().activate(std::move(sink));
  setEngineOwner(env);
  return true;
}

void closeEventChannel() {
  common::EventSystem::getInstance().deactivate();
  clearEngineOwner();
}

void letEventLoopEnd(Napi::Env env) {
  // Does nothing when no channel was opened or its sink is already gone.
  if (auto sink = gOpenedSink.lock()) sink->letLoopEnd(env);
}

BridgeStart startBridge(Napi::Env env, Napi::Object config, Napi::Function callback) {
  BridgeStart start;
  start.config = parseSipConfig(config);
  const LoggerOptions logOptions = readLoggerOptions(config);
  const ConfigReader r(config);
  if (r.isString("dbPath")) {
    start.dbPath = r.getString("dbPath", "");
    // The type decides, not the content: a loginUser of "" is kept and does not fall back to the
    // username. Without dbPath, dbUser stays empty.
    start.dbUser = r.isString("loginUser") ? r.getString("loginUser", "") : start.config.username;
  }
  // A getter that threw leaves its exception pending and the keys after it
  // unread (defaults): nothing starts on such a configuration.
  if (env.IsExceptionPending()) return start;
  // Applied before the channel opens, so these settings remain in force even when opening it fails
  // and ok stays false.
  applyLoggerOptions(logOptions);
  if (!openEventChannel(env, callback)) return start;
  common::Logger::getInstance().info(kComponent, "Native bridge initializing");
  start.ok = true;
  return start;
}

void logDatabaseInitialized(const std::string& user) {
  common::Logger::getInstance().info(kComponent, "Database initialized for user: " + user);
}

void logShutdownRequested() { common::Logger::getInstance().info(kComponent, "Native bridge shutdown requested"); }

}  // namespace addon
