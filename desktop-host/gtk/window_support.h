// What every window of the GTK layer shares: the browser engine's context,
// the screen's geometry as the window manager reports it, downloads and the
// default browser. GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "window_geometry.h"

namespace host::gtk {

// The one browser-engine context of the program, with its profile and cache
// folders; made by the program entry before the first window opens.
WebKitWebContext* webContext();
void setWebContext(WebKitWebContext* context);

// The primary monitor's rectangle and work area (without task bars and
// docks; the whole monitor when the window manager announces none).
Rect primaryScreen();
Rect primaryWorkArea();
// The frame the window manager drew around a shown window; zeros before that.
FrameExtents frameExtentsOf(GtkWindow* window);

// A new top-level window of `width` x `height` centred on the primary
// monitor, holding a new web view of the program's context.
GtkWindow* newWebWindow(const char* title, int width, int height, WebKitWebView** view);

// A test that stays true until `widget` is destroyed.
std::function<bool()> untilDestroyed(GtkWidget* widget);

// Whether web views draw with the GPU; set before the first window opens.
void setHardwareAcceleration(bool on);

// Web view settings of every window; `debugEnabled` allows the inspector.
void applyViewSettings(WebKitWebView* view, bool debugEnabled);

// Puts the webview shim with this run's `key` into the application's own
// pages of `view` (`appPages`, see pagePatterns and guardedScript) at
// document start; no other page gets it, nor the key.
void addPageShim(WebKitWebView* view, const std::vector<std::string>& appPages, const std::string& key);
// Instead of the shim: a notice of `text` at the foot of those pages.
void addPageNotice(WebKitWebView* view, const std::vector<std::string>& appPages, const std::string& text);

// Opens `url` in the user's default web browser, logged under `component`.
void openInDefaultBrowser(GtkWindow* parent, const std::string& url, const char* component);

// A load that was cancelled or replaced (the user stopped it, a policy
// refused it, a new load began): not a failure worth a page.
bool isCancelledLoad(const GError* error);

// Shows a page's alert, confirm or prompt as a dialog of `parent` titled
// "JavaScript Alert - ", "JavaScript Confirm - " or "JavaScript Prompt - "
// followed by the page's origin, and hands the user's answer to the page:
// confirm true for OK, false for Cancel (or a closed dialog); prompt the
// entry's text for OK, null otherwise. The page waits for the answer.
void showScriptDialog(GtkWindow* parent, WebKitScriptDialog* dialog, const std::string& origin);

// Marks `view` as a pop-up's: its downloads are logged under "PopupHandler".
void markAsPopup(WebKitWebView* view);

// Every download asks for its place in a save dialog that opens in the
// user's download folder, and its end is logged.
void watchDownloads(WebKitWebContext* context);
// Closes the save dialogs still open (their downloads are cancelled): the
// program's end.
void closeSaveDialogs();

}  // namespace host::gtk
