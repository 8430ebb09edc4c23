/*
 * Gives the program's web windows their engine context, placement, settings, page scripts,
 * downloads and dialogs. A download is tagged with a log component when it starts, then gets a
 * save dialog, and its end is logged under that tag. Save and script dialogs are answered from the
 * main loop: a heap record travels with each dialog, the response handler passes on the answer and
 * destroys the dialog, and the destroy handler settles what is left and frees the record. The
 * context and the hardware setting are plain globals, so they must be set before a window is made
 * and set up from them.
 */
#include "window_support.h"

#include <glib/gstdio.h>

#include <memory>
#include <vector>

#include "host_log.h"
#include "navigation_policy.h"
#include "page_scripts.h"

namespace host::gtk {
namespace {

// Borrowed: no reference is taken here, so the caller of setWebContext has to keep the context
// alive.
WebKitWebContext* g_context = nullptr;
bool g_hardwareAcceleration = false;
const char* const kPopupMark = "valto-popup";

const char* const kDownloadComponentKey = "valto-log-component";

// Downloads are logged under the handler of the window they came from
// (noted when they start: the window may be gone by their end).
const char* downloadComponent(WebKitDownload* download) {
  // The stored pointer is to a string literal, so it stays valid after the view is gone and needs
  // no free function.
  auto* noted = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadComponentKey));
  return noted ? noted : "BrowserHandler";
}

// Some displays name no primary monitor; the first one stands in then. The result can still be
// null when there is no monitor.
GdkMonitor* primaryMonitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

Rect toRect(const GdkRectangle& r) { return Rect{r.x, r.y, r.width, r.height}; }

// Falls back to "Downloads" in the home folder when the user's directories name none, and creates
// the folder if it is missing, so that the save dialog has a place to start in.
std::string downloadFolder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string folder = dir ? dir : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(folder.c_str(), 0700);
  return folder;
}

// The save dialogs open now.
std::vector<GtkWidget*> g_saveDialogs;

// The save dialog of one download; the download waits for its answer.
struct SaveDialog {
  GtkWidget* dialog;
  WebKitDownload* download;  // a reference of its own
  bool answered = false;
};

// Any response but Save cancels the download, including the one GTK sends when the user closes the
// dialog by its frame.
void save_response_cb(GtkDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<SaveDialog*>(data);
  // Set before the dialog is destroyed below, as save_destroy_cb would otherwise cancel a download
  // that has just got its destination.
  d->answered = true;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
    webkit_download_set_destination(d->download, uri);
    g_free(uri);
  } else {
    webkit_download_cancel(d->download);
  }
  // Runs save_destroy_cb, which deletes the record: `d` must not be used after this.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also when the dialog goes with its window or the program: a download
// without an answer is cancelled.
void save_destroy_cb(GtkWidget*, gpointer data) {
  auto* d = static_cast<SaveDialog*>(data);
  std::erase(g_saveDialogs, d->dialog);
  if (!d->answered) webkit_download_cancel(d->download);
  g_object_unref(d->download);
  delete d;
}

// Shows the save dialog and returns at once; save_response_cb or save_destroy_cb settles the
// download later.
gboolean decide_destination_cb(WebKitDownload* download, gchar* suggested, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  std::string url = request ? webkit_uri_request_get_uri(request) : "";
  Log(LogLevel::Info, downloadComponent(download),
      std::string("Download requested: ") + (suggested ? suggested : "") + " url=" + urlForLog(url));
  WebKitWebView* view = webkit_download_get_web_view(download);
  // gtk_widget_get_toplevel returns the topmost ancestor even when that is no window, hence the
  // second test before the cast below. Without a window the dialog opens with no parent.
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save File", top && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, downloadFolder().c_str());
  gtk_file_chooser_set_current_name(chooser, suggested && *suggested ? suggested : "download");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Closing the window thus destroys its save dialog too, which cancels the download through
  // save_destroy_cb.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Answered from the main loop, which goes on meanwhile (a nested loop
  // would keep the program from ending, on a termination signal too): the
  // download waits until the destination is set.
  auto* d = new SaveDialog{dialog, WEBKIT_DOWNLOAD(g_object_ref(download))};
  // Listed until save_destroy_cb takes it out, so that closeSaveDialogs can reach it.
  g_saveDialogs.push_back(dialog);
  g_signal_connect(dialog, "response", G_CALLBACK(save_response_cb), d);
  g_signal_connect(dialog, "destroy", G_CALLBACK(save_destroy_cb), d);
  gtk_widget_show_all(dialog);
  // TRUE tells the engine that the destination is being handled here.
  return TRUE;
}

