// What the host's logic needs from the window layer. The core declares these
// interfaces; the browser-engine layer implements them. Every operation is
// called on the UI thread.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Identifies a window opened through WindowPort; 0 is no window.
using WindowId = uint64_t;

// Size of the main window's outer rectangle (0 when it cannot be read) and
// whether it is minimised.
struct WindowState {
  int32_t width = 0;
  int32_t height = 0;
  bool minimized = false;
};

// The main application window, opened by the sign-in window's handler and
// handed to App::setMainWindow.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Closes every browser of the window; `force` skips before-unload prompts.
  // The close may complete later; the window layer then reports it through
  // App::onMainWindowClosed, which knows that the App asked for it.
  virtual void closeAllBrowsers(bool force) = 0;
  // Brings the window to the front now and again after 150, 400 and 800 ms.
  virtual void scheduleFocus() = 0;
  virtual void minimize() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  // False while the window has no native window (not yet created, or closed).
  virtual bool hasNativeWindow() = 0;
  virtual WindowState windowState() = 0;
};

class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Opens a new sign-in window showing `url`, whose bridge uses WebSocket
  // port `port`; `debugEnabled` allows the developer tools.
  virtual WindowId openLoginWindow(const std::string& url, int port, bool debugEnabled) = 0;
  // Open the small Reconnecting and shutdown windows showing `url`.
  virtual WindowId openReconnectingWindow(const std::string& url) = 0;
  virtual WindowId openShutdownWindow(const std::string& url) = 0;
  // True from the open call until the window has closed, by closeWindow or by the user.
  virtual bool isWindowOpen(WindowId id) = 0;
  // Force-closes the window (no before-unload prompt). The close may
  // complete later; a sign-in window's is reported through App::onLoginWindowClosed.
  virtual void closeWindow(WindowId id) = 0;
  // Ends the UI thread's main loop.
  virtual void quitMessageLoop() = 0;
};

}  // namespace host
