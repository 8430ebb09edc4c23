/*
 * Opens a pop-up in a window of its own. The view gets its settings, frame script and handlers
 * before it is shown, and its address is loaded only after the port check in setUpPages. No object
 * stands behind a pop-up: the handlers work from the view or the page id alone, and the window
 * lasts until its user, its page or the main window closes it.
 */
#include "popup_window.h"

#include <gtk/gtk.h>

#include <string>

#include "host_log.h"
#include "navigation_policy.h"
#include "page_scripts.h"
#include "window_support.h"

namespace host::gtk {
namespace {

const char* const kComponent = "PopupHandler";

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (popupWindowAllowsNavigation(url)) return FALSE;
  Log(LogLevel::Warn, kComponent, "Blocked navigation to: " + urlForLog(url));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A pop-up's own new-window request loads in the frame that made it (the
// script of popupFrames); one that script did not catch (a form with a new
// window as its target) loads in the pop-up.
GtkWidget* create_cb(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  // This load passes through decide_policy_cb as well, so an address refused there does not
  // replace the page.
  if (request) webkit_web_view_load_request(view, request);
  return nullptr;
}

gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  }
  // TRUE tells WebKit that the dialog has been dealt with, which keeps it from showing its own.
  return TRUE;  // shown to nobody
}

void close_cb(WebKitWebView* view, gpointer) { gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

void destroy_cb(GtkWidget*, gpointer data) {
  Log(LogLevel::Info, kComponent, "Popup browser closed (id=" + std::to_string(GPOINTER_TO_SIZE(data)) + ")");
}

}  // namespace

GtkWindow* PopupWindow::open(const std::string& url, const std::string& allowedOrigin, const PageConnection& pages) {
  WebKitWebView* view = nullptr;
  GtkWindow* window = newWebWindow("Valto Vennari", 900, 700, &view);
  applyViewSettings(view, false);
  markAsPopup(view);
  std::string frames = popupFrames();
  // Injected in all frames, as any of them may ask for a new window, and at document start, ahead
  // of the page's own scripts.
  WebKitUserScript* script = webkit_user_script_new(frames.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(create_cb), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog_cb), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(close_cb), nullptr);
  guint64 id = webkit_web_view_get_page_id(view);
  // The id travels in the pointer value itself: nothing has to be freed, and destroy_cb need not
  // ask a view that is going away.
  g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), GSIZE_TO_POINTER(id));
  Log(LogLevel::Info, kComponent, "Popup browser created (id=" + std::to_string(id) + ")");
  gtk_window_maximize(window);
  gtk_widget_show_all(GTK_WIDGET(window));
  // The load callback holds a plain view pointer; untilDestroyed stops the check, and with it the
  // load, once the window has gone.
  setUpPages(view, pages, {allowedOrigin}, kComponent, untilDestroyed(GTK_WIDGET(window)),
             [view, url] { webkit_web_view_load_uri(view, url.c_str()); });
  return window;
}

}  // namespace host::gtk
