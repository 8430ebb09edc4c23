// The orderly shutdown and the kills of a backend that does not stop.
#include "app.h"
#include "host_log.h"

namespace host {
namespace {
const char* const kComponent = "AppBrowser";
// Exit codes reported for a backend the host kills: during the shutdown, and at program exit.
constexpr int kForceKillExitCode = 1;
constexpr int kHardKillExitCode = 0;
}  // namespace

void App::initiateAppShutdown() {
  if (shuttingDown_) return;
  Log(LogLevel::Info, kComponent, "Initiating app shutdown");
  shuttingDown_ = true;
  if (crashRecovering_) {
    crashRecovering_ = false;
    clearSessionMarkers();
  }
  closeReconnectingWindow();
  showShutdownWindow();  // nothing new opens while one is open, as during a restart
  writeClearOnNextStartMarker();
  requestGracefulStop();
}

void App::onTerminationSignal() {
  if (++terminationSignals_ > 1 || !started_) {
    Log(LogLevel::Info, "Main", "Termination signal received \xE2\x80\x94 quitting at once");
    windows_.quitMessageLoop();
    return;
  }
  Log(LogLevel::Info, "Main", "Termination signal received \xE2\x80\x94 shutting down");
  initiateAppShutdown();  // nothing new when the shutdown is already under way
}

void App::requestGracefulStop() {
  Log(LogLevel::Info, kComponent, "Requesting graceful backend stop");
  if (writeMarker(marker::kShutdownRequested, "shutdown")) {
    Log(LogLevel::Info, kComponent, "Shutdown signal file written: " + markerPath(marker::kShutdownRequested));
  }
  postTask(&App::forceKillBackend, kForceKillDelay);
}

void App::forceKillBackend() {
  std::shared_ptr<ChildProcess> child;
  {
    common::LockGuard<common::Mutex> lock(mutex_);
    child = backend_;
  }
  if (!child) return;  // it has exited already
  Log(LogLevel::Warn, kComponent, "Backend did not exit in time \xE2\x80\x94 force killing");
  // The watcher reaps it and reports the exit with this code; a process
  // reaped in the meantime is left alone.
  child->kill(kForceKillExitCode);
}

void App::completeShutdown() {
  Log(LogLevel::Info, kComponent, "Backend stopped \xE2\x80\x94 completing app shutdown");
  closeShutdownWindow();
  windows_.quitMessageLoop();
}

void App::hardKillBackend() {
  std::shared_ptr<ChildProcess> child;
  {
    common::LockGuard<common::Mutex> lock(mutex_);
    child = std::move(backend_);
    backend_.reset();
  }
  if (!child) return;
  Log(LogLevel::Info, kComponent, "Terminating Node backend process (hard kill)");
  child->kill(kHardKillExitCode);
  child->waitForExit(kHardKillWait);
  Log(LogLevel::Info, kComponent, "Node backend terminated");
}

}  // namespace host
