// The App's construction, task posting, the small windows and the marker-file helpers.
#include "app.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "host_config.h"
#include "host_log.h"
#include "navigation_policy.h"

namespace host {
namespace {
const char* const kComponent = "AppBrowser";
}

App::App(Scheduler& scheduler, const Clock& clock, WindowPort& windows, FileLocations locations,
         std::vector<std::string> backendEnvironment)
    : scheduler_(scheduler),
      clock_(clock),
      windows_(windows),
      locations_(std::move(locations)),
      backendEnvironment_(std::move(backendEnvironment)) {}

App::~App() {
  alive_.reset();
  for (auto& w : watchers_) {
    if (w.child) w.child->cancelWaits();
  }
  for (auto& w : watchers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void App::postTask(void (App::*work)(), std::chrono::milliseconds delay) {
  std::weak_ptr<int> alive = alive_;
  scheduler_.postDelayed(
      [this, alive, work] {
        if (alive.lock()) (this->*work)();
      },
      delay);
}

pid_t App::backendPid() const {
  common::LockGuard<common::Mutex> lock(mutex_);
  return backend_ ? backend_->pid() : 0;
}

void App::onContextInitialized() {
  started_ = true;
  Log(LogLevel::Info, kComponent, "Context initialized, spawning Node backend");
  // A stop request left from an earlier run is not meant for the backend
  // started now. Within a run the request is written only once the shutdown
  // has begun, after which no backend starts: every request a backend sees
  // was written after its start, judged without comparing file times.
  removeMarker(marker::kShutdownRequested);
  startBackend();
  startExitWatcher();
  startFocusListener();
  startWindowCommandListener();
  // The first sign-in window opens at once, without waiting for backend.ready.
  showLoginWindow();
}

void App::setMainWindow(std::shared_ptr<MainWindow> window) { mainWindow_ = std::move(window); }

void App::handOver(WindowId login, std::shared_ptr<MainWindow> window) {
  if (login == loginWindow_) loginWindow_ = 0;
  handedOver_ = login;
  setMainWindow(std::move(window));
}

void App::onMainWindowClosed(const MainWindow* window) {
  if (window == nullptr || window != mainWindow_.get()) return;  // closed by the App, or replaced
  mainWindow_.reset();
  if (shuttingDown_ || restarting_) return;
  Log(LogLevel::Info, "BrowserHandler", "All browsers closed \xE2\x80\x94 initiating shutdown");
  initiateAppShutdown();
}

void App::onLoginWindowClosed(WindowId id) {
  if (id != 0 && id == handedOver_) {
    Log(LogLevel::Info, "LoginHandler", "Login window closed (transitioning to app)");
    return;
  }
  if (id == 0 || id != loginWindow_) return;  // closed by the App, or a leftover
  loginWindow_ = 0;
  Log(LogLevel::Info, "LoginHandler", "Login window closed by user \xE2\x80\x94 quitting");
  initiateAppShutdown();
}

// ---- small windows ----

void App::showLoginWindow() {
  std::string path = locations_.configPath();
  int port = readIntKey(path, "port", kDefaultBridgePort);
  bool debug = readBoolKey(path, "debugEnabled", false);
  std::ostringstream line;
  line << "WS port: " << port << ", debugEnabled: " << (debug ? "true" : "false") << ", config: " << path;
  Log(LogLevel::Info, kComponent, line.str());
  std::string url = fileUri(locations_.findLoginPage());
  Log(LogLevel::Info, kComponent, "Loading login page: " + url);
  // Only one sign-in window is ever open: a fresh one replaces the old.
  if (WindowId old = loginWindow_; old != 0 && windows_.isWindowOpen(old)) {
    loginWindow_ = 0;
    Log(LogLevel::Info, kComponent, "Replacing the open sign-in window");
    windows_.closeWindow(old);
  }
  loginWindow_ = windows_.openLoginWindow(url, port, debug);
}

void App::closeLoginWindow() {
  // Only the sign-in window this App opened last is tracked; one that
  // already opened the main window has closed itself.
  // Forgotten before the close is asked for: a close that completes at once
  // reports back while closeWindow runs, and must not count as the user's.
  WindowId id = loginWindow_;
  loginWindow_ = 0;
  if (id != 0 && windows_.isWindowOpen(id)) {
    Log(LogLevel::Info, kComponent, "Closing sign-in window for restart");
    windows_.closeWindow(id);
  }
}

void App::showReconnectingWindow() {
  if (reconnectingWindow_ != 0 && windows_.isWindowOpen(reconnectingWindow_)) return;
  std::string url = fileUri(locations_.findReconnectingPage());
  Log(LogLevel::Info, kComponent, "Showing Reconnecting window: " + url);
  reconnectingWindow_ = windows_.openReconnectingWindow(url);
}

void App::closeReconnectingWindow() {
  if (reconnectingWindow_ == 0) return;
  windows_.closeWindow(reconnectingWindow_);
  reconnectingWindow_ = 0;
}

void App::showShutdownWindow() {
  if (shutdownWindow_ != 0 && windows_.isWindowOpen(shutdownWindow_)) return;
  std::string url = fileUri(locations_.findShutdownPage());
  Log(LogLevel::Info, kComponent, "Showing shutdown window: " + url);
  shutdownWindow_ = windows_.openShutdownWindow(url);
}

void App::closeShutdownWindow() {
  if (shutdownWindow_ == 0) return;
  windows_.closeWindow(shutdownWindow_);
  shutdownWindow_ = 0;
}

// ---- marker files ----

bool App::markerExists(const char* name) const { return isReadableFile(markerPath(name)); }

void App::removeMarker(const char* name) const { ::unlink(markerPath(name).c_str()); }

bool App::writeMarker(const char* name, const std::string& content) {
  std::string path = markerPath(name);
  int fd = openFileForWriting(path, false);
  if (fd < 0) {
    // The window state is rewritten five times a second: one line is enough.
    if (errno == ELOOP && refusedLinks_.insert(name).second) {
      Log(LogLevel::Error, kComponent, "Refusing to write through a symbolic link: " + path);
    }
    return false;
  }
  refusedLinks_.erase(name);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == content.size();
}

void App::clearSessionMarkers() {
  removeMarker(marker::kCrashRecovering);
  removeMarker(marker::kRestored);
  removeMarker(marker::kNone);
}

void App::writeClearOnNextStartMarker() {
  if (!writeMarker(marker::kClearOnNextStart, "1")) {
    Log(LogLevel::Error, kComponent, "Failed to write session.clear-on-next-start marker");
  }
}

}  // namespace host
