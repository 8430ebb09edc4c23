// One command of the web pages, as the backend hands it to
// handleGuiMessage: a JSON object such as
//   {"EventType":"hold","Data":{"CallId":"abc"}}
// read with a real JSON parser. Fields are looked up by name among the
// members of the top-level object and those of its "Data" object; the first
// occurrence in the text wins, wherever of the two it stands. Nothing here
// throws, whatever the text; no Node and no engine headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace addon {

class GuiMessage {
 public:
  enum class Kind { kString, kInteger, kUnsigned, kFloat, kBool, kNull, kStructured };

  // One member of the top-level object or of its "Data" object.
  struct Member {
    std::string key;
    Kind kind = Kind::kNull;
    std::string text;  // kString: the unescaped value; kFloat: the number as written
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    double real = 0;
    bool boolean = false;
  };

  // A text that is not one well-formed JSON object (malformed, truncated,
  // trailing text, an array, a plain word) gives a message without members.
  static GuiMessage parse(std::string_view text);

  bool isObject() const { return isObject_; }
  // The first member named key, or null.
  const Member* find(std::string_view key) const;

  // A text field: a string as it is, a number as its decimal text; missing,
  // null, a Boolean, an array or an object give "".
  std::string text(std::string_view key) const;
  // A Boolean field: true or false, also written as the strings "true" and
  // "false"; anything else gives def.
  bool flag(std::string_view key, bool def) const;

  // A whole-number field of the given width. Missing or the empty string
  // gives def. A number is taken with its fraction dropped; a string is read
  // as a decimal integer (leading white space and one sign accepted, digits
  // up to the first other character). No digit at the start, null, a
  // Boolean, an array or an object, and a value outside the width are
  // failures: false with *error describing it, *value untouched.
  bool int32Field(std::string_view key, int32_t def, int32_t* value, std::string* error) const;
  bool int64Field(std::string_view key, int64_t def, int64_t* value, std::string* error) const;

  const std::vector<Member>& members() const { return members_; }

 private:
  bool integerField(std::string_view key, int64_t def, int64_t min, int64_t max, int64_t* value,
                    std::string* error) const;

  bool isObject_ = false;
  std::vector<Member> members_;
};

// Reads text as a decimal integer within [min, max] (see int32Field); false
// with *error on failure. Exposed for tests.
bool parseDecimalInteger(std::string_view text, int64_t min, int64_t max, int64_t* value, std::string* error);

}  // namespace addon
