// The main window: modes and geometry, close rules, navigation and pop-up
// policies, load failures, before-unload prompts and the inspector key.
#include "main_window.h"

#include "cors_headers.h"
#include "error_page.h"
#include "host_config.h"
#include "host_log.h"
#include "navigation_policy.h"
#include "popup_window.h"
#include "window_support.h"

namespace host::gtk {
namespace {

const char* const kComponent = "BrowserHandler";
const char* const kModeComponent = "SessionWindow";
const char* const kTitle = "Valto Vennari Application - Version 1.0.6.22";

}  // namespace

// Builds the window in one pass without loading the address itself: that happens in the last
// callback given to setUpPages, which runs from the main loop after this has returned. By then the
// handlers are connected and the cross-origin allow list is set, so the first navigation already
// goes through decide_policy_cb.
std::shared_ptr<GtkMainWindow> GtkMainWindow::open(const std::string& url, const std::string& configPath,
                                                   bool debugEnabled, const PageConnection& pages,
                                                   std::function<void(GtkMainWindow*)> onClosed) {
  std::shared_ptr<GtkMainWindow> w(new GtkMainWindow(originOf(url), configPath, debugEnabled));
  w->onClosed_ = std::move(onClosed);
  SessionWindowConfig config = readSessionConfig(configPath);
  // No frame has been drawn yet, so the extents passed are empty; applyInitialMode works the
  // position out again with those of the real window.
  Rect g = computeWindowGeometry(config, primaryScreen(), primaryWorkArea(), FrameExtents{});
  w->window_ = newWebWindow(kTitle, g.width, g.height, &w->view_);
  gtk_window_move(w->window_, g.x, g.y);
  applyViewSettings(w->view_, debugEnabled);
  w->browserId_ = webkit_web_view_get_page_id(w->view_);
  // From here the object holds itself, until destroy_cb moves this reference out. The raw pointer
  // given to the handlers below relies on it: the caller may drop the returned pointer while the
  // window is still open.
  w->self_ = w;
  GtkMainWindow* raw = w.get();
  g_signal_connect(w->view_, "decide-policy", G_CALLBACK(decide_policy_cb), raw);
  g_signal_connect(w->view_, "create", G_CALLBACK(create_cb), raw);
  g_signal_connect(w->view_, "load-failed", G_CALLBACK(load_failed_cb), raw);
  g_signal_connect(w->view_, "load-changed", G_CALLBACK(load_changed_cb), raw);
  g_signal_connect(w->view_, "script-dialog", G_CALLBACK(script_dialog_cb), raw);
  g_signal_connect(w->view_, "close", G_CALLBACK(view_close_cb), raw);
  g_signal_connect(w->window_, "key-press-event", G_CALLBACK(key_press_cb), raw);
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(delete_cb), raw);
  g_signal_connect(w->window_, "destroy", G_CALLBACK(destroy_cb), raw);
  g_signal_connect(w->window_, "map", G_CALLBACK(map_cb), raw);
  // Has to come after the connections: map_cb applies the initial mode on the first map, and would
  // miss it otherwise.
  gtk_widget_show_all(GTK_WIDGET(w->window_));
  Log(LogLevel::Info, kComponent, "Main browser created (id=" + std::to_string(w->browserId_) + ")");
  // The application's pages may read the answers of its own origin and of
  // the backend's host across origins, whatever headers those carry; other
  // sites' answers only as their own headers allow.
  std::vector<std::string> allowList = corsAllowList(w->allowedOrigin_);
  // The pointers borrow the text of allowList, which must therefore stay unchanged until the call
  // below; the null at the end tells WebKit where the array stops.
  std::vector<const gchar*> patterns;
  for (const auto& p : allowList) patterns.push_back(p.c_str());
  patterns.push_back(nullptr);
  webkit_web_view_set_cors_allowlist(w->view_, patterns.data());
  w->pages_ = pages;
  // Weak, so that a port check still waiting in the main loop does not keep the object alive. Once
  // the window has gone, the first callback answers no and the second is not reached.
  std::weak_ptr<GtkMainWindow> weak = w;
  setUpPages(
      w->view_, pages, {w->allowedOrigin_}, kComponent,
      [weak] {
        auto m = weak.lock();
        return m && m->window_;
      },
      [weak, url] {
        if (auto m = weak.lock()) m->load(url);
      });
  return w;
}

