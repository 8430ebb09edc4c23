/*
 * Opens the sign-in, Reconnecting and shutdown windows and carries a sign-in through to the main
 * window. Each window has a record in windows_ whose address its signal handlers receive, so
 * destroy_cb only clears the record's pointers and an idle source erases it later. A sign-in page
 * that finishes loading leads to startBridge, which runs the bridge script once the backend is
 * found to hold the port. A main-frame response that calls for a hand-over leads to handOver,
 * which opens the main window and queues the close of the sign-in window.
 */
#include "gtk_window_port.h"

#include <glib.h>

#include "host_log.h"
#include "listener_owner.h"
#include "page_scripts.h"
#include "navigation_policy.h"
#include "window_support.h"

namespace host::gtk {
namespace {

const char* const kLoginComponent = "LoginHandler";

// Takes an int because Kind is private to GtkWindowPort. The values 1 and 2 follow the order
// Login, Reconnecting, Shutdown in that enum, so reordering it would change the names logged here.
const char* componentOf(int kind) {
  return kind == 1 ? "ReconnectingHandler" : kind == 2 ? "ShutdownHandler" : kLoginComponent;
}

}  // namespace

GtkWindowPort::GtkWindowPort(std::string configPath, std::string uiFolderUri, RunKeys keys, std::string listenersMarker)
    : configPath_(std::move(configPath)), uiFolderUri_(std::move(uiFolderUri)), keys_(std::move(keys)) {
  // Read from the member, since the parameter has been moved from and may no longer hold the keys.
  pages_.key = keys_.pages;
  pages_.port = pagesPort();
  // Looked up at each call because setApp() comes after construction; the answer is 0 while no App
  // is set.
  pages_.backendPid = [this] { return app_ ? app_->backendPid() : 0; };
  pages_.ports = std::make_shared<BackendPorts>(std::move(listenersMarker));
}

GtkWindowPort::~GtkWindowPort() {
  for (auto& [id, w] : windows_) {
    // A widget that outlives this object would otherwise call destroy_cb on its "destroy" signal
    // with a record that is already freed.
    if (w->window) g_signal_handlers_disconnect_by_data(w->window, w.get());
  }
}

WindowId GtkWindowPort::openLoginWindow(const std::string& url, int port, bool debugEnabled) {
  // Counting up before use makes the first id 1, so 0 stays free to mean no window.
  auto w = std::make_unique<Window>(Window{this, ++nextId_, Kind::Login});
  w->debugEnabled = debugEnabled;
  w->window = newWebWindow("Valto Vennari \xE2\x80\x94 Sign In", 420, 560, &w->view);
  applyViewSettings(w->view, debugEnabled);
  w->page = url;
  w->bridgePort = port;
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(login_policy_cb), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(login_load_changed_cb), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(login_create_cb), w.get());
  g_signal_connect(w->view, "load-failed", G_CALLBACK(login_load_failed_cb), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(destroy_cb), w.get());
  gtk_window_maximize(w->window);
  gtk_widget_show_all(GTK_WIDGET(w->window));
  Log(LogLevel::Info, kLoginComponent, "Login browser created (id=" + std::to_string(w->id) + ")");
  WindowId id = w->id;
  // Moving the unique_ptr leaves the record at its address, so the pointers given to the signal
  // handlers above stay valid. The record must be in the map before setUpAndLoad, which looks it
  // up by id.
  windows_.emplace(id, std::move(w));
  setUpAndLoad(id, kLoginComponent, url);
  return id;
}

void GtkWindowPort::setUpAndLoad(WindowId id, const char* component, const std::string& url) {
  Window* w = windows_.at(id).get();
  WebKitWebView* view = w->view;
  // The load is handed over as a last step instead of being started here. The test by id goes with
  // it because the captured view pointer cannot tell whether the window has closed in the
  // meantime.
  setUpPages(view, pages_, {uiFolderUri_}, component, [this, id] { return isWindowOpen(id); },
             [view, url] { webkit_web_view_load_uri(view, url.c_str()); });
}

WindowId GtkWindowPort::openReconnectingWindow(const std::string& url) { return openSmallWindow(Kind::Reconnecting, url); }
WindowId GtkWindowPort::openShutdownWindow(const std::string& url) { return openSmallWindow(Kind::Shutdown, url); }

