// Reading a presence document (application/pidf+xml with the RPID and data
// model extensions) into what a buddy reports. Any thread; no libre.
#pragma once

#include <string>

#include "sipstack/buddy.h"

namespace sipstack::core {

// The longest document read (larger ones are refused) and the longest note
// kept (a longer one is cut, at a character boundary; it becomes the status
// text, which every busy-lamp report and log line carries).
constexpr size_t kMaxPidfBytes = 1u << 20;
constexpr size_t kMaxPresenceNoteBytes = 1024;

struct PidfDocument {
  bool hasTuple = false;   // at least one <tuple> with a <basic> status
  bool open = false;       // some tuple's basic status is "open"
  std::string note;        // a tuple's note, else the person's, else the document's
  size_t noteBytes = 0;    // the note's length as sent (above note.size() when cut)
  pjrpid_activity activity = PJRPID_ACTIVITY_UNKNOWN;
  std::string rpidId;      // id of the <person> element
};

// false (out untouched) when the text is not a well-formed <presence> document,
// is larger than kMaxPidfBytes or has a document type declaration (a DTD is
// where entities are declared; presence needs none). Time and memory are
// linear in the body: no DTD, no entity substitution, no network.
bool parsePidf(const std::string& body, PidfDocument& out);

// The status a document gives: open/closed, "?" without a tuple.
PresenceStatus presenceOf(const PidfDocument& doc);

}  // namespace sipstack::core
