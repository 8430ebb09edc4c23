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
#include "page_connection.h"
#include "run_keys.h"
#include "window_port.h"

namespace host::gtk {

class GtkWindowPort final : public WindowPort {
 public:
  // `uiFolderUri`: the "file://" address of the local pages' folder, ending
  // in "/"; `keys`: this run's keys, which the backend also knows and takes
  // no connection without: the pages' key goes only into our own pages'
  // shim, the sign-in key only into the sign-in bridge. `listenersMarker`:
  // the path of the backend's listeners marker (see BackendPorts).
  GtkWindowPort(std::string configPath, std::string uiFolderUri, RunKeys keys, std::string listenersMarker);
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
    std::string page = std::string();  // sign-in: the local page's address
    int bridgePort = 0;     // sign-in: the backend's port
    unsigned loads = 0;     // sign-in: main-frame loads committed so far
  };
  WindowId openSmallWindow(Kind kind, const std::string& url);
  // Loads `url` into the window `id` once its pages are set up for the backend.
  void setUpAndLoad(WindowId id, const char* component, const std::string& url);
  void handOver(Window* login, const std::string& url);
  // Runs the sign-in bridge in the page of load number `load` once the
  // backend this program started is found to listen on the sign-in port.
  void startBridge(WindowId id, unsigned load);
  // The window `id` still shows the sign-in page of load number `load`.
  bool showsSignInPage(WindowId id, unsigned load);

  static gboolean login_policy_cb(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* login_create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void login_load_changed_cb(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean login_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean keep_open_cb(GtkWidget*, GdkEvent*, gpointer);
  static void destroy_cb(GtkWidget*, gpointer);

  const std::string configPath_;
  const std::string uiFolderUri_;
  const RunKeys keys_;
  App* app_ = nullptr;
  PageConnection pages_;  // the pages' connection to the backend this program started
  WindowId nextId_ = 0;
  std::map<WindowId, std::unique_ptr<Window>> windows_;  // open windows
  std::vector<std::shared_ptr<GtkMainWindow>> mainWindows_;
};

}  // namespace host::gtk
