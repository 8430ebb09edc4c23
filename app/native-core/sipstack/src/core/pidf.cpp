#include "core/pidf.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace sipstack::core {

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
std::string textOf(const xmlNode* n) {
  if (!n) return {};
  xmlChar* t = xmlNodeGetContent(n);
  if (!t) return {};
  std::string s(reinterpret_cast<const char*>(t));
  xmlFree(t);
  return s;
}

// A token such as <basic>'s "open", without the blanks around it.
std::string tokenOf(const xmlNode* n) {
  const std::string s = textOf(n);
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// Marks a parse that met a document type declaration (set as the context's
// _private by refuseDtd).
char gDtdSeen;

// SAX start of a <!DOCTYPE ...>, with or without an internal subset: the
// parse stops here, before any declaration in it is read.
void refuseDtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  ctxt->_private = &gDtdSeen;
  xmlStopParser(ctxt);
}

// The first `max` bytes of s, less the start of a character cut in two.
std::string cutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

bool parsePidf(const std::string& body, PidfDocument& out) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  if (body.empty() || body.size() > kMaxPidfBytes) return false;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt || !ctxt->sax) return false;
  ctxt->sax->internalSubset = refuseDtd;
  // Entities are left as references (no XML_PARSE_NOENT), no DTD is loaded
  // (no XML_PARSE_DTDLOAD) and nothing is fetched; a DTD stops the parse.
  const int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), body.data(), static_cast<int>(body.size()), "presence.xml", nullptr, opts));
  if (!doc || ctxt->_private == &gDtdSeen || doc->intSubset || doc->extSubset) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!named(root, "presence")) return false;

  PidfDocument d;
  std::string tupleNote, personNote, docNote;
  for (const xmlNode* n = root->children; n; n = n->next) {
    if (named(n, "tuple")) {
      const xmlNode* basic = child(child(n, "status"), "basic");
      if (basic) {
        d.hasTuple = true;
        if (tokenOf(basic) == "open") d.open = true;
      }
      if (tupleNote.empty()) tupleNote = textOf(child(n, "note"));
    } else if (named(n, "person")) {
      if (d.rpidId.empty()) d.rpidId = attr(n, "id");
      if (personNote.empty()) personNote = textOf(child(n, "note"));
      for (const xmlNode* a = child(n, "activities") ? child(n, "activities")->children : nullptr; a; a = a->next) {
        if (d.activity != PJRPID_ACTIVITY_UNKNOWN) break;
        if (named(a, "away"))
          d.activity = PJRPID_ACTIVITY_AWAY;
        else if (named(a, "busy"))
          d.activity = PJRPID_ACTIVITY_BUSY;
      }
    } else if (named(n, "note")) {
      if (docNote.empty()) docNote = textOf(n);
    }
  }
  d.note = !tupleNote.empty() ? tupleNote : !personNote.empty() ? personNote : docNote;
  d.noteBytes = d.note.size();
  d.note = cutUtf8(d.note, kMaxPresenceNoteBytes);
  out = std::move(d);
  return true;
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
