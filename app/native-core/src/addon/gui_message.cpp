/*
 * Turns one JSON text into a flat list of members and answers typed questions about it. parse
 * streams the text through a SAX handler that appends straight into the message's own vector, in
 * text order. The getters search that list with find and convert the entry by its kind, giving a
 * default or, for whole numbers, an error text when it does not fit. Both integer widths share one
 * routine and differ in the bounds they pass.
 */
#include "addon/gui_message.h"

#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace addon {

namespace {

using Json = nlohmann::json;

// Streams the text once and keeps only the members of the top-level object
// and of its first "Data" object; everything deeper is skipped without
// being built, so a huge or deeply nested text costs no more than its length.
class MemberCollector : public nlohmann::json_sax<Json> {
 public:
  explicit MemberCollector(std::vector<GuiMessage::Member>* members) : members_(members) {}

  bool rootWasObject() const { return rootWasObject_; }

  bool null() override { return value(GuiMessage::Kind::kNull); }
  bool boolean(bool v) override {
    if (!recording()) return depth_ > 0;
    GuiMessage::Member& m = add(GuiMessage::Kind::kBool);
    m.boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    if (!recording()) return depth_ > 0;
    add(GuiMessage::Kind::kInteger).integer = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!recording()) return depth_ > 0;
    add(GuiMessage::Kind::kUnsigned).unsignedInteger = v;
    return true;
  }
  // The library also reports integers too large for 64 bits here. Keeping the digits as written
  // lets text() return such a number unrounded.
  bool number_float(number_float_t v, const string_t& written) override {
    if (!recording()) return depth_ > 0;
    GuiMessage::Member& m = add(GuiMessage::Kind::kFloat);
    m.real = v;
    m.text = written;
    return true;
  }
  bool string(string_t& v) override {
    if (!recording()) return depth_ > 0;
    add(GuiMessage::Kind::kString).text = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }  // not part of JSON text

  // recording() is asked before the depth grows, because the object is a member of its parent.
  // Data gets an entry of its own, followed by its members: {"Data":{"CallId":"a"},"CallId":"b"}
  // gives Data, CallId "a", CallId "b", so find("CallId") returns "a".
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      rootWasObject_ = true;
    } else if (recording()) {
      add(GuiMessage::Kind::kStructured);
      // A "Data" that is a number or an array does not use up the flag, so a later object of that
      // name is still entered.
      if (depth_ == 1 && key_ == "Data" && !dataSeen_) {
        dataSeen_ = true;
        inData_ = true;
      }
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (recording()) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the message must be an object
    if (recording()) add(GuiMessage::Kind::kStructured);
    ++depth_;
    return true;
  }
  bool end_array() override { return leave(); }
  // Returning false makes sax_parse return false for malformed text instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Directly in the top-level object, or directly in its "Data" object.
  bool recording() const { return depth_ == 1 || (depth_ == 2 && inData_); }

  bool value(GuiMessage::Kind kind) {
    if (!recording()) return depth_ > 0;  // a bare value as the whole text: no object
    add(kind);
    return true;
  }
  GuiMessage::Member& add(GuiMessage::Kind kind) {
    GuiMessage::Member& m = members_->emplace_back();
    m.key = key_;
    m.kind = kind;
    return m;
  }
  bool leave() {
    --depth_;
    // Leaving Data goes from depth 2 to 1 and ends its recording; leaving a container inside it
    // goes from 3 to 2 and does not. Without the reset, the elements of an array after Data, also
    // at depth 2, would be recorded.
    if (depth_ <= 1) inData_ = false;
    return true;
  }

  std::vector<GuiMessage::Member>* members_;
  std::string key_;
  int depth_ = 0;  // containers entered and not yet left
  bool rootWasObject_ = false;
  bool dataSeen_ = false;
  bool inData_ = false;
};

std::string describe(std::string_view key, const char* what) { return std::string(key) + " " + what; }

}  // namespace

