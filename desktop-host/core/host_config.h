// Reading the host's config.json. The file is only read, never written, and it
// is read afresh at every use. Two kinds of reader accept different spellings
// of one file: line scanners find a quoted key on any line without parsing
// JSON (`port`, `debugEnabled`); readSessionConfig parses the whole file and
// reads the window settings of the object `ui`.
#pragma once

#include <cstdint>
#include <string>

namespace host {

constexpr int kDefaultBridgePort = 8181;

// The value of `key` on the first line that has the quoted key followed by a
// colon: true for the value true, false for false (bare or in quotes), else
// `fallback`. Only the key's own value counts, not text after it.
bool readBoolKey(const std::string& path, const std::string& key, bool fallback);
// The text between the first pair of double quotes after the colon, on the
// first line that has the quoted key, a colon and such a pair; empty text
// when there is none or the file cannot be read.
std::string readKeyValueText(const std::string& path, const std::string& key);
// The key's own value on the first line that has the quoted key, a colon and
// a value, written in quotes ("9000") or bare (9000), converted as a decimal
// int (leading blanks, optional sign, digits, anything after them ignored);
// `fallback` for no value, text without leading digits or a value outside
// the int range.
int readIntKey(const std::string& path, const std::string& key, int fallback);

struct SessionWindowConfig {
  std::string interfaceMode = "full";
  bool alwaysOnTop = false;
  int32_t minimalWidth = 500;
  int32_t minimalHeight = 120;
  std::string corner = "bottom-right";
  int32_t offsetX = 16;
  int32_t offsetY = 16;
  int32_t thresholdWidth = 960;
  int32_t thresholdHeight = 480;
};

// The window settings of `ui`; the defaults for a missing or unreadable file,
// text that is not strict JSON, a root that is not an object or no `ui`
// object, and per field for a value of the wrong type.
SessionWindowConfig readSessionConfig(const std::string& path);
// Same, from the file's text.
SessionWindowConfig parseSessionConfig(const std::string& text);

// "minimal" when interfaceMode is exactly "minimal" and the window is narrower
// or lower than the full-layout threshold; "full" otherwise.
std::string effectiveMode(const SessionWindowConfig& config, int32_t width, int32_t height);

// The string member "command" of a JSON object text; empty text for anything
// else (not JSON, not an object, no such member, not a string).
std::string windowCommandOf(const std::string& text);

}  // namespace host
