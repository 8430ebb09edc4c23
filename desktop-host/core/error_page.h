// The page the main window shows when its page cannot be loaded.
#pragma once

#include <string>

namespace host {

// `text` with &, <, >, " and ' replaced by their HTML character references.
std::string htmlEscape(const std::string& text);

// The connection-error page naming the error and the failed address, with a
// button that loads the page again.
std::string connectionErrorPage(const std::string& errorText, const std::string& failedUrl);

}  // namespace host
