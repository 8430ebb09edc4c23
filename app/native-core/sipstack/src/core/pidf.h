// Reading a presence document (application/pidf+xml with the RPID and data
// model extensions) into what a buddy reports. Any thread; no libre.
#pragma once

#include <memory>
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

// Reads presence documents with libxml2, opened (with ICU, which it brings
// along) at the first document read and not when the stack starts: most
// sessions never receive one. Any thread; the library is opened once.
class PidfReader {
 public:
  // xmlLibrary: the file name of libxml2 as dlopen() takes it.
  explicit PidfReader(const char* xmlLibrary);
  ~PidfReader();
  PidfReader(const PidfReader&) = delete;
  PidfReader& operator=(const PidfReader&) = delete;

  // false (out untouched) when the text is not a well-formed <presence>
  // document, is larger than kMaxPidfBytes or has a document type declaration
  // (a DTD is where entities are declared; presence needs none). Time and
  // memory are linear in the body: no DTD, no entity substitution, no
  // network. Also false, with a log line, when libxml2 cannot be loaded.
  bool parse(const std::string& body, PidfDocument& out) const;

  struct Xml;  // libxml2's functions, looked up when the library is opened

 private:
  std::unique_ptr<Xml> xml_;
};

// PidfReader::parse with the process's reader of the system's libxml2.
bool parsePidf(const std::string& body, PidfDocument& out);

// The status a document gives: open/closed, "?" without a tuple.
PresenceStatus presenceOf(const PidfDocument& doc);

}  // namespace sipstack::core