GuiMessage GuiMessage::parse(std::string_view text) {
  GuiMessage message;
  try {
    MemberCollector collector(&message.members_);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &collector, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    message.isObject_ = ok && collector.rootWasObject();
  } catch (const std::exception&) {
    // Out of memory: the text is treated like a malformed one.
    message.isObject_ = false;
  }
  // The collector may have added members before the text turned out to be malformed; they must not
  // be found.
  if (!message.isObject_) message.members_.clear();
  return message;
}

const GuiMessage::Member* GuiMessage::find(std::string_view key) const {
  for (const Member& m : members_)
    if (m.key == key) return &m;
  return nullptr;
}

std::string GuiMessage::text(std::string_view key) const {
  const Member* m = find(key);
  if (!m) return "";
  switch (m->kind) {
    case Kind::kString:
    case Kind::kFloat:
      return m->text;
    case Kind::kInteger:
      return std::to_string(m->integer);
    case Kind::kUnsigned:
      return std::to_string(m->unsignedInteger);
    default:
      return "";
  }
}

bool GuiMessage::flag(std::string_view key, bool def) const {
  const Member* m = find(key);
  if (!m) return def;
  if (m->kind == Kind::kBool) return m->boolean;
  if (m->kind == Kind::kString) {
    if (m->text == "true") return true;
    if (m->text == "false") return false;
  }
  return def;
}

bool GuiMessage::int32Field(std::string_view key, int32_t def, int32_t* value, std::string* error) const {
  int64_t v = 0;
  // The local v keeps *value untouched on failure, and the bounds make the narrowing below
  // lossless.
  if (!integerField(key, def, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v, error))
    return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool GuiMessage::int64Field(std::string_view key, int64_t def, int64_t* value, std::string* error) const {
  return integerField(key, def, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), value,
                      error);
}

bool GuiMessage::integerField(std::string_view key, int64_t def, int64_t min, int64_t max, int64_t* value,
                              std::string* error) const {
  const Member* m = find(key);
  if (!m) {
    *value = def;
    return true;
  }
  switch (m->kind) {
    case Kind::kString:
      if (m->text.empty()) {
        *value = def;
        return true;
      }
      if (parseDecimalInteger(m->text, min, max, value, error)) return true;
      *error = std::string(key) + " " + *error;
      return false;
    case Kind::kInteger:
      if (m->integer < min || m->integer > max) break;
      *value = m->integer;
      return true;
    case Kind::kUnsigned:
      // The lower bound needs no test, since both callers pass a negative min.
      if (m->unsignedInteger > static_cast<uint64_t>(max)) break;
      *value = static_cast<int64_t>(m->unsignedInteger);
      return true;
    case Kind::kFloat: {
      // Truncation comes before the range test, so for 32 bits 2147483647.9 is taken as 2147483647
      // while 2147483648.0 is refused.
      const double t = std::trunc(m->real);
      // Both bounds as doubles: max + 1 is exact for both widths (2^31, 2^63).
      if (!(t >= static_cast<double>(min) && t < static_cast<double>(max) + 1.0)) break;
      *value = static_cast<int64_t>(t);
      return true;
    }
    default:
      *error = describe(key, "is not a number");
      return false;
  }
  *error = describe(key, "is out of range");
  return false;
}

// Reading stops at the first non-digit, so the string "1e3" gives 1, whereas the JSON number 1e3
// reaches integerField as a float and gives 1000. The range must span zero and reach at least 9
// each way for the limit arithmetic to hold.
bool parseDecimalInteger(std::string_view text, int64_t min, int64_t max, int64_t* value, std::string* error) {
  size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') {
    *error = "is not a number";
    return false;
  }
  // Accumulate the magnitude up to |min| (one more than max for signed widths).
  const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, so magnitude cannot wrap. With limit 2147483647 and magnitude
    // 214748364, digit 7 passes (2147483640 / 10 = 214748364) and digit 8 fails (2147483639 / 10 =
    // 214748363).
    if (magnitude > (limit - digit) / 10) {
      *error = "is out of range";
      return false;
    }
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 does not fit int64_t, so one is taken off before the cast and again after negating, which
  // reaches the minimum without overflow. Zero is kept apart because magnitude - 1 would wrap.
  if (negative)
    *value = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
  else
    *value = static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace addon
