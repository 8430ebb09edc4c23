/*
 * Turns the presence of one extension into the fields of two kinds of event and writes them as
 * JSON. A live change goes through splitStatusText into liveUpdate and then dssUpdateJson; a
 * snapshot goes through snapshotStatus, whose result bulkEntry combines with a second status text
 * for bulkEntryJson. The live path compares the exact leading word, while the snapshot searches
 * the whole text, so "\tRing 55" is Idle live but ringing in a snapshot.
 */
#include "store/presence_mapping.h"

#include "common/json_builder.h"

namespace store {

namespace {

const std::string kOnThePhone = "On The Phone";

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
bool isCallState(const std::string& s) { return s == "dial" || s == "ringing" || s == "talk" || s == "hold"; }

}  // namespace

StatusWord splitStatusText(const std::string& text) {
  StatusWord w;
  // Tested before the cut at the first blank, which would otherwise leave "On" as the word and
  // "The Phone 1234" as the party.
  if (startsWith(text, kOnThePhone)) {
    w.word = kOnThePhone;
    if (text.size() > kOnThePhone.size()) w.remoteParty = text.substr(kOnThePhone.size() + 1);
    return w;
  }
  // A leading blank gives position 0 and so an empty word, which liveUpdate turns into skip.
  auto blank = text.find(' ');
  if (blank == std::string::npos) {
    w.word = text;
    return w;
  }
  w.word = text.substr(0, blank);
  w.remoteParty = text.substr(blank + 1);
  return w;
}

DssUpdate liveUpdate(const PresenceView& p) {
  DssUpdate u;
  StatusWord w = splitStatusText(p.statusText);
  if (w.word.empty()) {
    u.skip = true;
    return u;
  }
  // Park words go before the registration check, so a park update is made even with status 0 or 2.
  if (w.word == "Park-In" || w.word == "Park-Out") {
    u.park = true;
    u.dssStatus = w.word == "Park-In" ? "park-in" : "park-out";
    u.remoteParty = w.remoteParty;
    return u;
  }
  if (p.status == 0 || p.status == 2) {
    u.registrationStatus = "unregistered";
    u.dssStatus = "unregistered";
    return u;
  }
  u.registrationStatus = "registered";
  // Each word but "Call" gives "recipient", even one that ends as Idle below; bulkEntry instead
  // clears the direction outside a call.
  u.direction = w.word == "Call" ? "initiator" : "recipient";
  u.remoteParty = w.remoteParty;
  if (w.word == "Call") {
    u.dssStatus = "dial";
  } else if (w.word == "Ring") {
    u.dssStatus = "ringing";
  } else if (w.word == "Talk" || w.word == kOnThePhone) {
    u.dssStatus = "talk";
  } else if (w.word == "Hold") {
    u.dssStatus = "hold";
  } else {
    // Unlisted words end here too: "Do Not Disturb" splits into "Do" and "Not Disturb", and that
    // rest is no party, so it is cleared.
    u.dssStatus = "Idle";
    u.remoteParty.clear();
  }
  u.callStatus = u.dssStatus;
  return u;
}

std::string snapshotStatus(const PresenceView& p) {
  if (p.status == 2 || p.status == 0) return "unregistered";
  const std::string& t = p.statusText;
  if (!t.empty()) {
    // The first match wins and case counts: a text holding both "Call" and "Hold" is "dial".
    if (contains(t, "Call")) return "dial";
    if (contains(t, "Ring")) return "ringing";
    if (contains(t, "Talk")) return "talk";
    if (contains(t, "On The Phone")) return "talk";
    if (contains(t, "Hold")) return "hold";
    if (contains(t, "Available") || contains(t, "Idle")) return "Idle";
    if (contains(t, "Park-In")) return "park-in";
    if (contains(t, "Park-Out")) return "park-out";
    if (contains(t, "DND") || contains(t, "Do Not Disturb")) return "dnd";
    if (contains(t, "Away")) return "away";
  }
  // Reached only when the status text is empty or holds none of the words above; park, DND and
  // away words are not looked for in the note.
  const std::string& n = p.note;
  if (!n.empty()) {
    if (contains(n, "Call")) return "dial";
    if (contains(n, "Ring")) return "ringing";
    if (contains(n, "Talk") || contains(n, "On The Phone")) return "talk";
    if (contains(n, "Hold")) return "hold";
    if (contains(n, "Available")) return "Idle";
  }
  if (p.activity == 2) return "talk";
  if (p.activity == 1) return "away";
  return "Idle";
}

BulkEntry bulkEntry(const std::string& dssStatus, const std::string* statusText) {
  BulkEntry e;
  e.dssStatus = dssStatus;
  const bool registered = dssStatus != "unregistered" && dssStatus != "unknown";
  e.registrationStatus = registered ? "registered" : "unregistered";
  if (!registered) return e;
  e.callStatus = dssStatus;
  // Without the text even a "dial" entry keeps an empty direction and party.
  if (!statusText) return e;
  const std::string& t = *statusText;
  if (startsWith(t, kOnThePhone)) {
    if (t.size() > kOnThePhone.size()) e.remoteParty = t.substr(kOnThePhone.size() + 1);
  } else {
    auto blank = t.find(' ');
    if (blank != std::string::npos && blank + 1 < t.size()) e.remoteParty = t.substr(blank + 1);
  }
  // Status and text come from separate reads and may disagree: "Call 12" with "ringing" still
  // gives "initiator".
  if (startsWith(t, "Call") || dssStatus == "dial")
    e.direction = "initiator";
  else if (dssStatus == "ringing" || dssStatus == "talk" || dssStatus == "hold")
    e.direction = "recipient";
  if (!isCallState(dssStatus)) {
    e.direction.clear();
    e.remoteParty.clear();
  }
  return e;
}

std::string dssUpdateJson(const std::string& extension, const DssUpdate& u) {
  common::JsonBuilder b;
  b.set("contactId", extension).set("dssStatus", u.dssStatus);
  if (u.park) return b.set("remoteParty", u.remoteParty).build();
  return b.set("registrationStatus", u.registrationStatus)
      .set("callStatus", u.callStatus)
      .set("direction", u.direction)
      .set("remoteParty", u.remoteParty)
      .build();
}

std::string bulkEntryJson(const std::string& extension, const BulkEntry& e) {
  return common::JsonBuilder()
      .set("contactId", extension)
      .set("dssStatus", e.dssStatus)
      .set("registrationStatus", e.registrationStatus)
      .set("callStatus", e.callStatus)
      .set("direction", e.direction)
      .set("remoteParty", e.remoteParty)
      .build();
}

}  // namespace store