// WebKit emits "finished" after "failed" as well; the mark set by download_failed_cb keeps a
// failed or cancelled download from being logged as complete.
void download_finished_cb(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), "failed")) return;
  const char* destination = webkit_download_get_destination(download);
  gchar* path = destination ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr;
  Log(LogLevel::Info, downloadComponent(download), std::string("Download complete: ") + (path ? path : ""));
  g_free(path);
}

void download_failed_cb(WebKitDownload* download, GError* error, gpointer) {
  g_object_set_data(G_OBJECT(download), "failed", GINT_TO_POINTER(1));
  WebKitURIRequest* request = webkit_download_get_request(download);
  std::string url = request ? urlForLog(webkit_uri_request_get_uri(request)) : "";
  // A cancelled download also arrives as a failure, whether cancelled by the user or by a save
  // dialog that went unanswered; it is logged as information, not as an error.
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    Log(LogLevel::Info, downloadComponent(download), "Download cancelled: " + url);
  } else {
    Log(LogLevel::Error, downloadComponent(download), std::string("Download failed: ") + error->message + " url=" + url);
  }
}

// Connects the handlers while the download is only starting, before it asks for a destination. The
// component is noted here because the view, which carries the pop-up mark, may not outlive the
// download.
void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* component = view && g_object_get_data(G_OBJECT(view), kPopupMark) ? "PopupHandler" : "BrowserHandler";
  g_object_set_data(G_OBJECT(download), kDownloadComponentKey, const_cast<char*>(component));
  g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination_cb), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(download_failed_cb), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(download_finished_cb), nullptr);
}

// One open script dialog; holds its own reference to the request, which script_dialog_destroy_cb
// gives back.
struct ScriptDialog {
  WebKitScriptDialog* request;
  GtkWidget* entry;  // prompts only
};

void script_dialog_response_cb(GtkDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<ScriptDialog*>(data);
  bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(d->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(d->request, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // On Cancel no text is set, which is what makes the page's prompt return null.
      if (ok) webkit_script_dialog_prompt_set_text(d->request, gtk_entry_get_text(GTK_ENTRY(d->entry)));
      break;
    default:
      break;
  }
  // The answer must be stored by now: destroying the dialog runs script_dialog_destroy_cb, which
  // closes the request and frees `d`.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also when the dialog goes with its window: the page gets its answer
// (Cancel when none was given) and goes on.
void script_dialog_destroy_cb(GtkWidget*, gpointer data) {
  auto* d = static_cast<ScriptDialog*>(data);
  webkit_script_dialog_close(d->request);
  webkit_script_dialog_unref(d->request);
  delete d;
}

}  // namespace

void showScriptDialog(GtkWindow* parent, WebKitScriptDialog* request, const std::string& origin) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  const char* kind = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? "Confirm" : type == WEBKIT_SCRIPT_DIALOG_PROMPT ? "Prompt" : "Alert";
  std::string title = std::string("JavaScript ") + kind + " - " + origin;
  // The page's message goes through "%s", since a percent sign in it would otherwise be read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(request));
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // An alert has nothing to decline, so it gets OK alone.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The reference keeps the request open after this function returns; the page goes on when the
  // destroy handler closes it.
  auto* d = new ScriptDialog{webkit_script_dialog_ref(request), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    d->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(d->entry), webkit_script_dialog_prompt_get_default_text(request));
    // Enter in the entry then counts as OK, the default response.
    gtk_entry_set_activates_default(GTK_ENTRY(d->entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), d->entry, FALSE, FALSE, 6);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(script_dialog_response_cb), d);
  g_signal_connect(dialog, "destroy", G_CALLBACK(script_dialog_destroy_cb), d);
  gtk_widget_show_all(dialog);
}

WebKitWebContext* webContext() { return g_context; }
void setWebContext(WebKitWebContext* context) { g_context = context; }

// All zeros when the display has no monitor, as the rectangle is then left as it was initialised.
Rect primaryScreen() {
  GdkRectangle r{};
  if (GdkMonitor* m = primaryMonitor()) gdk_monitor_get_geometry(m, &r);
  return toRect(r);
}

