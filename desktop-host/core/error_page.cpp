/*
 * Builds the error page as one self-contained string: its styles and its script are inline, so
 * showing it needs no further file or request.
 */
#include "error_page.h"

namespace host {

// A single pass over the input, so the "&" of a reference just written is never escaped again; an
// "&" already in the text does become "&amp;". Bytes of multi-byte UTF-8 characters match no case
// and pass through unchanged.
std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The failed address appears as text only. Retry calls location.reload(), which loads whatever
// address the document itself was shown under.
std::string connectionErrorPage(const std::string& errorText, const std::string& failedUrl) {
  return std::string(
             "<!DOCTYPE html><html><head><title>Connection Error</title><style>"
             "body{font-family:system-ui,-apple-system,sans-serif;"
             "background:#1a2332;color:#c8d6e5;display:flex;"
             "justify-content:center;align-items:center;height:100vh;margin:0}"
             ".box{text-align:center;max-width:500px;padding:40px}"
             "h1{color:#e74c3c;font-size:24px}"
             "p{color:#9db0c3;line-height:1.5}"
             "code{background:rgba(255,255,255,0.1);padding:2px 8px;"
             "border-radius:4px;font-size:13px}"
             "button{margin-top:20px;padding:10px 24px;background:#3c84c4;"
             "border:none;color:white;border-radius:6px;cursor:pointer;"
             "font-size:14px}"
             "button:hover{background:#55a3de}"
             "</style></head><body><div class='box'>"
             "<h1>Connection Error</h1>"
             "<p>Could not load the application.</p>"
             "<p>Error: <code>") +
         htmlEscape(errorText) + "</code></p><p>URL: <code>" + htmlEscape(failedUrl) +
         "</code></p><button onclick='location.reload()'>Retry</button></div></body></html>";
}

}  // namespace host
