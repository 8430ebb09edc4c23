#include "core/pidf.h"

// libxml2's headers give its types and declarations only: the library is
// not linked but opened at the first document (core/lazy_library.h), and
// every call goes through PidfReader::Xml.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "core/lazy_library.h"
#include "core/log.h"

namespace sipstack::core {

struct PidfReader::Xml {
  explicit Xml(const char* soname) : library(soname) {}

  // Opens the library and looks its functions up, once; false (logged by
  // LazyLibrary) when it cannot be opened or lacks one of them.
  bool load() {
    std::call_once(loaded_, [this] {
      find("xmlInitParser", initParser);
      find("xmlNewParserCtxt", newParserCtxt);
      find("xmlFreeParserCtxt", freeParserCtxt);
      find("xmlCtxtReadMemory", ctxtReadMemory);
      find("xmlStopParser", stopParser);
      find("xmlFreeDoc", freeDoc);
      find("xmlDocGetRootElement", docGetRootElement);
      find("xmlNodeGetContent", nodeGetContent);
      find("xmlGetProp", getProp);
      find("xmlFree", freeHook);
      ok_ = initParser && newParserCtxt && freeParserCtxt && ctxtReadMemory && stopParser && freeDoc &&
            docGetRootElement && nodeGetContent && getProp && freeHook;
      if (ok_) initParser();
    });
    return ok_;
  }

  // What libxml2 allocated for us goes back through its own free hook.
  void release(void* p) const { (*freeHook)(p); }

  LazyLibrary library;
  decltype(::xmlInitParser)* initParser = nullptr;
  decltype(::xmlNewParserCtxt)* newParserCtxt = nullptr;
  decltype(::xmlFreeParserCtxt)* freeParserCtxt = nullptr;
  decltype(::xmlCtxtReadMemory)* ctxtReadMemory = nullptr;
  decltype(::xmlStopParser)* stopParser = nullptr;
  decltype(::xmlFreeDoc)* freeDoc = nullptr;
  decltype(::xmlDocGetRootElement)* docGetRootElement = nullptr;
  decltype(::xmlNodeGetContent)* nodeGetContent = nullptr;
  decltype(::xmlGetProp)* getProp = nullptr;
  xmlFreeFunc* freeHook = nullptr;  // the variable xmlFree (xmlMemSetup may change it)

 private:
  template <class T>
  void find(const char* name, T*& to) {
    to = reinterpret_cast<T*>(library.symbol(name));
  }