WindowId GtkWindowPort::openSmallWindow(Kind kind, const std::string& url) {
  auto w = std::make_unique<Window>(Window{this, ++nextId_, kind});
  w->window = newWebWindow("Valto Vennari", 320, 200, &w->view);
  applyViewSettings(w->view, false);
  // Their close button is disabled: they go when the program is done with them.
  gtk_window_set_deletable(w->window, FALSE);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(keep_open_cb), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(destroy_cb), w.get());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  Log(LogLevel::Info, componentOf(static_cast<int>(kind)),
      kind == Kind::Shutdown ? "Shutdown window created" : "Reconnecting window created");
  WindowId id = w->id;
  windows_.emplace(id, std::move(w));
  setUpAndLoad(id, componentOf(static_cast<int>(kind)), url);
  return id;
}

bool GtkWindowPort::isWindowOpen(WindowId id) {
  auto it = windows_.find(id);
  // destroy_cb clears the pointer before the record is erased, so a record alone does not mean an
  // open window.
  return it != windows_.end() && it->second->window != nullptr;
}

void GtkWindowPort::closeWindow(WindowId id) {
  auto it = windows_.find(id);
  if (it == windows_.end() || !it->second->window) return;
  // destroy_cb runs within this call and clears the window pointer, so a second closeWindow for
  // the same id returns at the test above.
  gtk_widget_destroy(GTK_WIDGET(it->second->window));
}

void GtkWindowPort::quitMessageLoop() { gtk_main_quit(); }

// Opens the main window, gives it to the App and then has the sign-in window closed. handingOver
// is set before anything opens, so a second redirect that arrives while the close is still queued
// opens no second main window.
void GtkWindowPort::handOver(Window* login, const std::string& url) {
  if (login->handingOver || !app_) return;
  login->handingOver = true;
  Log(LogLevel::Info, kLoginComponent, "Opening main app window: " + urlForLog(url));
  auto main = GtkMainWindow::open(url, configPath_, login->debugEnabled, pages_, [this](GtkMainWindow* closed) {
    if (app_) app_->onMainWindowClosed(closed);
    // Let go of it once its close has finished unwinding.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* port = static_cast<GtkWindowPort*>(data);
          // Drops each main window that has no native window left, not just the one reported, so
          // after two closes in a row the first idle call may leave the second nothing to do.
          std::erase_if(port->mainWindows_, [](const auto& m) { return !m->hasNativeWindow(); });
          return G_SOURCE_REMOVE;
        },
        this);
  });
  mainWindows_.push_back(main);
  // Done before the close is queued, so the App has its main window by the time that close reaches
  // it through onLoginWindowClosed.
  app_->handOver(login->id, main);
  Log(LogLevel::Info, kLoginComponent, "Main app browser created, closing login window");
  // Closed from the main loop, not from inside the view's own signal.
  WindowId id = login->id;
  struct Close {
    GtkWindowPort* port;
    // The id is carried instead of the record: if the user closes the window first, closeWindow
    // finds nothing open and returns.
    WindowId id;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Close*>(data);
        c->port->closeWindow(c->id);
        return G_SOURCE_REMOVE;
      },
      new Close{this, id}, [](gpointer data) { delete static_cast<Close*>(data); });
}

// Decides a navigation when it starts and again when its response arrives. TRUE tells WebKit that
// the decision was made here, so it follows a call to ignore; FALSE leaves the decision to
// WebKit's default handling.
gboolean GtkWindowPort::login_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    Log(LogLevel::Info, kLoginComponent, "OnBeforeBrowse: " + urlForLog(url));
    // The engine does not tell frames apart here: a web address is decided
    // once its response shows whether it is for the main frame.
    if (decideSignInNavigation(url, false) == SignInNavigation::Allow) return FALSE;
    // Asked again as if for the main frame: an address that would hand over goes on to its
    // response, where the frame is known and the choice is made.
    if (decideSignInNavigation(url, true) == SignInNavigation::HandOver) return FALSE;
    Log(LogLevel::Warn, kLoginComponent, "Blocked navigation to: " + urlForLog(url));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    std::string url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    bool mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response);
    switch (decideSignInNavigation(url, mainFrame)) {
      case SignInNavigation::Allow:
        return FALSE;
      case SignInNavigation::HandOver:
        Log(LogLevel::Info, kLoginComponent, "Post-login redirect to: " + urlForLog(url));
        // The load is dropped in this view because the main window opens the address itself.
        webkit_policy_decision_ignore(decision);
        w->port->handOver(w, url);
        return TRUE;
      case SignInNavigation::Block:
        Log(LogLevel::Warn, kLoginComponent, "Blocked navigation to: " + urlForLog(url));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkWindowPort::login_create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (decideSignInPopup(url) == PopupAction::OpenInBrowser) {
    openInDefaultBrowser(w->window, url, kLoginComponent);
  } else {
    Log(LogLevel::Warn, kLoginComponent, "Blocked popup: " + urlForLog(url));
  }
  return nullptr;  // the sign-in window stays the only one
}

