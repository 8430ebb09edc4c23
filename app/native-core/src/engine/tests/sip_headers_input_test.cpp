// The URI and header helpers on the input a stranger can send: the same
// results as the reading they define (checked against the regular
// expressions that state it, on short texts only), and answers for texts of
// megabytes built to hurt a backtracking or quadratic reader.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "engine/sip_headers.h"

namespace {

// The reading the helpers define, as regular expressions: only ever given
// the short texts of this test.
struct Reference {
  std::regex sipUser{"sip:([^@;>]+)@", std::regex::ECMAScript | std::regex::icase};
  std::regex telUser{"tel:([^;>]+)", std::regex::ECMAScript | std::regex::icase};
  std::regex quoted{"\"([^\"]+)\"", std::regex::ECMAScript};
  std::regex leading{"^([^<]+)<", std::regex::ECMAScript};

  static bool capture(const std::string& s, const std::regex& re, std::string* out) {
    std::smatch m;
    if (!std::regex_search(s, m, re)) return false;
    *out = m[1].str();
    return true;
  }
  std::string user(const std::string& uri) const {
    std::string u;
    if (uri.empty()) return {};
    if (capture(uri, sipUser, &u) || capture(uri, telUser, &u)) return u;
    return uri;
  }
  std::string name(const std::string& uri) const {
    std::string n;
    if (uri.empty()) return {};
    if (capture(uri, quoted, &n)) return n;
    if (capture(uri, leading, &n)) {
      const size_t first = n.find_first_not_of(" \t");
      if (first != std::string::npos) return n.substr(first, n.find_last_not_of(" \t") - first + 1);
    }
    return user(uri);
  }
};

TEST(SipHeadersInputTest, ShortTextsReadAsTheirDefinitionSays) {
  const Reference ref;
  // Pieces that make and break the patterns, in every letter case.
  const std::vector<std::string> pieces = {"sip:", "SIP:", "sIp:", "tel:", "TEL:", "s",  "i", "p", ":",  "t", "@",
                                           ";",    ">",    "<",    "\"",   " ",    "\t", "1", "a", "\n", "\r"};
  std::mt19937 rng(20240527);
  for (int i = 0; i < 40000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    SCOPED_TRACE("[" + s + "]");
    ASSERT_EQ(engine::userFromUri(s), ref.user(s));
    ASSERT_EQ(engine::displayNameFromUri(s), ref.name(s));
  }
}

TEST(SipHeadersInputTest, MegabyteTextsAreRead) {
  const size_t mb = 1 << 20;
  const std::string run(mb, '7');
  struct Case {
    const char* name;
    std::string uri;
    std::string user;
    std::string display;
  };
  std::string manySchemes;
  for (size_t i = 0; i < mb / 4; ++i) manySchemes += "sIp:";
  std::string manyQuotes(mb, '"');
  std::string manyTels;
  for (size_t i = 0; i < mb / 5; ++i) manyTels += "tel:;";
  const Case cases[] = {
      {"a long user", "<sip:" + run + "@pbx>", run, run},
      {"a long quoted name", "\"" + run + "\" <sip:1001@pbx>", "1001", run},
      {"a long bare name", run + " <sip:1001@pbx>", "1001", run},
      {"a long tel number", "tel:" + run, run, run},
      {"a user without its at sign", "sip:" + run, "sip:" + run, "sip:" + run},
      {"schemes without end", manySchemes, manySchemes, manySchemes},
      {"schemes, then a user", manySchemes + "1001@pbx", manySchemes.substr(4) + "1001",
       manySchemes.substr(4) + "1001"},
      {"quotation marks only", manyQuotes, manyQuotes, manyQuotes},
      {"empty tel numbers, then one", manyTels + "tel:55", "55", "55"},
      {"an open quote", "\"" + run, "\"" + run, "\"" + run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(engine::userFromUri(c.uri) == c.user);
    EXPECT_TRUE(engine::displayNameFromUri(c.uri) == c.display);
  }
  std::string message = "INVITE sip:1001@pbx SIP/2.0\r\nSubject: " + run + "\r\nx-fsuuid:" + run + "\r\n\r\n";
  EXPECT_TRUE(engine::headerValue(message, "X-FSUUID") == run);
  EXPECT_EQ(engine::headerValue(std::string(mb, ':'), "CC_Q"), "");
}

}  // namespace