  std::once_flag loaded_;
  bool ok_ = false;  // set once under loaded_
};

namespace {

// Element names are compared without their namespace prefix: exchanges
// differ in the prefixes they bind (dm:, rpid:, none).
bool named(const xmlNode* n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && n->name && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

const xmlNode* child(const xmlNode* parent, const char* name) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (named(c, name)) return c;
  return nullptr;
}

// The element's text as sent (a note is the status text, whose leading
// blank means something to the busy-lamp keys).
std::string textOf(const PidfReader::Xml& xml, const xmlNode* n) {
  if (!n) return {};
  xmlChar* t = xml.nodeGetContent(n);
  if (!t) return {};
  std::string s(reinterpret_cast<const char*>(t));
  xml.release(t);
  return s;
}

// A token such as <basic>'s "open", without the blanks around it.
std::string tokenOf(const PidfReader::Xml& xml, const xmlNode* n) {
  const std::string s = textOf(xml, n);
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string attr(const PidfReader::Xml& xml, const xmlNode* n, const char* name) {
  xmlChar* v = xml.getProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string s(reinterpret_cast<const char*>(v));
  xml.release(v);
  return s;
}

struct DocFree {
  const PidfReader::Xml* xml;
  void operator()(xmlDoc* d) const { xml->freeDoc(d); }
};
struct CtxtFree {
  const PidfReader::Xml* xml;
  void operator()(xmlParserCtxt* c) const { xml->freeParserCtxt(c); }
};

// The library of the parse under way on this thread, for refuseDtd (a SAX
// callback gets only the parser context).
thread_local const PidfReader::Xml* tParsing = nullptr;

// Marks a parse that met a document type declaration (set as the context's
// _private by refuseDtd).
char gDtdSeen;

// SAX start of a <!DOCTYPE ...>, with or without an internal subset: the
// parse stops here, before any declaration in it is read.
void refuseDtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  ctxt->_private = &gDtdSeen;
  tParsing->stopParser(ctxt);
}

// The first `max` bytes of s, less the start of a character cut in two.
std::string cutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

PidfReader::PidfReader(const char* xmlLibrary) : xml_(std::make_unique<Xml>(xmlLibrary)) {}

PidfReader::~PidfReader() = default;

bool PidfReader::parse(const std::string& body, PidfDocument& out) const {
  if (body.empty() || body.size() > kMaxPidfBytes) return false;
  if (!xml_->load()) {
    stackLog(kLogError, "sipstack", "presence document refused: the XML library is not available");
    return false;
  }
  const Xml& xml = *xml_;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xml.newParserCtxt(), CtxtFree{&xml});
  if (!ctxt || !ctxt->sax) return false;
  ctxt->sax->internalSubset = refuseDtd;
  // Entities are left as references (no XML_PARSE_NOENT), no DTD is loaded
  // (no XML_PARSE_DTDLOAD) and nothing is fetched; a DTD stops the parse.
  const int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  tParsing = &xml;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xml.ctxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), "presence.xml", nullptr, opts),
      DocFree{&xml});
  tParsing = nullptr;
  if (!doc || ctxt->_private == &gDtdSeen || doc->intSubset || doc->extSubset) return false;
  const xmlNode* root = xml.docGetRootElement(doc.get());
  if (!named(root, "presence")) return false;

  PidfDocument d;
  std::string tupleNote, personNote, docNote;
  for (const xmlNode* n = root->children; n; n = n->next) {
    if (named(n, "tuple")) {
      const xmlNode* basic = child(child(n, "status"), "basic");
      if (basic) {
        d.hasTuple = true;
        if (tokenOf(xml, basic) == "open") d.open = true;
      }
      if (tupleNote.empty()) tupleNote = textOf(xml, child(n, "note"));
    } else if (named(n, "person")) {
      if (d.rpidId.empty()) d.rpidId = attr(xml, n, "id");
      if (personNote.empty()) personNote = textOf(xml, child(n, "note"));
      for (const xmlNode* a = child(n, "activities") ? child(n, "activities")->children : nullptr; a; a = a->next) {
        if (d.activity != PJRPID_ACTIVITY_UNKNOWN) break;
        if (named(a, "away"))
          d.activity = PJRPID_ACTIVITY_AWAY;
        else if (named(a, "busy"))
          d.activity = PJRPID_ACTIVITY_BUSY;
      }
    } else if (named(n, "note")) {
      if (docNote.empty()) docNote = textOf(xml, n);
    }
  }
  d.note = !tupleNote.empty() ? tupleNote : !personNote.empty() ? personNote : docNote;
  d.noteBytes = d.note.size();
  d.note = cutUtf8(d.note, kMaxPresenceNoteBytes);
  out = std::move(d);
  return true;
}

bool parsePidf(const std::string& body, PidfDocument& out) {
  // Never destroyed: a stack thread may read a document while the process
  // exits.
  static const PidfReader* reader = new PidfReader(SIPSTACK_LIBXML2_SONAME);
  return reader->parse(body, out);
}

PresenceStatus presenceOf(const PidfDocument& doc) {
  PresenceStatus st;
  st.note = doc.note;
  st.activity = doc.activity;
  st.rpidId = doc.rpidId;
  if (!doc.hasTuple) return st;  // unknown, "?"
  st.status = doc.open ? PJSUA_BUDDY_STATUS_ONLINE : PJSUA_BUDDY_STATUS_OFFLINE;
  st.statusText = !doc.note.empty() ? doc.note : std::string(doc.open ? "Online" : "Offline");
  return st;
}

}  // namespace sipstack::core