void GtkWindowPort::login_load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Each committed load is a new document: a bridge waiting for an earlier
  // one is not put into it.
  if (event == WEBKIT_LOAD_COMMITTED) ++w->loads;
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Only the local sign-in page gets the bridge and with it the saved credentials.
  const char* uri = webkit_web_view_get_uri(view);
  // The addresses must match character for character; even an added query or fragment keeps the
  // bridge out.
  if (!uri || w->page != uri) {
    Log(LogLevel::Info, kLoginComponent,
        "Sign-in bridge not injected: " + urlForLog(uri ? uri : "") + " is not the sign-in page " + urlForLog(w->page));
    return;
  }
  w->port->startBridge(w->id, w->loads);
}

// Looks the window up anew because it may have closed during the wait. The load number catches
// what the address cannot: after a reload of the same page, a bridge waiting with load 1 finds
// loads at 2 and gets false here, and the end of the second load starts its own.
bool GtkWindowPort::showsSignInPage(WindowId id, unsigned load) {
  auto it = windows_.find(id);
  if (it == windows_.end() || !it->second->window || it->second->loads != load || !app_) return false;
  const char* uri = webkit_web_view_get_uri(it->second->view);
  return uri && it->second->page == uri;
}

void GtkWindowPort::startBridge(WindowId id, unsigned load) {
  int port = windows_.at(id)->bridgePort;
  // The backend may still be starting when the sign-in page has loaded. The
  // page shown when the answer comes must still be the one that finished loading.
  whenPortChecked(pages_.ports, pages_.backendPid, port, [this, id, load] { return showsSignInPage(id, load); },
                  [this, id, port](PortHolder holder, pid_t backend) {
                    // at() throws for an id whose record is gone, so this callback relies on the
                    // showsSignInPage test passed above having held.
                    Window* w = windows_.at(id).get();
                    if (holder == PortHolder::Process) {
                      Log(LogLevel::Info, kLoginComponent, "Login page loaded, injecting valtoAPI bridge");
                      std::string script = loginBridge(port, keys_.signIn);
                      // The length -1 marks a null-terminated script. With no callback given, an
                      // error in the script is not reported here.
                      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, "valto://login-bridge",
                                                          nullptr, nullptr, nullptr);
                      return;
                    }
                    // Whatever listens there is not ours: it gets no password.
                    Log(LogLevel::Warn, kLoginComponent,
                        "Sign-in bridge not injected: port " + std::to_string(port) +
                            " is not served by the backend (PID: " + std::to_string(backend) + ")");
                  });
}

gboolean GtkWindowPort::login_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError* error,
                                             gpointer) {
  // A cancelled load is not logged as an error. Both returns are FALSE, so WebKit's own handling
  // of the failure goes on and this handler adds just the log entry.
  if (isCancelledLoad(error)) return FALSE;
  Log(LogLevel::Error, kLoginComponent,
      std::string("Load error: ") + error->message + " (code=" + std::to_string(error->code) +
          ") URL=" + urlForLog(failingUri ? failingUri : ""));
  return FALSE;
}

// TRUE stops GTK's default answer to a close request, which is to destroy the window. closeWindow
// destroys the widget directly, so this handler does not hold it up.
gboolean GtkWindowPort::keep_open_cb(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

void GtkWindowPort::destroy_cb(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkWindowPort* port = w->port;
  WindowId id = w->id;
  Kind kind = w->kind;
  // Cleared before the App is told, so isWindowOpen already answers false if the App asks during
  // onLoginWindowClosed.
  w->window = nullptr;
  w->view = nullptr;
  if (kind == Kind::Shutdown) Log(LogLevel::Info, "ShutdownHandler", "Shutdown window closed");
  if (kind == Kind::Reconnecting) Log(LogLevel::Info, "ReconnectingHandler", "Reconnecting window closed");
  if (kind == Kind::Login && port->app_) port->app_->onLoginWindowClosed(id);
  // The record goes from the main loop, after GTK is done with the signal.
  struct Forget {
    GtkWindowPort* port;
    WindowId id;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* f = static_cast<Forget*>(d);
        // Erasing by id does nothing if the record is already gone, and this frees the Window that
        // the signal handlers pointed to.
        f->port->windows_.erase(f->id);
        return G_SOURCE_REMOVE;
      },
      new Forget{port, id}, [](gpointer d) { delete static_cast<Forget*>(d); });
}

}  // namespace host::gtk
