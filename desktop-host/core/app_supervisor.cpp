// The backend supervisor: starting the backend, watching its exit, restart
// after sign-out, crash counting, crash recovery and the two marker waiters.
#include <cerrno>
#include <sstream>
#include <system_error>

#include "app.h"
#include "host_log.h"

namespace host {
namespace {
const char* const kComponent = "AppBrowser";
}

void App::startBackend() {
  std::string node = locations_.findNodeExecutable();
  std::string script = locations_.findBackendScript();
  Log(LogLevel::Info, kComponent, "Node executable: " + node);
  Log(LogLevel::Info, kComponent, "Backend entry: " + script);
  // What an earlier backend wrote of its listeners is not this one's word.
  removeMarker(marker::kBackendListeners);
  int error = 0;
  std::shared_ptr<ChildProcess> child;
  if (node.empty() || script.empty()) {
    error = ENOENT;
  } else {
    child = ChildProcess::spawn({node, script}, error, backendEnvironment_);
  }
  if (!child) {
    Log(LogLevel::Error, kComponent, "Failed to start Node backend! Error: " + std::to_string(error));
  } else {
    Log(LogLevel::Info, kComponent, "Node backend started (PID: " + std::to_string(child->pid()) + ")");
  }
  common::LockGuard<common::Mutex> lock(mutex_);
  backend_ = std::move(child);
}

void App::startExitWatcher() {
  // Watchers of earlier backends that have finished are joined here.
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
  std::shared_ptr<ChildProcess> child;
  {
    common::LockGuard<common::Mutex> lock(mutex_);
    child = backend_;
  }
  Watcher watcher{std::thread(), child, std::make_shared<std::atomic<bool>>(false)};
  try {
    auto done = watcher.done;
    std::weak_ptr<int> alive = alive_;
    watcher.thread = std::thread([this, child, done, alive] {
      watchBackendExit(child, alive);
      done->store(true);
    });
  } catch (const std::system_error& e) {
    // Without a watcher nobody would notice the backend's exit: end it and
    // report it as a failed start.
    Log(LogLevel::Error, kComponent, std::string("Failed to start backend exit watcher: ") + e.what());
    if (child) {
      child->kill(kFailedStartExitCode);
      child->waitForExit(kHardKillWait);
      common::LockGuard<common::Mutex> lock(mutex_);
      if (backend_ == child) backend_.reset();
    }
    std::weak_ptr<int> alive = alive_;
    scheduler_.post([this, alive] {
      if (alive.lock()) onBackendExited(kFailedStartExitCode);
    });
    return;
  }
  watchers_.push_back(std::move(watcher));
}

void App::watchBackendExit(std::shared_ptr<ChildProcess> child, std::weak_ptr<int> alive) {
  int code = kFailedStartExitCode;  // no process: the start failed
  if (child) {
    auto exit = child->waitForExit(std::nullopt);
    if (!exit) return;  // the App is going away
    code = *exit;
    common::LockGuard<common::Mutex> lock(mutex_);
    if (backend_ == child) backend_.reset();
  }
  scheduler_.post([this, alive, code] {
    if (alive.lock()) onBackendExited(code);
  });
}

void App::onBackendExited(int exitCode) {
  std::ostringstream line;
  line << "OnBackendExited (code=" << exitCode << ", shutting_down=" << (shuttingDown_ ? 1 : 0)
       << ", restarting=" << (restarting_ ? 1 : 0) << ")";
  Log(LogLevel::Info, kComponent, line.str());

  if (shuttingDown_) {
    completeShutdown();
    return;
  }
  if (exitCode == kRestartExitCode) {
    Log(LogLevel::Info, kComponent, "Backend requested restart (logout, code=42)");
    restartBackend();
    return;
  }
  if (exitCode != 0) {
    Log(LogLevel::Error, kComponent, "Backend CRASHED (exit_code=" + std::to_string(exitCode) + ")");
    ++crashCount_;
    int64_t now = clock_.epochSeconds();
    int64_t sincePrevious = now - lastCrashTime_;  // a clock set back counts as less
    if (crashCount_ >= kGiveUpCrashCount && sincePrevious < kCrashWindowSeconds) {
      giveUp();
      return;
    }
    // A crash after a quiet period starts a new count.
    if (sincePrevious >= kCrashWindowSeconds) crashCount_ = 1;
    lastCrashTime_ = now;
  } else {
    Log(LogLevel::Warn, kComponent,
        "Backend exited cleanly while not shutting down \xE2\x80\x94 treating as unexpected, restarting");
  }
  if (mainWindow_) {
    beginCrashRecovery();
  } else {
    restartBackend();
  }
}

void App::giveUp() {
  Log(LogLevel::Error, kComponent,
      "Backend crashed " + std::to_string(crashCount_) + " times in 30s \xE2\x80\x94 giving up, shutting down");
  closeReconnectingWindow();
  removeMarker(marker::kCrashRecovering);
  removeMarker(marker::kRestoreArmed);
  writeClearOnNextStartMarker();
  windows_.quitMessageLoop();
}

void App::closeMainWindowForRestart(bool logIt) {
  if (!mainWindow_) return;
  if (logIt) Log(LogLevel::Info, kComponent, "Closing main app browsers for restart");
  auto window = std::move(mainWindow_);
  mainWindow_.reset();
  window->closeAllBrowsers(true);
}

void App::restartBackend() {
  bool wasRestarting = restarting_;
  restarting_ = true;
  closeMainWindowForRestart(true);
  // A sign-in window talking to the old backend is replaced by a fresh one
  // once the new backend is ready, so exits never pile sign-in windows up.
  closeLoginWindow();
  showShutdownWindow();  // the placeholder while no other window may be open
  removeMarker(marker::kBackendReady);
  Log(LogLevel::Info, kComponent, "Respawning Node backend");
  startBackend();
  startExitWatcher();
  readyPolls_ = 0;
  // A waiter still running from an earlier restart continues, counting from 0.
  if (!wasRestarting) waitForBackendReady();
}

void App::waitForBackendReady() {
  if (shuttingDown_) {
    // The shutdown owns the windows now: a backend that becomes ready (or the
    // timeout) must not open a sign-in window or close the shutdown window.
    restarting_ = false;
    return;
  }
  if (markerExists(marker::kBackendReady)) {
    Log(LogLevel::Info, kComponent, "Backend ready \xE2\x80\x94 showing login window");
  } else if (++readyPolls_ > kMaxReadyPolls) {
    Log(LogLevel::Error, kComponent, "Timeout waiting for backend ready \xE2\x80\x94 showing login anyway");
  } else {
    postTask(&App::waitForBackendReady, kPollInterval);
    return;
  }
  restarting_ = false;
  closeShutdownWindow();
  showLoginWindow();
}

void App::beginCrashRecovery() {
  Log(LogLevel::Info, kComponent, "Eligible crash-recovery \xE2\x80\x94 keeping main window, showing Reconnecting");
  bool wasRecovering = crashRecovering_;
  crashRecovering_ = true;
  if (!writeMarker(marker::kCrashRecovering, "1")) {
    Log(LogLevel::Error, kComponent, "Failed to write session.crash-recovering marker");
  }
  showReconnectingWindow();
  removeMarker(marker::kRestored);
  removeMarker(marker::kNone);
  Log(LogLevel::Info, kComponent, "Respawning Node backend for crash recovery");
  startBackend();
  startExitWatcher();
  restorePolls_ = 0;
  if (!wasRecovering) runRestoreWaiter();
}

void App::runRestoreWaiter() {
  if (shuttingDown_) {
    crashRecovering_ = false;
    clearSessionMarkers();
    closeReconnectingWindow();
    return;
  }
  if (markerExists(marker::kRestored)) {
    Log(LogLevel::Info, kComponent, "session.restored \xE2\x80\x94 closing Reconnecting, keeping session");
    endCrashRecovery(true);
  } else if (markerExists(marker::kNone)) {
    Log(LogLevel::Warn, kComponent, "session.none \xE2\x80\x94 falling back to login");
    endCrashRecovery(false);
  } else if (++restorePolls_ > kMaxRestorePolls) {
    Log(LogLevel::Warn, kComponent, "Restore waiter timed out \xE2\x80\x94 falling back to login");
    endCrashRecovery(false);
  } else {
    postTask(&App::runRestoreWaiter, kPollInterval);
  }
}

void App::endCrashRecovery(bool keep) {
  crashRecovering_ = false;
  clearSessionMarkers();
  closeReconnectingWindow();
  if (keep) return;  // the main window stays, served by the new backend
  bool wasRestarting = restarting_;
  restarting_ = true;
  closeMainWindowForRestart(false);
  closeLoginWindow();  // one opened meanwhile (a sign-out during the recovery) is replaced too
  showShutdownWindow();
  readyPolls_ = 0;
  // backend.ready is not removed here: one already present ends the wait at once.
  if (!wasRestarting) waitForBackendReady();
}

}  // namespace host
