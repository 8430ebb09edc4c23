// The host's application object: it starts and supervises the Node.js
// backend (restart after sign-out, crash recovery, giving up after repeated
// crashes), exchanges marker files with it, decides which of the small
// windows is open, and runs the orderly shutdown.
//
// Threads: every operation runs on the UI thread, as a call from the window
// layer or as a task of the Scheduler, except the exit watchers: one thread
// per backend process, which waits for the process, clears the process handle
// and posts onBackendExited. The process handle is the one field they share,
// under mutex_.
//
// Lifetime: the Scheduler, the Clock and the WindowPort must outlive the App.
// The destructor stops and joins the exit watchers; tasks still queued for a
// destroyed App do nothing when they run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "clock.h"
#include "common/thread_annotations.h"
#include "file_locations.h"
#include "scheduler.h"
#include "window_port.h"

namespace host {

// Exit code with which the backend asks for a restart after sign-out.
constexpr int kRestartExitCode = 42;
// Marker polls run every 200 ms; the backend.ready wait ends after 76 failed
// polls (15 s), the restore wait after 151 (30 s).
constexpr std::chrono::milliseconds kPollInterval{200};
constexpr int kMaxReadyPolls = 75;
constexpr int kMaxRestorePolls = 150;
// A counted crash less than this after the previous one, from the third on, gives up.
constexpr int64_t kCrashWindowSeconds = 30;
constexpr int kGiveUpCrashCount = 3;
// The backend has this long after the stop request before it is killed.
constexpr std::chrono::milliseconds kForceKillDelay{10000};
// Longest wait for the killed backend at program exit.
constexpr std::chrono::milliseconds kHardKillWait{5000};

class App {
 public:
  // `backendEnvironment`: "NAME=value" entries that each backend gets in
  // its environment beside the host's (see ChildProcess::spawn).
  App(Scheduler& scheduler, const Clock& clock, WindowPort& windows, FileLocations locations,
      std::vector<std::string> backendEnvironment = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start sequence, once the window layer is ready: starts the backend
  // and its watcher, the focus and window-command listeners, and opens the
  // sign-in window.
  void onContextInitialized();

  // Makes `window` the main application window, replacing (not closing) an
  // earlier one. Called by the sign-in window when it opens the main window.
  void setMainWindow(std::shared_ptr<MainWindow> window);
  bool hasMainWindow() const { return mainWindow_ != nullptr; }
  // The sign-in window `login` has opened `window` for the post-login address
  // and closes itself: its close is a hand-over, not a request to quit.
  void handOver(WindowId login, std::shared_ptr<MainWindow> window);

  // The window layer reports closes once they have completed, which may be
  // long after the close was asked for. Only the window the App currently
  // relies on, closed by the user, starts the orderly shutdown: a window the
  // App closed itself (restart, fall-back to sign-in, shutdown), a sign-in
  // window that handed over, or one already replaced starts nothing.
  // The last browser of the main window `window` has closed.
  void onMainWindowClosed(const MainWindow* window);
  // A sign-in window opened through WindowPort::openLoginWindow has closed.
  void onLoginWindowClosed(WindowId id);

  // Starts the orderly shutdown; only the first call has an effect. Called
  // when the last main-window browser closes while neither shutting down nor
  // restarting, or when the sign-in window closes before a main window opened.
  void initiateAppShutdown();
  // A termination signal (SIGTERM, SIGINT, SIGHUP) reached the program. The
  // first runs the orderly shutdown as closing the last window does (markers,
  // the backend's stop, bounded by the forced kill); a second ends the main
  // loop at once, as does the first before the start sequence has run.
  void onTerminationSignal();
  // Program exit, after the main loop: kills a backend that is still running
  // and waits for it up to kHardKillWait.
  void hardKillBackend() EXCLUDES(mutex_);

  bool shuttingDown() const { return shuttingDown_; }
  bool restarting() const { return restarting_; }
  bool crashRecovering() const { return crashRecovering_; }
  int crashCount() const { return crashCount_; }
  // Process id of the running backend, 0 when none. Any thread.
  pid_t backendPid() const EXCLUDES(mutex_);

 private:
  // Supervisor.
  void startBackend() EXCLUDES(mutex_);
  void startExitWatcher() EXCLUDES(mutex_);
  // Body of a watcher thread; `alive` is the App's task guard, taken on the UI thread.
  void watchBackendExit(std::shared_ptr<ChildProcess> child, std::weak_ptr<int> alive) EXCLUDES(mutex_);
  void onBackendExited(int exitCode);
  void giveUp();
  void restartBackend();
  void beginCrashRecovery();
  void runRestoreWaiter();
  void endCrashRecovery(bool keep);
  void waitForBackendReady();
  void closeMainWindowForRestart(bool logIt);

  // Marker files, listeners and small windows.
  void startFocusListener();
  void pollFocusSignal();
  void startWindowCommandListener();
  void pollWindowCommand();
  void writeWindowState();
  void clearSessionMarkers();
  void writeClearOnNextStartMarker();
  void showLoginWindow();
  void closeLoginWindow();
  void showReconnectingWindow();
  void closeReconnectingWindow();
  void showShutdownWindow();
  void closeShutdownWindow();
  std::string markerPath(const char* name) const { return locations_.markerPath(name); }
  bool markerExists(const char* name) const;
  void removeMarker(const char* name) const;
  // Creates or truncates the marker and writes `content`; false when it
  // cannot be written. A symbolic link in the marker's place is never written
  // through; the refusal is logged once until that marker is written again.
  bool writeMarker(const char* name, const std::string& content);

  // Orderly shutdown.
  void requestGracefulStop();
  void forceKillBackend() EXCLUDES(mutex_);
  void completeShutdown();

  // Runs `work` on the UI thread after `delay`, unless the App is gone by then. Any thread.
  void postTask(void (App::*work)(), std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  Scheduler& scheduler_;
  const Clock& clock_;
  WindowPort& windows_;
  const FileLocations locations_;
  const std::vector<std::string> backendEnvironment_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // tasks hold it weakly; UI thread only

  // UI thread only.
  std::string lastWindowCommand_;
  bool started_ = false;  // onContextInitialized has run
  int terminationSignals_ = 0;
  bool shuttingDown_ = false;
  bool restarting_ = false;
  int readyPolls_ = 0;
  int crashCount_ = 0;
  int64_t lastCrashTime_ = 0;
  bool crashRecovering_ = false;
  int restorePolls_ = 0;
  WindowId loginWindow_ = 0;   // the one sign-in window that may be open; 0 once it closes or hands over
  WindowId handedOver_ = 0;    // the sign-in window that opened the current main window
  WindowId shutdownWindow_ = 0;
  WindowId reconnectingWindow_ = 0;
  std::shared_ptr<MainWindow> mainWindow_;
  std::set<std::string> refusedLinks_;  // markers whose link was refused and logged

  struct Watcher {
    std::thread thread;
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Watcher> watchers_;  // UI thread only

  mutable common::Mutex mutex_;
  std::shared_ptr<ChildProcess> backend_ GUARDED_BY(mutex_);
};

}  // namespace host
