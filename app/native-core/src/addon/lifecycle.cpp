#include "addon/lifecycle.h"

#include <algorithm>
#include <cstdint>
#include <limits>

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

void applyLoggerOptions(Napi::Object config) {
  const ConfigReader r(config);
  common::Logger& logger = common::Logger::getInstance();
  if (r.isString("logDir")) logger.setLogDir(r.getString("logDir", ""));
  if (r.isNumber("logLevel")) logger.setMinLevel(common::kLogFatal - std::clamp(r.getInt("logLevel", 0), 0, 5));
  Napi::Value maxSize = r.get("maxFileSizeMB");
  if (maxSize.IsNumber()) {
    logger.setRotation(mebibytesToBytes(maxSize.As<Napi::Number>().Int64Value()), r.getInt("maxArchivesPerDay", 5),
                       r.getInt("checkInterval", 100));
  }
}

bool openEventChannel(Napi::Env env, Napi::Function callback) {
  auto sink = makeEventSink(env, callback);
  if (!sink) return false;
  common::EventSystem::getInstance().activate(std::move(sink));
  setEngineOwner(env);
  return true;
}

void closeEventChannel() {
  common::EventSystem::getInstance().deactivate();
  clearEngineOwner();
}

BridgeStart startBridge(Napi::Env env, Napi::Object config, Napi::Function callback) {
  BridgeStart start;
  start.config = parseSipConfig(config);
  applyLoggerOptions(config);
  openEventChannel(env, callback);
  common::Logger::getInstance().info(kComponent, "Native bridge initializing");
  const ConfigReader r(config);
  if (r.isString("dbPath")) {
    start.dbPath = r.getString("dbPath", "");
    start.dbUser = r.isString("loginUser") ? r.getString("loginUser", "") : start.config.username;
  }
  return start;
}

void logDatabaseInitialized(const std::string& user) {
  common::Logger::getInstance().info(kComponent, "Database initialized for user: " + user);
}

void logShutdownRequested() { common::Logger::getInstance().info(kComponent, "Native bridge shutdown requested"); }

}  // namespace addon
