// Builds JSON object texts member by member; writes only, never parses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Escapes a key or string value (without the surrounding quotes).
std::string escapeJson(std::string_view text);

// "[" + texts joined by "," + "]"; the element texts are inserted unchanged.
std::string arrayToJson(const std::vector<std::string>& elements);

class JsonBuilder {
 public:
  JsonBuilder& set(std::string_view key, const std::string& value);
  JsonBuilder& set(std::string_view key, const char* value);
  JsonBuilder& set(std::string_view key, int32_t value);
  JsonBuilder& set(std::string_view key, int64_t value);
  JsonBuilder& set(std::string_view key, double value);
  JsonBuilder& set(std::string_view key, bool value);
  JsonBuilder& setRaw(std::string_view key, std::string_view json);

  std::string build() const;

 private:
  std::vector<std::string> members_;
};

}  // namespace common
