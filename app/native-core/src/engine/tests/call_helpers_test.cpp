// The pure helpers of the call code: URI and header reading, VIP queues and
// the numbers a SIP URI can carry.
#include <gtest/gtest.h>

#include "engine/sip_headers.h"
#include "engine/sip_manager.h"

namespace {

// Checks the pure string helpers with tables of literals: each test loops over its rows, passes
// one to a helper and compares the result. TextCase pairs input with expected output for the two
// URI tests, while the header test has its own row type and the last two tests loop over accepted
// and refused strings separately. EXPECT lets later rows run after a failure, and SCOPED_TRACE
// names the failing input.
struct TextCase {
  const char* in;
  const char* out;
};

TEST(SipHeadersTest, UserFromUri) {
  // Without a user part the input comes back whole: "sip:pbx.example" has no "@".
  for (const TextCase& c : {TextCase{"\"Alice\" <sip:1001@pbx.example;transport=udp>", "1001"},
                            TextCase{"<SIP:1001@pbx.example>", "1001"}, TextCase{"tel:+100;phone-context=x", "+100"},
                            TextCase{"1001", "1001"}, TextCase{"sip:pbx.example", "sip:pbx.example"},
                            TextCase{"sips-only", "sips-only"}, TextCase{"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(engine::userFromUri(c.in), c.out);
  }
}

TEST(SipHeadersTest, DisplayNameFromUri) {
  // A missing name falls back to the user part, but an empty quoted name does not: it comes back
  // as its two quotes.
  for (const TextCase& c :
       {TextCase{"\"Alice Smith\" <sip:1001@pbx.example>", "Alice Smith"},
        TextCase{"Alice Smith <sip:1001@pbx.example>", "Alice Smith"},
        TextCase{"  \tAlice Smith \t<sip:1001@pbx.example>", "Alice Smith"},
        TextCase{"<sip:1001@pbx.example>", "1001"}, TextCase{"   <sip:1001@pbx.example>", "1001"},
        TextCase{"sip:1001@pbx.example", "1001"}, TextCase{"\"\" <sip:1001@pbx.example>", "\"\""},
        TextCase{"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(engine::displayNameFromUri(c.in), c.out);
  }
}

TEST(SipHeadersTest, HeaderValue) {
  struct Case {
    const char* message;
    const char* header;
    const char* value;
  };
  // One space after the colon is dropped, so two leave " abc". Names match inside longer ones:
  // CC_Q finds the earlier X-CC_Q line and yields "first".
  for (const Case& c : {Case{"INVITE x\r\nX-FSUUID: abc\r\nTo: y\r\n", "X-FSUUID", "abc"},
                        Case{"INVITE x\r\nx-fsuuid: abc\r\n", "X-FSUUID", "abc"},
                        Case{"INVITE x\r\nX-FSUUID:abc\r\n", "X-FSUUID", "abc"},
                        Case{"INVITE x\r\nX-FSUUID:  abc\r\n", "X-FSUUID", " abc"},
                        Case{"INVITE x\r\nTo: y\r\n", "X-FSUUID", ""},
                        Case{"INVITE x\r\nX-FSUUID: tail", "X-FSUUID", "tail"},
                        Case{"INVITE x\r\nX-CC_Q: first\r\nCC_Q: second\r\n", "CC_Q", "first"},
                        Case{"", "X-FSUUID", ""}, Case{"X-FSUUID: a", "", ""}}) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(engine::headerValue(c.message, c.header), c.value);
  }
}

TEST(CallHelpersTest, VipQueues) {
  for (const char* vip : {"sales_AV", "sales_av", " SALES_AV\r", "\tsales_AV \r\n", "_av"}) {
    SCOPED_TRACE(vip);
    EXPECT_TRUE(engine::isVipQueue(vip));
  }
  // The suffix needs its underscore and must end the trimmed name.
  for (const char* plain : {"av", "sales_avx", "", "   ", "sales"}) {
    SCOPED_TRACE(plain);
    EXPECT_FALSE(engine::isVipQueue(plain));
  }
}

TEST(CallHelpersTest, DialableNumbers) {
  for (const char* ok : {"2001", "+4930123", "*72", "2001;x=1", "a-b_c.d!e~f*g'h(i)j&k=l+m$n,o;p?q/r", "20%41",
                         "#31#", "*72#2001"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(engine::isDialableNumber(ok));
  }
  // A line break would start a new header line in a SIP message; "%" needs two hex digits.
  for (const char* bad : {"", "20 01", "2001\r\nX: y", "2001\n", "a@b", "<2001>", "\"2001\"", "sip:2001", "20%4",
                          "20%zz", "\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(engine::isDialableNumber(bad));
  }
}

}  // namespace
