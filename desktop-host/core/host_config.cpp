/*
 * Turns configuration text into typed values that fall back to a default instead of failing. The
 * single-key readers hand scanKeyLines a callback whose return value ends or continues the scan,
 * so each sets its own rule for which line counts. The window settings and the window command go
 * through parseStrict and then typed getters, which treat a wrong type like a missing key. No
 * state is kept between calls.
 */
#include "host_config.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace host {
namespace {

using Json = nlohmann::json;

// Calls `onLine(line, afterColon)` for each line that holds the quoted key with
// a colon after it, until it returns true.
template <typename F>
void scanKeyLines(const std::string& path, const std::string& key, F&& onLine) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string needle = "\"" + key + "\"";
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode keeps the carriage return of a CRLF file; left in place, a bare true would reach
    // readBoolKey with that character attached and match neither word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find(needle);
    if (at == std::string::npos) continue;
    // Starting behind the key's closing quote skips the colons of earlier keys: for the key port,
    // the line "host": "a", "port": 9000 hands on " 9000".
    size_t colon = line.find(':', at + needle.size());
    if (colon == std::string::npos) continue;
    if (onLine(line.substr(colon + 1))) return;
  }
}

// The value written right after a colon: the text inside quotes when it starts
// with one, else up to the next ',', '}' or ']', without surrounding blanks.
std::string ownValue(const std::string& afterColon) {
  size_t begin = afterColon.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  if (afterColon[begin] == '"') {
    size_t end = afterColon.find('"', begin + 1);
    if (end == std::string::npos) return std::string();
    return afterColon.substr(begin + 1, end - begin - 1);
  }
  // A bare value ends at the first delimiter: " 9000 }" is cut to "9000 ", and the trim below
  // leaves "9000".
  size_t end = afterColon.find_first_of(",}]", begin);
  std::string value = afterColon.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  size_t last = value.find_last_not_of(" \t");
  return last == std::string::npos ? std::string() : value.substr(0, last + 1);
}

std::optional<Json> parseStrict(const std::string& text) {
  // Strict RFC syntax: no comments, no trailing commas; no exceptions.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // With exceptions off, the library reports a syntax error as a discarded value; nullopt keeps
  // that apart from the valid JSON text null.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

int32_t configInt(const Json& object, const char* key, int32_t fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_integer()) {
    // Unsigned values need their own branch: 18446744073709551615 read as int64_t would turn into
    // -1 and pass the signed range check.
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      return v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(v) : fallback;
    }
    auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return fallback;
    return static_cast<int32_t>(v);
  }
  if (it->is_number_float()) {
    double v = std::trunc(it->get<double>());
    // Written as a negation so that NaN falls back too; casting a double outside the int32_t range
    // would be undefined. Truncation comes first, so 500.9 gives 500.
    if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())) return fallback;
    return static_cast<int32_t>(v);
  }
  return fallback;
}

std::string configString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace

bool readBoolKey(const std::string& path, const std::string& key, bool fallback) {
  bool result = fallback;
  scanKeyLines(path, key, [&](const std::string& afterColon) {
    std::string value = ownValue(afterColon);
    if (value == "true") result = true;
    else if (value == "false") result = false;
    return true;  // the first line with the key and a colon decides
  });
  return result;
}

std::string readKeyValueText(const std::string& path, const std::string& key) {
  std::string result;
  scanKeyLines(path, key, [&](const std::string& afterColon) {
    size_t open = afterColon.find('"');
    // False moves the scan on to the next line with the key, so a line without a complete pair of
    // quotes does not end the search.
    if (open == std::string::npos) return false;
    size_t close = afterColon.find('"', open + 1);
    if (close == std::string::npos) return false;
    result = afterColon.substr(open + 1, close - open - 1);
    return true;
  });
  return result;
}

int readIntKey(const std::string& path, const std::string& key, int fallback) {
  // The key's own value, written as a JSON string or as a plain number.
  std::string text;
  scanKeyLines(path, key, [&](const std::string& afterColon) {
    text = ownValue(afterColon);
    // An empty value, as in "port": "" or when the value stands on the following line, lets a
    // later line with the key decide.
    return !text.empty();
  });
  if (text.empty()) return fallback;
  try {
    return std::stoi(text, nullptr, 10);
  } catch (const std::exception&) {
    return fallback;
  }
}

SessionWindowConfig parseSessionConfig(const std::string& text) {
  SessionWindowConfig config;
  auto root = parseStrict(text);
  if (!root || !root->is_object()) return config;
  auto ui = root->find("ui");
  if (ui == root->end() || !ui->is_object()) return config;

  std::string mode = configString(*ui, "interfaceMode");
  config.interfaceMode = mode.empty() ? "full" : mode;
  auto onTop = ui->find("alwaysOnTop");
  // The type test must come before get<bool>(), which throws for a value of another type.
  config.alwaysOnTop = onTop != ui->end() && onTop->is_boolean() && onTop->get<bool>();

  auto minimal = ui->find("minimalWindow");
  if (minimal != ui->end() && minimal->is_object()) {
    // The fallbacks here and below repeat the member defaults of SessionWindowConfig. Change both
    // together, or a missing object and a missing member would give different sizes.
    config.minimalWidth = configInt(*minimal, "width", 500);
    config.minimalHeight = configInt(*minimal, "height", 120);
    std::string corner = configString(*minimal, "corner");
    config.corner = corner.empty() ? "bottom-right" : corner;
    config.offsetX = configInt(*minimal, "offsetX", 16);
    config.offsetY = configInt(*minimal, "offsetY", 16);
  }
  auto threshold = ui->find("fullLayoutThreshold");
  if (threshold != ui->end() && threshold->is_object()) {
    config.thresholdWidth = configInt(*threshold, "width", 960);
    config.thresholdHeight = configInt(*threshold, "height", 480);
  }
  return config;
}

SessionWindowConfig readSessionConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SessionWindowConfig();
  std::ostringstream text;
  text << in.rdbuf();
  return parseSessionConfig(text.str());
}

std::string effectiveMode(const SessionWindowConfig& config, int32_t width, int32_t height) {
  // One short side is enough: with the default threshold 1200x400 is minimal, while exactly
  // 960x480 is already full.
  if (config.interfaceMode == "minimal" && (width < config.thresholdWidth || height < config.thresholdHeight)) {
    return "minimal";
  }
  return "full";
}

std::string windowCommandOf(const std::string& text) {
  auto root = parseStrict(text);
  if (!root || !root->is_object()) return std::string();
  return configString(*root, "command");
}

}  // namespace host
