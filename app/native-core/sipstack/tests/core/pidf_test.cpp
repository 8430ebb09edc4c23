// Presence documents as exchanges send them, read into a buddy's presence.
#include <gtest/gtest.h>

#include "core/pidf.h"

using namespace sipstack;
using sipstack::core::PidfDocument;

namespace {

const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
    "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:2001@example.com\">\n";

std::string doc(const std::string& inner) { return std::string(kHead) + inner + "</presence>\n"; }

TEST(Pidf, DocumentsReadIntoStatusNoteAndActivity) {
  struct Case {
    const char* name;
    std::string body;
    pjsua_buddy_status status;
    const char* text;
    const char* note;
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
                            "<p:note> Hold 55 </p:note></p:tuple></p:presence>",
       PJSUA_BUDDY_STATUS_ONLINE, "Hold 55", "Hold 55", PJRPID_ACTIVITY_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PidfDocument d;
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
    d.note = "untouched";
    EXPECT_FALSE(core::parsePidf(b, d));
    EXPECT_EQ(d.note, "untouched");
  }
}

// An entity that names a file is not read into the note.
TEST(Pidf, ExternalEntitiesAreNotLoaded) {
  const std::string body =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE presence [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n"
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:2001@x\"><tuple id=\"a\">"
      "<status><basic>open</basic></status><note>A&x;</note></tuple></presence>";
  PidfDocument d;
  if (core::parsePidf(body, d)) {
    EXPECT_EQ(d.note, "A");
  }
}

}  // namespace
