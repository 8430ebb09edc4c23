// Presence documents as exchanges send them, read into a buddy's presence.
#include <gtest/gtest.h>

#include "core/pidf.h"

using namespace sipstack;
using sipstack::core::PidfDocument;

namespace {

// Opens the presence element and leaves it open for doc() to close. The default namespace lets a
// case write tuple, status and note without a prefix, while person elements need dm: and
// activities need rpid:, as bound here.
const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
    "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:2001@example.com\">\n";

// Supplies the closing tag that kHead lacks, so the result is well-formed only if inner is. A case
// that needs another root element or prefix has to spell out its whole document instead.
std::string doc(const std::string& inner) { return std::string(kHead) + inner + "</presence>\n"; }

// Each case goes through both steps: parsePidf() fills a PidfDocument from the text, then
// presenceOf() derives the buddy's presence from it.
TEST(Pidf, DocumentsReadIntoStatusNoteAndActivity) {
  struct Case {
    const char* name;
    std::string body;
    pjsua_buddy_status status;
    // The expected statusText: the note when a tuple gives a status and a note exists, otherwise
    // Online or Offline. With no tuple it is "?", and the note shows up only in the note field.
    const char* text;
    const char* note;
    // Busy and away have values of their own here; another activity such as on-the-phone reads as
    // unknown, the same as no activity at all.
    pjrpid_activity activity;
  };
  const std::string open = "<tuple id=\"t1\"><status><basic>open</basic></status></tuple>";
  const std::string closed = "<tuple id=\"t1\"><status><basic>closed</basic></status></tuple>";
  const Case cases[] = {
      {"open without a note", doc(open), PJSUA_BUDDY_STATUS_ONLINE, "Online", "", PJRPID_ACTIVITY_UNKNOWN},
      {"closed without a note", doc(closed), PJSUA_BUDDY_STATUS_OFFLINE, "Offline", "", PJRPID_ACTIVITY_UNKNOWN},
      {"tuple note", doc("<tuple id=\"t1\"><status><basic>open</basic></status><note>Talk 1234</note></tuple>"),
       PJSUA_BUDDY_STATUS_ONLINE, "Talk 1234", "Talk 1234", PJRPID_ACTIVITY_UNKNOWN},
      {"person note and busy activity",
       doc(open + "<dm:person id=\"p7\"><rpid:activities><rpid:busy/></rpid:activities>"
                  "<dm:note>On The Phone 1234</dm:note></dm:person>"),
       PJSUA_BUDDY_STATUS_ONLINE, "On The Phone 1234", "On The Phone 1234", PJRPID_ACTIVITY_BUSY},
      {"away activity, no note",
       doc(open + "<dm:person id=\"p7\"><rpid:activities><rpid:away/></rpid:activities></dm:person>"),
       PJSUA_BUDDY_STATUS_ONLINE, "Online", "", PJRPID_ACTIVITY_AWAY},
      {"other activity", doc(open + "<dm:person id=\"p7\"><rpid:activities><rpid:on-the-phone/></rpid:activities>"
                                    "</dm:person>"),
       PJSUA_BUDDY_STATUS_ONLINE, "Online", "", PJRPID_ACTIVITY_UNKNOWN},
      {"document-level note with a closed tuple", doc(closed + "<note>Park-In 701</note>"),
       PJSUA_BUDDY_STATUS_OFFLINE, "Park-In 701", "Park-In 701", PJRPID_ACTIVITY_UNKNOWN},
      {"tuple note wins over the person's",
       doc("<tuple id=\"t1\"><status><basic>open</basic></status><note>Ring 1234</note></tuple>"
           "<dm:person id=\"p1\"><dm:note>Idle</dm:note></dm:person>"),
       PJSUA_BUDDY_STATUS_ONLINE, "Ring 1234", "Ring 1234", PJRPID_ACTIVITY_UNKNOWN},
      {"one open tuple among closed ones",
       doc(closed + "<tuple id=\"t2\"><status><basic>open</basic></status></tuple>"), PJSUA_BUDDY_STATUS_ONLINE,
       "Online", "", PJRPID_ACTIVITY_UNKNOWN},
      {"no tuple: unknown, the note kept apart",
       doc("<dm:person id=\"p1\"><dm:note>Call 1234</dm:note></dm:person>"), PJSUA_BUDDY_STATUS_UNKNOWN, "?",
       "Call 1234", PJRPID_ACTIVITY_UNKNOWN},
      {"prefixed elements", "<?xml version=\"1.0\"?><p:presence xmlns:p=\"urn:ietf:params:xml:ns:pidf\" "
                            "entity=\"sip:2001@x\"><p:tuple id=\"a\"><p:status><p:basic>open</p:basic></p:status>"
                            "<p:note>Hold 55</p:note></p:tuple></p:presence>",
       PJSUA_BUDDY_STATUS_ONLINE, "Hold 55", "Hold 55", PJRPID_ACTIVITY_UNKNOWN},
      // The note is the status text as sent: its blanks are part of it.
      {"blanks around the note",
       doc("<tuple id=\"t1\"><status><basic> open </basic></status><note> Talk 1234 </note></tuple>"),
       PJSUA_BUDDY_STATUS_ONLINE, " Talk 1234 ", " Talk 1234 ", PJRPID_ACTIVITY_UNKNOWN},
      {"a note of blanks only", doc(open + "<dm:person id=\"p1\"><dm:note>  </dm:note></dm:person>"),
       PJSUA_BUDDY_STATUS_ONLINE, "  ", "  ", PJRPID_ACTIVITY_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document for each case, so a note or status left by the previous one cannot make this
    // one pass.
    PidfDocument d;
    // A refused document ends the whole test here, since the checks below would have nothing to
    // read; those only record a mismatch and go on.
    ASSERT_TRUE(core::parsePidf(c.body, d));
    PresenceStatus st = core::presenceOf(d);
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.statusText, c.text);
    EXPECT_EQ(st.note, c.note);
    EXPECT_EQ(st.activity, c.activity);
  }
}

TEST(Pidf, RefusesWhatIsNotAPresenceDocument) {
  const std::string bad[] = {
      "",
      "Talk 1234",
      "<presence><tuple>",                          // not well-formed
      "<?xml version=\"1.0\"?><dialog-info/>",       // another document type
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    PidfDocument d;
    // A marker to show that a refused document leaves the caller's object as it was.
    d.note = "untouched";
    EXPECT_FALSE(core::parsePidf(b, d));
    EXPECT_EQ(d.note, "untouched");
  }
}

// A document type declaration is where entities are declared: a document
// with one is refused before any of it is read, whatever it declares.
TEST(Pidf, DocumentsWithADocumentTypeAreRefused) {
  // The note refers to an entity x that the body itself does not declare. Each case below puts a
  // different document type in front of this same body.
  const std::string body =
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:2001@x\"><tuple id=\"a\">"
      "<status><basic>open</basic></status><note>A&x;</note></tuple></presence>";
  // Entities nested ten deep: x0 is "ha" and each later one is ten references to the one before,
  // so x1 is 20 bytes, x2 is 200 and x10 would be 20 billion. The text itself stays tiny, so a
  // size limit on the input would not stop it.
  std::string laughs = "<!DOCTYPE presence [<!ENTITY x0 \"ha\">";
  for (int i = 1; i <= 10; ++i) {
    laughs += "<!ENTITY x" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&x" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  // Ties the chain to the name the body uses, so that expanding the note would expand all of it.
  laughs += "<!ENTITY x \"&x10;\">]>";
  const std::pair<const char*, std::string> cases[] = {
      {"an external entity", "<!DOCTYPE presence [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"},
      {"nested entities", laughs},
      {"one large entity", "<!DOCTYPE presence [<!ENTITY x \"" + std::string(100000, 'a') + "\">]>"},
      {"a parameter entity", "<!DOCTYPE presence [<!ENTITY % p \"<!ENTITY x 'y'>\"> %p;]>"},
      {"an external DTD", "<!DOCTYPE presence SYSTEM \"http://127.0.0.1:9/pidf.dtd\">"},
      {"a bare document type", "<!DOCTYPE presence>"},
  };
  for (const auto& [name, doctype] : cases) {
    SCOPED_TRACE(name);
    PidfDocument d;
    d.note = "untouched";
    // The XML declaration must come first and the document type before the root element, so the
    // parts are joined in this order.
    EXPECT_FALSE(core::parsePidf("<?xml version=\"1.0\"?>\n" + doctype + "\n" + body, d));
    EXPECT_EQ(d.note, "untouched");
  }
  // Without a document type only the predefined entities exist.
  PidfDocument d;
  EXPECT_FALSE(core::parsePidf(body, d));
  // Swaps the four characters "A&x;" for a predefined entity and a character reference, neither of
  // which needs a declaration: &amp; gives "&" and &#x41; gives "A", hence "A&BA".
  const std::string plain = body.substr(0, body.find("A&x;")) + "A&amp;B&#x41;" + body.substr(body.find("A&x;") + 4);
  ASSERT_TRUE(core::parsePidf(plain, d));
  EXPECT_EQ(d.note, "A&BA");
}

TEST(Pidf, SizesAreBounded) {
  // The note is cut to 1 KiB without splitting a character (2-byte letters
  // put the boundary inside one).
  const std::string accented = std::string(1023, 'a') + "\xc3\xa9\xc3\xa9";
  PidfDocument d;
  ASSERT_TRUE(core::parsePidf(
      doc("<tuple id=\"t\"><status><basic>open</basic></status><note>" + accented + "</note></tuple>"), d));
  // The note is 1023 + 2 + 2 = 1027 bytes. A cut at 1024 would keep half of the first accented
  // letter, so the whole letter goes and 1023 bytes remain.
  EXPECT_EQ(d.note, std::string(1023, 'a'));
  // noteBytes holds the length before the cut, 1027 here, so a reader of the document can tell
  // that the note was shortened.
  EXPECT_EQ(d.noteBytes, accented.size());
  EXPECT_EQ(core::presenceOf(d).statusText, std::string(1023, 'a'));

  // A note of most of a mebibyte, the largest document read.
  const std::string head = "<tuple id=\"t\"><status><basic>open</basic></status><note>";
  const std::string tail = "</note></tuple>";
  // The document with an empty note; its size is the overhead to subtract so that the filler
  // brings the total to exactly kMaxPidfBytes.
  const std::string skeleton = doc(head + tail);
  const std::string largest = doc(head + std::string(core::kMaxPidfBytes - skeleton.size(), 'n') + tail);
  ASSERT_EQ(largest.size(), core::kMaxPidfBytes);
  ASSERT_TRUE(core::parsePidf(largest, d));
  // One-byte letters leave no character to split, so the note fills its limit exactly.
  EXPECT_EQ(d.note, std::string(core::kMaxPresenceNoteBytes, 'n'));
  EXPECT_EQ(d.noteBytes, core::kMaxPidfBytes - skeleton.size());
  // One more filler byte puts the document just over the bound, which shows that the bound itself
  // is still accepted.
  EXPECT_FALSE(core::parsePidf(doc(head + std::string(core::kMaxPidfBytes - skeleton.size() + 1, 'n') + tail), d));

  // Nesting far deeper than any presence document: refused, not recursed into.
  std::string deep;
  // A reader that called itself for each level could run out of stack here and take the process
  // down, rather than return false.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(core::parsePidf(doc(deep), d));
}

}  // namespace