// Uses view_ without testing it: the caller is the callback in open, which runs right after the
// port check has found the window still there.
void GtkMainWindow::load(const std::string& url) {
  // The first request asks for a fresh answer itself; the web process's
  // extension adds the same to every later one of this window.
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  // For an address that isWebRequestUrl turns down, headers stays null and the request goes out as
  // it was made.
  if (SoupMessageHeaders* headers = isWebRequestUrl(url) ? webkit_uri_request_get_http_headers(request) : nullptr) {
    for (const auto& [name, value] : withNoCacheHeaders({})) soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_web_view_load_request(view_, request);
  g_object_unref(request);
  webkit_web_view_send_message_to_page(view_, webkit_user_message_new("valto-main-window", nullptr), nullptr, nullptr,
                                       nullptr);
}

GtkMainWindow::~GtkMainWindow() = default;

// A pending timer holds only a weak reference. Two tests are needed when it fires: lock() fails if
// the object has gone, and window_ is null if the window was destroyed while somebody still holds
// the object. The timer runs once, and its destroy notify frees Pending whether or not the work
// ran, so the callback must not delete it. The object must already be owned by a shared_ptr, as
// weak_from_this gives an empty reference otherwise.
void GtkMainWindow::after(unsigned ms, std::function<void(GtkMainWindow&)> work) {
  struct Pending {
    std::weak_ptr<GtkMainWindow> window;
    std::function<void(GtkMainWindow&)> work;
  };
  auto* pending = new Pending{weak_from_this(), std::move(work)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        if (auto w = p->window.lock()) {
          if (w->window_) p->work(*w);
        }
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
}

// ---- MainWindow ----

void GtkMainWindow::closeAllBrowsers(bool force) {
  if (!window_) return;
  // Set before either way of closing, so that a geometry series still waiting in
  // applyMinimalGeometry stops at its next step.
  closing_ = true;
  if (force) {
    // destroy_cb runs inside this call and gives up self_. Touch no member after it, unless the
    // caller is known to hold a reference of its own.
    gtk_widget_destroy(GTK_WIDGET(window_));
  } else {
    // Lets the page's before-unload handling run first. script_dialog_cb confirms such a prompt at
    // once, and the view's close signal then leads to view_close_cb, which destroys the window.
    webkit_web_view_try_close(view_);
  }
}

void GtkMainWindow::scheduleFocus() {
  focusNow();
  // The three timers start together, so the retries come 150, 400 and 800 ms after this call, not
  // after one another.
  for (unsigned ms : {150u, 400u, 800u}) after(ms, [](GtkMainWindow& w) { w.focusNow(); });
}

void GtkMainWindow::focusNow() {
  if (!window_) {
    Log(LogLevel::Info, kComponent, "FocusMainWindow: no main browsers open");
    return;
  }
  Log(LogLevel::Info, kComponent, "Focusing main application window");
  gtk_window_deiconify(window_);
  // Asks for attention in the task bar until the window is active.
  if (!gtk_window_is_active(window_)) gtk_window_set_urgency_hint(window_, TRUE);
  // The current-time constant names no user action, so a window manager that guards against focus
  // stealing may refuse the request; the urgency hint then still marks the window.
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  // The GdkWindow exists only once the widget is realised, hence the test.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void GtkMainWindow::minimize() {
  if (!window_) return;
  gtk_window_iconify(window_);
  Log(LogLevel::Info, kModeComponent, "MINIMIZE");
}

void GtkMainWindow::setAlwaysOnTop(bool on) {
  if (!window_) return;
  gtk_window_set_keep_above(window_, on);
  // Maps the window again if it was hidden and changes nothing if it is visible. Switching the
  // mode off leaves a hidden window hidden.
  if (on) gtk_widget_show(GTK_WIDGET(window_));
  Log(LogLevel::Info, kModeComponent, std::string("Always-on-top=") + (on ? "true" : "false"));
}

// A set window_ is not enough: GTK creates the GdkWindow when the widget is realised, which is
// later than its construction.
bool GtkMainWindow::hasNativeWindow() {
  return window_ != nullptr && gtk_widget_get_window(GTK_WIDGET(window_)) != nullptr;
}

WindowState GtkMainWindow::windowState() {
  WindowState s;
  GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  // Before the window is realised, and after it is destroyed, the caller gets a default
  // WindowState.
  if (!gdk) return s;
  GdkRectangle frame{};
  // The frame extents take in the window manager's decorations, so the size reported can be larger
  // than the one asked for with gtk_window_resize.
  gdk_window_get_frame_extents(gdk, &frame);
  s.width = frame.width;
  s.height = frame.height;
  s.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return s;
}

// ---- modes ----

void GtkMainWindow::applyInitialMode() {
  // The configuration is read again at each call instead of being kept from open, so a later call
  // follows a mode that has changed since.
  SessionWindowConfig config = readSessionConfig(configPath_);
  if (config.interfaceMode == "minimal") {
    // Comes before the resize and move, because a maximised window keeps the size and place the
    // window manager gave it.
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    Rect g = computeWindowGeometry(config, primaryScreen(), primaryWorkArea(), frameExtentsOf(window_));
    gtk_window_resize(window_, config.minimalWidth, config.minimalHeight);
    gtk_window_move(window_, g.x, g.y);
    Log(LogLevel::Info, kModeComponent,
        "Initial minimal wxh=" + std::to_string(g.width) + "x" + std::to_string(g.height));
  } else {
    gtk_window_maximize(window_);
    Log(LogLevel::Info, kModeComponent, "Initial full (maximized)");
  }
  // Only set here, never cleared: a later command clears it.
  if (config.alwaysOnTop) gtk_window_set_keep_above(window_, TRUE);
}

// Applies the minimal geometry now and repeats it, since a window manager may place or size the
// window itself after it is mapped. From attempt 0 the waits are 300, 800, 1500 and 1500 ms, so it
// is applied five times, at about 0, 300, 1100, 2600 and 4100 ms.
void GtkMainWindow::applyMinimalGeometry(int attempt) {
  if (closing_ || !window_) return;
  // Asked at each step, so a series under way ends as soon as the configuration names another
  // mode.
  if (readSessionConfig(configPath_).interfaceMode != "minimal") return;
  applyInitialMode();
  static const unsigned kDelays[] = {300, 800, 1500, 1500};
  // Attempt 4 has applied the geometry and must stop here: kDelays has entries 0 to 3 only. A
  // longer series needs both the table and this limit changed.
  if (attempt >= 4) return;
  after(kDelays[attempt], [attempt](GtkMainWindow& w) { w.applyMinimalGeometry(attempt + 1); });
}

// ---- GTK and WebKit handlers ----

void GtkMainWindow::map_cb(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkMainWindow*>(data);
  // The map signal comes again when a hidden window is shown, and the mode must not be forced on
  // the user a second time.
  if (w->modeApplied_) return;
  w->modeApplied_ = true;
  w->applyInitialMode();
  if (readSessionConfig(w->configPath_).interfaceMode == "minimal") {
    // A wait of 0 ms still goes through the main loop, so the series begins after the handling of
    // this map signal has ended.
    w->after(0, [](GtkMainWindow& m) { m.applyMinimalGeometry(0); });
  }
}

// FALSE leaves the decision to WebKit's own handler. TRUE claims it, so the decision must be
// settled before returning, as the ignore call does.
gboolean GtkMainWindow::decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  auto* w = static_cast<GtkMainWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // new windows: create_cb
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Log(LogLevel::Info, kComponent, "OnBeforeBrowse: " + urlForLog(url));
  if (mainWindowAllowsNavigation(url, w->allowedOrigin_)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returns null on every path, so WebKit makes no window and the opening script gets no handle to
// one. What opens, if anything, is started here: an independent pop-up or the default browser.
GtkWidget* GtkMainWindow::create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<GtkMainWindow*>(data);
  std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Log(LogLevel::Info, kComponent, "Popup requested: " + urlForLog(url));
  switch (decideMainWindowPopup(url, w->allowedOrigin_)) {
    case PopupAction::OpenWindow:
      Log(LogLevel::Info, kComponent, "Allowing popup with PopupHandler: " + urlForLog(url));
      // A web view of its own, not one related to this window's.
      if (GtkWindow* popup = PopupWindow::open(url, w->allowedOrigin_, w->pages_)) {
        // Entries of closed pop-ups are dropped whenever one is added, which keeps the list from
        // growing through a long session. Popup::window may only be used after open() has said
        // yes, as the pointer is not cleared when the window goes.
        std::erase_if(w->popups_, [](const Popup& p) { return !p.open(); });
        w->popups_.push_back(Popup{popup, untilDestroyed(GTK_WIDGET(popup))});
      }
      return nullptr;
    case PopupAction::OpenInBrowser:
      openInDefaultBrowser(w->window_, url, kComponent);
      return nullptr;
    case PopupAction::Block:
      Log(LogLevel::Warn, kComponent, "Blocked popup: " + urlForLog(url));
      return nullptr;
  }
  return nullptr;
}

gboolean GtkMainWindow::load_failed_cb(WebKitWebView* view, WebKitLoadEvent, gchar* failingUri, GError* error,
                                       gpointer) {
  std::string url = failingUri ? failingUri : "";
  Log(LogLevel::Error, kComponent,
      std::string("Load error: ") + error->message + " (code=" + std::to_string(error->code) +
          ") URL=" + urlForLog(url));
  // A cancelled load, such as one replaced by another navigation, is logged above but gets no
  // error page: that page would take the place of whatever is loading next.
  if (isCancelledLoad(error)) return FALSE;
  // The page's own address stays the base, so Retry loads it again.
  webkit_web_view_load_alternate_html(view, connectionErrorPage(error->message, url).c_str(), failingUri, nullptr);
  return TRUE;
}

void GtkMainWindow::load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkMainWindow*>(data);
  // WebKit also reports a load as finished after it has failed, so the geometry is reapplied then
  // too.
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (readSessionConfig(w->configPath_).interfaceMode != "minimal") return;
  Log(LogLevel::Info, kComponent, "Main frame loaded \xE2\x80\x94 reapplying minimal window geometry");
  // Starts a series of its own, which may overlap the one from map_cb or from an earlier load;
  // their attempts are counted separately.
  w->applyMinimalGeometry(0);
}

gboolean GtkMainWindow::script_dialog_cb(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  // A page that asks before it is left is left at once, without a dialog.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }
  auto* w = static_cast<GtkMainWindow*>(data);
  // The address is null until something has been loaded; the dialog then gets the origin worked
  // out from an empty string.
  const char* uri = webkit_web_view_get_uri(view);
  showScriptDialog(w->window_, dialog, originOf(uri ? uri : ""));
  return TRUE;
}

gboolean GtkMainWindow::key_press_cb(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<GtkMainWindow*>(data);
  // Only a press: the release and the other keys reach the page.
  if (!w->debugEnabled_ || event->type != GDK_KEY_PRESS || event->keyval != GDK_KEY_F12) return FALSE;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view_);
  // The view keeps the same inspector throughout, so its signals are connected on the first F12
  // only. Connecting at each press would run the handlers several times for one request.
  if (!w->inspectorHooked_) {
    w->inspectorHooked_ = true;
    g_signal_connect(inspector, "open-window", G_CALLBACK(inspector_open_window_cb), nullptr);
    g_signal_connect(inspector, "attach", G_CALLBACK(inspector_attach_cb), nullptr);
  }
  webkit_web_inspector_show(inspector);
  return TRUE;
}

