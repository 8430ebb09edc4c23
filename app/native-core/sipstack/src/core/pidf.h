// Reading a presence document (application/pidf+xml with the RPID and data
// model extensions) into what a buddy reports. Any thread; no libre.
#pragma once

#include <string>

#include "sipstack/buddy.h"

namespace sipstack::core {

struct PidfDocument {
  bool hasTuple = false;   // at least one <tuple> with a <basic> status
  bool open = false;       // some tuple's basic status is "open"
  std::string note;        // a tuple's note, else the person's, else the document's
  pjrpid_activity activity = PJRPID_ACTIVITY_UNKNOWN;
  std::string rpidId;      // id of the <person> element
};

// false (out untouched) when the text is not a well-formed <presence> document.
// No network, no external entities.
bool parsePidf(const std::string& body, PidfDocument& out);

// The status a document gives: open/closed, "?" without a tuple.
PresenceStatus presenceOf(const PidfDocument& doc);

}  // namespace sipstack::core
