// The host's extension of the browser engine's web processes: every web
// request of a main-window page asks for a fresh answer (no-cache request
// headers). The host marks a page as the main window's with a message.
#include <webkit2/webkit-web-extension.h>

#include "cors_headers.h"

namespace {

const char* const kMainWindowMessage = "valto-main-window";

gboolean send_request_cb(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  if (!g_object_get_data(G_OBJECT(page), kMainWindowMessage)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!uri || !headers || !host::isWebRequestUrl(uri)) return FALSE;
  for (const auto& [name, value] : host::withNoCacheHeaders({})) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  return FALSE;  // the request goes on
}

gboolean user_message_cb(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kMainWindowMessage) != 0) return FALSE;
  g_object_set_data(G_OBJECT(page), kMainWindowMessage, GINT_TO_POINTER(1));
  webkit_user_message_send_reply(message, webkit_user_message_new(kMainWindowMessage, nullptr));
  return TRUE;
}

void page_created_cb(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(send_request_cb), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(user_message_cb), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created_cb), nullptr);
}