// The developer tools open in a top-level window of their own.
gboolean GtkMainWindow::inspector_open_window_cb(WebKitWebInspector* inspector, gpointer) {
  WebKitWebViewBase* tools = webkit_web_inspector_get_web_view(inspector);
  if (!tools) return FALSE;
  GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(tools));
  // Tools that already sit directly in a window are only brought forward, so a repeated request
  // makes no second window.
  if (parent && GTK_IS_WINDOW(parent)) {
    gtk_window_present(GTK_WINDOW(parent));
    return TRUE;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "DevTools");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
  // A GTK widget can have one parent only, so it has to leave its present container before it is
  // added to the new window.
  if (parent) gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(tools));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(tools));
  gtk_widget_show_all(window);
  return TRUE;
}

// The engine offers to dock the tools into the page's window: they get their own window instead.
gboolean GtkMainWindow::inspector_attach_cb(WebKitWebInspector* inspector, gpointer data) {
  // The result is passed on because TRUE is what keeps WebKit from docking the tools; it is FALSE
  // only when there is no tools view to show.
  return inspector_open_window_cb(inspector, data);
}

// The page closed its own window (window.close()): as if the user had.
void GtkMainWindow::view_close_cb(WebKitWebView*, gpointer data) {
  auto* w = static_cast<GtkMainWindow*>(data);
  // Destroying directly emits no delete-event, so delete_cb is not run on this path; destroy_cb
  // sets closing_ itself.
  if (w->window_) gtk_widget_destroy(GTK_WIDGET(w->window_));
}

gboolean GtkMainWindow::delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkMainWindow*>(data)->closing_ = true;
  // FALSE lets GTK go on to its default, which destroys the window and so leads to destroy_cb.
  return FALSE;
}

void GtkMainWindow::destroy_cb(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkMainWindow*>(data);
  Log(LogLevel::Info, kComponent, "Browser closing (id=" + std::to_string(w->browserId_) + ")");
  // Cleared before the pop-ups and onClosed_ get their turn: the other methods, the delayed work
  // and the port check all test window_ to learn that the window has gone.
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->closing_ = true;
  // The session's pop-ups go with it: none is left to talk to the next
  // session's backend.
  auto popups = std::move(w->popups_);
  // Runs over a local list, so nothing that happens while a pop-up is destroyed can change it.
  // Those the user has closed already are skipped.
  for (const auto& p : popups) {
    if (p.open()) gtk_widget_destroy(GTK_WIDGET(p.window));
  }
  auto self = std::move(w->self_);  // this object may go with the last reference below
  // Comes last, since the callback may drop the owner's reference; the local `self` keeps `w`
  // valid until this function returns.
  if (w->onClosed_) w->onClosed_(w);
}

}  // namespace host::gtk
