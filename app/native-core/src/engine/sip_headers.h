// Reading SIP text the stack hands over as plain strings: the user part of a
// URI, the display name of a name-address and a header's value in a raw
// message. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace engine {

// The number of a "sip:" or "tel:" URI (any letter case); the text itself
// when it is neither.
std::string userFromUri(const std::string& uri);

// The quoted display name, else the text before '<' without outer blanks and
// tabs, else userFromUri.
std::string displayNameFromUri(const std::string& uri);

// The value of the first "<headerName>: " (else "<headerName>:") found
// anywhere in message, up to the next CR or LF; empty when there is none.
std::string headerValue(const std::string& message, const std::string& headerName);

// The first position of needle in message, exact first, then ignoring the
// case of ASCII letters.
std::optional<size_t> findHeaderIgnoreCase(const std::string& message, const std::string& needle);

}  // namespace engine
