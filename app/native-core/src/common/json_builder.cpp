/*
 * Turns each key and value into a finished "key":value text at once, and build() only joins those
 * texts in the order they were added. Keys are escaped in member(), string values in set(). A key
 * set twice appears twice, as nothing is looked up or replaced.
 */
#include "common/json_builder.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace common {

std::string escapeJson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and fall into
  // the c < 32 branch.
  for (unsigned char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 32) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string arrayToJson(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

namespace {
std::string member(std::string_view key, std::string_view value) {
  std::string m;
  m.reserve(key.size() + value.size() + 4);
  m += '"';
  m += escapeJson(key);
  m += "\":";
  m += value;
  return m;
}
}  // namespace

JsonBuilder& JsonBuilder::set(std::string_view key, const std::string& value) {
  members_.push_back(member(key, "\"" + escapeJson(value) + "\""));
  return *this;
}

JsonBuilder& JsonBuilder::set(std::string_view key, const char* value) {
  // Null becomes an empty string. Without this overload a string literal would pick the bool one,
  // as pointer to bool is a built-in conversion.
  return set(key, std::string(value ? value : ""));
}

JsonBuilder& JsonBuilder::set(std::string_view key, int32_t value) {
  members_.push_back(member(key, std::to_string(value)));
  return *this;
}

JsonBuilder& JsonBuilder::set(std::string_view key, int64_t value) {
  members_.push_back(member(key, std::to_string(value)));
  return *this;
}

JsonBuilder& JsonBuilder::set(std::string_view key, double value) {
  // JSON has no NaN or infinity; such a value is written as null so that the
  // whole text stays parseable.
  if (!std::isfinite(value)) {
    members_.push_back(member(key, "null"));
    return *this;
  }
  // The largest double prints 309 digits before the point, so with sign, point, six decimals and
  // terminator it needs 318 bytes.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", value);
  members_.push_back(member(key, buf));
  return *this;
}

JsonBuilder& JsonBuilder::set(std::string_view key, bool value) {
  members_.push_back(member(key, value ? "true" : "false"));
  return *this;
}

JsonBuilder& JsonBuilder::setRaw(std::string_view key, std::string_view json) {
  // The text is inserted as is; empty or malformed JSON would break the whole object.
  members_.push_back(member(key, json));
  return *this;
}

std::string JsonBuilder::build() const {
  // Without members the result is "{}". The members are kept, so building again gives the same
  // text.
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i) out += ',';
    out += members_[i];
  }
  out += '}';
  return out;
}

}  // namespace common
