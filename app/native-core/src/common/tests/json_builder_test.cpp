/*
 * Checks the exact text that JsonBuilder, escapeJson and arrayToJson produce, so a change in
 * spacing, member order or number format fails a test. The builder collects members through
 * chained set() calls, which escape keys and strings, and setRaw(), which inserts text as it
 * stands; build() then returns the object. Value forms and escapes are listed in tables, and a
 * trace names the failing row. The tests share no state.
 */
#include "common/json_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using common::arrayToJson;
using common::escapeJson;
using common::JsonBuilder;

namespace {

TEST(JsonBuilderTest, MembersKeepOrderAndValueForms) {
  EXPECT_EQ(JsonBuilder().set("a", std::string("x")).set("n", -7).set("b", true).setRaw("o", "[1,2]").build(),
            R"({"a":"x","n":-7,"b":true,"o":[1,2]})");
  EXPECT_EQ(JsonBuilder().build(), "{}");
  // A repeated key is appended, not replaced, so the caller must avoid setting a member twice.
  EXPECT_EQ(JsonBuilder().set("k", 1).set("k", 2).build(), R"({"k":1,"k":2})");
  JsonBuilder twice;
  twice.set("a", false);
  // build() leaves the builder as it was, so it can be called again with the same result.
  EXPECT_EQ(twice.build(), twice.build());
}

TEST(JsonBuilderTest, ValueTexts) {
  struct Case {
    const char* name;
    JsonBuilder builder;
    const char* expected;
  };
  // Doubles carry six decimals and no exponent, and negative zero keeps its sign. NaN and the
  // infinities become null, because JSON has no number for them. A null C string counts as empty.
  const Case cases[] = {
      {"int32 min", JsonBuilder().set("v", std::numeric_limits<int32_t>::min()), R"({"v":-2147483648})"},
      {"int32 max", JsonBuilder().set("v", std::numeric_limits<int32_t>::max()), R"({"v":2147483647})"},
      {"int64 min", JsonBuilder().set("v", std::numeric_limits<int64_t>::min()), R"({"v":-9223372036854775808})"},
      {"int64 big", JsonBuilder().set("v", int64_t{1} << 40), R"({"v":1099511627776})"},
      {"zero", JsonBuilder().set("v", 0), R"({"v":0})"},
      {"double 2.5", JsonBuilder().set("v", 2.5), R"({"v":2.500000})"},
      {"double 0.1", JsonBuilder().set("v", 0.1), R"({"v":0.100000})"},
      {"double -0.0", JsonBuilder().set("v", -0.0), R"({"v":-0.000000})"},
      {"double 1e20", JsonBuilder().set("v", 1e20), R"({"v":100000000000000000000.000000})"},
      {"double NaN", JsonBuilder().set("v", std::nan("")), R"({"v":null})"},
      {"double inf", JsonBuilder().set("v", -HUGE_VAL), R"({"v":null})"},
      {"bool false", JsonBuilder().set("v", false), R"({"v":false})"},
      {"null C string", JsonBuilder().set("v", static_cast<const char*>(nullptr)), R"({"v":""})"},
      {"C string", JsonBuilder().set("v", "ab"), R"({"v":"ab"})"},
      {"raw object", JsonBuilder().setRaw("v", R"({"x":1})"), R"({"v":{"x":1}})"},
      {"raw unchanged", JsonBuilder().setRaw("v", "not json"), R"({"v":not json})"},
      {"escaped key", JsonBuilder().set("k\"\\", 1), R"({"k\"\\":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.builder.build(), c.expected);
  }
}

TEST(JsonBuilderTest, EscapeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"\\\t\r\n", R"(\"\\\t\r\n)"},
      {std::string("\x01", 1), R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {"\b\f", R"(\u0008\u000c)"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
      {"/ slash stays", "/ slash stays"},
      {"\x7f", "\x7f"},
      {"Jürgen", "Jürgen"},
      {"\xff", "\xff"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escapeJson(c.in), c.out);
    EXPECT_EQ(JsonBuilder().set("s", c.in).build(), "{\"s\":\"" + c.out + "\"}");
  }
}

TEST(JsonBuilderTest, ArrayToJson) {
  EXPECT_EQ(arrayToJson({}), "[]");
  EXPECT_EQ(arrayToJson({"1"}), "[1]");
  EXPECT_EQ(arrayToJson({R"({"a":1})", "\"x\"", "[]"}), R"([{"a":1},"x",[]])");
}

}  // namespace
