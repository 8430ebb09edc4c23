// The bridge's share of initialize() and shutdown(): configuration, logger
// options, the event channel and the bridge's log lines. JS_initialize and
// JS_shutdown run these around the database and engine steps:
//
//   initialize: checkInitializeArgs → startBridge → (database: open, set user,
//               logDatabaseInitialized) → engine start → letEventLoopEnd
//               when the engine did not start
//   shutdown:   logShutdownRequested → presence, engine, database →
//               closeEventChannel
//
// JavaScript threads; initialize and shutdown hold the LifecycleLock
// (engine_owner.h) for their whole run.
#pragma once

#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/sip_config.h"

namespace addon {

// initialize(config, callback): at least two arguments, config an object or a
// function, callback a function. Otherwise throws the TypeError
// "Expected (config: Object, callback: Function)" and returns false.
bool checkInitializeArgs(const Napi::CallbackInfo& info);

struct BridgeStart {
  // False when reading the configuration threw (a getter) or the event
  // channel could not be opened: the JavaScript exception is pending and the
  // engine must not be started.
  bool ok = false;
  common::SipConfig config;
  std::optional<std::string> dbPath;  // set when the configuration names one
  std::string dbUser;                 // loginUser, else the configured username
};

// Reads the whole configuration (settings, logger options, database keys);
// when that threw, stops there with nothing changed. Otherwise applies the
// logger options, opens the event channel for callback (releasing an earlier
// one) and logs "Native bridge initializing".
BridgeStart startBridge(Napi::Env env, Napi::Object config, Napi::Function callback);

// Logger options of the configuration object: logDir, logLevel, and, only
// when maxFileSizeMB is a number, the rotation group (maxFileSizeMB,
// maxArchivesPerDay, checkInterval).
struct LoggerOptions {
  std::optional<std::string> logDir;
  std::optional<int> logLevel;
  struct Rotation {
    int64_t maxFileSizeMB;
    int maxArchivesPerDay;
    int checkInterval;
  };
  std::optional<Rotation> rotation;
};
LoggerOptions readLoggerOptions(Napi::Object config);
void applyLoggerOptions(const LoggerOptions& options);
void applyLoggerOptions(Napi::Object config);

// Publishes a new event channel over callback, releasing an active one first;
// env becomes the engine's owner (engine_owner.h). Returns false (with a
// JavaScript error pending) when Node refuses the thread-safe function; the
// earlier channel and owner then stay.
bool openEventChannel(Napi::Env env, Napi::Function callback);
// Withdraws the channel: queued events are still delivered, later ones
// dropped. No environment owns the engine afterwards.
void closeEventChannel();
// After a failed engine start: the channel stays active, but no longer keeps
// the event loop (and so the process) alive waiting for a shutdown() that
// nothing needs; a later initialize() opens a referenced one again.
void letEventLoopEnd(Napi::Env env);

// shutdown() after its log line: engine, database, event channel. Returns the
// engine's result. Caller holds the LifecycleLock.
bool shutdownBridge();

void logDatabaseInitialized(const std::string& user);
void logShutdownRequested();

}  // namespace addon
