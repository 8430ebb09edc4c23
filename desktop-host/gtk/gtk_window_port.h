// The window layer on GTK and WebKitGTK: the sign-in, Reconnecting and
// shutdown windows, and the hand-over from sign-in to the main window.
// GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "main_window.h"
#include "window_port.h"

namespace host::gtk {

class GtkWindowPort final : public WindowPort {
 public:
  explicit GtkWindowPort(std::string configPath) : configPath_(std::move(configPath)) {}
  ~GtkWindowPort() override;
  // The App the windows report to; set once, before the first window opens.
  void setApp(App* app) { app_ = app; }

  WindowId openLoginWindow(const std::string& url, int port, bool debugEnabled) override;
  WindowId openReconnectingWindow(const std::string& url) override;
  WindowId openShutdownWindow(const std::string& url) override;
  bool isWindowOpen(WindowId id) override;
  void closeWindow(WindowId id) override;
  void quitMessageLoop() override;

 private:
  enum class Kind { Login, Reconnecting, Shutdown };
  struct Window {
    GtkWindowPort* port;
    WindowId id;
    Kind kind;
    GtkWindow* window = nullptr;  // null once destroyed
    WebKitWebView* view = nullptr;
    bool debugEnabled = false;
    bool handingOver = false;
  };
  WindowId openSmallWindow(Kind kind, const std::string& url);
  void handOver(Window* login, const std::string& url);

  static gboolean login_policy_cb(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* login_create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean login_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean keep_open_cb(GtkWidget*, GdkEvent*, gpointer);
  static void destroy_cb(GtkWidget*, gpointer);

  const std::string configPath_;
  App* app_ = nullptr;
  WindowId nextId_ = 0;
  std::map<WindowId, std::unique_ptr<Window>> windows_;  // open windows
  std::vector<std::shared_ptr<GtkMainWindow>> mainWindows_;
};

}  // namespace host::gtk