Rect primaryWorkArea() {
  GdkRectangle r{};
  if (GdkMonitor* m = primaryMonitor()) gdk_monitor_get_workarea(m, &r);
  return toRect(r);
}

// Compares the outer frame with the window's own area. For example, a frame at 100,50 of 808 x 634
// around an area at 104,80 of 800 x 600 gives left 4, top 30, right 808 - 800 - 4 = 4 and bottom
// 634 - 600 - 30 = 4.
FrameExtents frameExtentsOf(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window))) return FrameExtents{};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  int width = gdk_window_get_width(gdk);
  int height = gdk_window_get_height(gdk);
  FrameExtents e;
  e.left = x - frame.x;
  e.top = y - frame.y;
  e.right = frame.width - width - e.left;
  e.bottom = frame.height - height - e.top;
  // A negative border means that the two rectangles do not fit together, so none of the four
  // values is used.
  if (e.left < 0 || e.top < 0 || e.right < 0 || e.bottom < 0) return FrameExtents{};
  return e;
}

// The window is returned unshown. It holds the view as its child, so `view` receives a borrowed
// pointer that goes with the window.
GtkWindow* newWebWindow(const char* title, int width, int height, WebKitWebView** view) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, title);
  gtk_window_set_default_size(window, width, height);
  Rect at = centredOn(primaryScreen(), width, height);
  gtk_window_move(window, at.x, at.y);
  *view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webContext()));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(*view));
  return window;
}

void markAsPopup(WebKitWebView* view) { g_object_set_data(G_OBJECT(view), kPopupMark, GINT_TO_POINTER(1)); }

// The flag is shared between the signal handler and the returned test, so the test can still be
// called after the widget is gone. The handler's own share lives on the heap and is deleted by the
// closure's notify function when the handler is disconnected.
std::function<bool()> untilDestroyed(GtkWidget* widget) {
  auto alive = std::make_shared<bool>(true);
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { **static_cast<std::shared_ptr<bool>*>(data) = false; }),
      new std::shared_ptr<bool>(alive), [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(data); },
      G_CONNECT_DEFAULT);
  return [alive] { return *alive; };
}

void setHardwareAcceleration(bool on) { g_hardwareAcceleration = on; }

// Reads the hardware setting at the time of the call: a later setHardwareAcceleration does not
// change views already set up.
void applyViewSettings(WebKitWebView* view, bool debugEnabled) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(
      settings, g_hardwareAcceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                       : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, debugEnabled);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_default_font_size(settings, 16);
}

namespace {

// `source` at document start in the pages of `appPages` (every frame).
void addPageScript(WebKitWebView* view, const std::vector<std::string>& appPages, const std::string& source) {
  // The engine puts the script only into pages of the application's hosts
  // and local folder; a guard in the script checks the exact origin.
  std::vector<std::string> patterns = pagePatterns(appPages);
  // WebKit takes an allow-list without entries as no restriction, so going on here would put the
  // script into every page.
  if (patterns.empty()) return;
  std::vector<const gchar*> allow;
  // These pointers belong to the strings in `patterns`, which must stay unchanged until the script
  // has been made.
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(script);
}

}  // namespace

void addPageShim(WebKitWebView* view, const std::vector<std::string>& appPages, const std::string& key) {
  addPageScript(view, appPages, guardedScript(webViewShim(key), appPages));
}

void addPageNotice(WebKitWebView* view, const std::vector<std::string>& appPages, const std::string& text) {
  addPageScript(view, appPages, guardedScript(connectionNotice(text), appPages));
}

void openInDefaultBrowser(GtkWindow* parent, const std::string& url, const char* component) {
  Log(LogLevel::Info, component, "Opening in the default browser: " + urlForLog(url));
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &error)) {
    Log(LogLevel::Warn, component, std::string("Could not open the default browser: ") + error->message);
    g_error_free(error);
  }
}

// A null error matches neither case and gives false.
bool isCancelledLoad(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

void closeSaveDialogs() {
  // A copy, because each destroy runs save_destroy_cb, which erases from g_saveDialogs during the
  // loop.
  auto open = g_saveDialogs;
  for (GtkWidget* dialog : open) gtk_widget_destroy(dialog);
}

// Call once for a context: a second call would connect the handler again and give each download
// two save dialogs.
void watchDownloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(download_started_cb), nullptr);
}

}  // namespace host::gtk
