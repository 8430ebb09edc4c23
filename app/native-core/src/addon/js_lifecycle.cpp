// initialize, shutdown and initDatabase: the bridge's steps (lifecycle.h)
// around the database and the engine.
#include <exception>
#include <string>

#include "addon/engine_owner.h"
#include "addon/js_engine.h"
#include "addon/lifecycle.h"
#include "common/logger.h"
#include "engine/sip_manager.h"
#include "store/buddy_manager.h"
#include "store/database_manager.h"

namespace addon {

namespace {

// Opens the database for user; logs the outcome. Returns whether it opened.
bool openDatabase(const std::string& path, const std::string& user) {
  store::DatabaseManager& db = store::DatabaseManager::getInstance();
  const bool opened = db.open(path);
  db.setCurrentUser(user);
  return opened;
}

}  // namespace

Napi::Value JS_initialize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!checkInitializeArgs(info)) return env.Undefined();
  if (refuseReentrantLifecycleCall(env, "initialize")) return env.Undefined();
  LifecycleLock lifecycle;
  BridgeStart start = startBridge(env, info[0].As<Napi::Object>(), info[1].As<Napi::Function>());
  if (!start.ok) return env.Undefined();  // the pending exception is the result
  if (start.dbPath) {
    if (openDatabase(*start.dbPath, start.dbUser))
      logDatabaseInitialized(start.dbUser);
    else
      common::Logger::getInstance().error("NativeBridge", "Database could not be opened for user: " + start.dbUser);
  }
  bool ok = false;
  try {
    ok = engine::SipManager::getInstance().initialize(start.config);
  } catch (const std::exception& e) {
    // Failures other than the stack's own (no memory, no thread) end here:
    // no exception may cross into Node.
    common::Logger::getInstance().error("NativeBridge", std::string("Engine start failed: ") + e.what());
  }
  // A start that failed leaves no engine to send events: its channel stays,
  // but would keep the event loop, and so the process, alive until a
  // shutdown() nobody needs to call.
  if (!ok && !engine::SipManager::getInstance().initialized.load()) letEventLoopEnd(env);
  return Napi::Boolean::New(env, ok);
}

bool shutdownBridge() {
  bool ok = false;
  try {
    store::BuddyManager::getInstance().unsubscribeAllBuddies();
    ok = engine::SipManager::getInstance().shutdown();
  } catch (const std::exception& e) {
    common::Logger::getInstance().error("NativeBridge", std::string("Engine stop failed: ") + e.what());
  }
  store::DatabaseManager::getInstance().close();
  closeEventChannel();
  return ok;
}

Napi::Value JS_shutdown(const Napi::CallbackInfo& info) {
  if (refuseReentrantLifecycleCall(info.Env(), "shutdown")) return info.Env().Undefined();
  LifecycleLock lifecycle;
  logShutdownRequested();
  return Napi::Boolean::New(info.Env(), shutdownBridge());
}

Napi::Value JS_initDatabase(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsString()) {
    Napi::TypeError::New(env, "Expected (dbPath: string, loginUser: string)").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  const std::string user = info[1].As<Napi::String>().Utf8Value();
  // Both go on as C strings (the file name, the owner of every row): a NUL
  // would cut them short.
  if (path.find('\0') != std::string::npos || user.find('\0') != std::string::npos) {
    Napi::TypeError::New(env, "dbPath and loginUser must not contain NUL characters").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  if (refuseReentrantLifecycleCall(env, "initDatabase")) return env.Undefined();
  LifecycleLock lifecycle;
  const bool opened = openDatabase(path, user);
  return Napi::Boolean::New(env, opened);
}

}  // namespace addon
