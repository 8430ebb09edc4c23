// The main application window (the page of the post-login address) and the
// pop-up windows it may open. GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "page_connection.h"
#include "window_port.h"

namespace host::gtk {

class GtkMainWindow final : public MainWindow, public std::enable_shared_from_this<GtkMainWindow> {
 public:
  // The page loads once the pages of the application's origin are set up
  // for `pages`; `onClosed` runs once the window has gone, whoever closed it.
  static std::shared_ptr<GtkMainWindow> open(const std::string& url, const std::string& configPath, bool debugEnabled,
                                             const PageConnection& pages, std::function<void(GtkMainWindow*)> onClosed);
  ~GtkMainWindow() override;

  void closeAllBrowsers(bool force) override;
  void scheduleFocus() override;
  void minimize() override;
  void setAlwaysOnTop(bool on) override;
  bool hasNativeWindow() override;
  WindowState windowState() override;

  const std::string& allowedOrigin() const { return allowedOrigin_; }

 private:
  GtkMainWindow(std::string allowedOrigin, std::string configPath, bool debugEnabled)
      : allowedOrigin_(std::move(allowedOrigin)), configPath_(std::move(configPath)), debugEnabled_(debugEnabled) {}
  // Loads the post-login address, asking for a fresh answer.
  void load(const std::string& url);
  void applyInitialMode();
  void applyMinimalGeometry(int attempt);
  void focusNow();
  // Runs `work` after `ms` unless the window has gone by then.
  void after(unsigned ms, std::function<void(GtkMainWindow&)> work);

  static gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static gboolean key_press_cb(GtkWidget*, GdkEventKey*, gpointer);
  static gboolean inspector_open_window_cb(WebKitWebInspector*, gpointer);
  static gboolean inspector_attach_cb(WebKitWebInspector*, gpointer);
  static void view_close_cb(WebKitWebView*, gpointer);
  static gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer);
  static void destroy_cb(GtkWidget*, gpointer);
  static void map_cb(GtkWidget*, gpointer);

  const std::string allowedOrigin_;
  const std::string configPath_;
  const bool debugEnabled_;
  GtkWindow* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  bool closing_ = false;
  bool modeApplied_ = false;
  bool inspectorHooked_ = false;
  guint64 browserId_ = 0;  // the engine's identifier of the page
  PageConnection pages_;   // the pop-ups' pages get their shim the same way
  struct Popup {
    GtkWindow* window;
    std::function<bool()> open;
  };
  std::vector<Popup> popups_;  // the session's pop-ups: they close with this window
  std::function<void(GtkMainWindow*)> onClosed_;
  std::shared_ptr<GtkMainWindow> self_;  // keeps the window's object alive while the window exists
};

}  // namespace host::gtk
