/*
 * Matches a message's type name against one constant table and runs the handler found there.
 * dispatchGuiMessage parses the text, looks up the row and hands its handler a Request, which
 * carries the parsed message, the operations and a slot for a conversion error. A handler reads
 * the fields it needs and makes at most one call on GuiOperations; when a number does not convert
 * it returns early, and dispatchGuiMessage logs the slot afterwards. guiOperationTable is built
 * from the same rows, so the names it lists are the names that are matched.
 */
#include "addon/gui_dispatcher.h"

#include <exception>
#include <initializer_list>

#include "addon/gui_message.h"
#include "common/logger.h"

namespace addon {

namespace {

constexpr const char* kComponent = "NativeBridge";
// Counted in bytes, not characters, so the logged part may end in the middle of a multi-byte UTF-8
// character.
constexpr size_t kLoggedBytes = 200;

common::Logger& logger() { return common::Logger::getInstance(); }

// What one handler sees: the message, the operations, and the description of
// a number field that did not convert (the operation is then not called).
struct Request {
  // m refers to a local of dispatchGuiMessage and ops to its argument, so a Request must not be
  // kept after the handler returns.
  const GuiMessage& m;
  GuiOperations& ops;
  // Empty means that no conversion failed. dispatchGuiMessage goes by this string alone and
  // ignores the handler's result once it is set.
  std::string fieldError;

  std::string text(const char* key) const { return m.text(key); }
  // The first of the names whose text is not empty; "" when none is.
  std::string firstText(std::initializer_list<const char*> keys) const {
    // A name with an empty text is passed over just like one that gives nothing: for Number "" and
    // TargetNumber "200", bargeIn gets "200".
    for (const char* key : keys) {
      std::string v = m.text(key);
      if (!v.empty()) return v;
    }
    return "";
  }
  bool flag(const char* key) const { return m.flag(key, false); }
  // False (with fieldError set) when the field is there but does not convert.
  bool int32(const char* key, int32_t def, int32_t* out) { return m.int32Field(key, def, out, &fieldError); }
  bool int64(const char* key, int64_t def, int64_t* out) { return m.int64Field(key, def, out, &fieldError); }
  // Of two names for one number field, the first that is given (present,
  // not null and not the empty string); the second one otherwise.
  const char* givenKey(const char* first, const char* second) const {
    // Only null and the empty string count as not given. With Mode null and mode 2 the answer is
    // "mode"; with Mode "abc" it stays "Mode", so the bad value is reported as an error and not
    // hidden by the second name.
    const GuiMessage::Member* f = m.find(first);
    if (f && f->kind != GuiMessage::Kind::kNull && !(f->kind == GuiMessage::Kind::kString && f->text.empty()))
      return first;
    return second;
  }
};

using Handler = bool (*)(Request&);

// --- Calls ---
bool makeCall(Request& r) {
  const std::string number = r.text("Number");
  const std::string name = r.text("Name");
  const bool video = r.flag("isVideoCall");
  return r.ops.makeCall(number, name, video, r.text("SessionUuid"));
}
bool answerCall(Request& r) {
  const bool video = r.flag("isVideoCall");
  return r.ops.answerCall(r.text("CallId"), video);
}
bool rejectCall(Request& r) { return r.ops.rejectCall(r.text("CallId")); }
bool hangupCall(Request& r) { return r.ops.hangupCall(r.text("CallId")); }
bool hold(Request& r) { return r.ops.holdCall(r.text("CallId")); }
bool unhold(Request& r) { return r.ops.unholdCall(r.text("CallId")); }
// mute and unmute share setMute and differ only in the fixed flag; the wanted state comes from the
// type name, not from a field.
bool mute(Request& r) { return r.ops.setMute(r.text("CallId"), true); }
bool unmute(Request& r) { return r.ops.setMute(r.text("CallId"), false); }
bool dtmf(Request& r) {
  const std::string digits = r.text("Digit");
  return r.ops.sendDtmf(r.text("CallId"), digits);
}
bool blindTransfer(Request& r) {
  const std::string number = r.text("Number");
  return r.ops.blindTransfer(r.text("CallId"), number);
}
// CallId holds both call ids joined by a comma here. The text is passed on whole; nothing in the
// dispatcher splits it.
bool attendedTransfer(Request& r) {
  const std::string number = r.text("Number");
  return r.ops.attendedTransfer(r.text("CallId"), number);
}
bool completeTransfer(Request& r) { return r.ops.completeTransfer(r.text("CallId")); }
bool cancelTransfer(Request& r) { return r.ops.cancelTransfer(r.text("CallId")); }
bool startConference(Request& r) {
  const std::string number = r.text("Number");
  return r.ops.startConference(r.text("CallId"), number);
}
// The list may come under three names, and the first one with text wins. It is passed on as text,
// not split into ids.
bool mergeCalls(Request& r) {
  const std::string list = r.firstText({"UserList", "callIdList", "userList"});
  return r.ops.mergeCalls(r.text("CallId"), list);
}
bool hangupAll(Request& r) { return r.ops.hangupAll(); }
bool bargeIn(Request& r) { return r.ops.bargeIn(r.firstText({"Number", "TargetNumber"})); }
bool switchBargeMode(Request& r) {
  int32_t mode = 0;
  // true means that the type was recognised, not that the operation ran. The handlers that read
  // numbers all leave this way, and dispatchGuiMessage then finds fieldError set and logs it. A
  // missing mode is no error and becomes 0.
  if (!r.int32(r.givenKey("Mode", "mode"), 0, &mode)) return true;
  return r.ops.switchBargeMode(r.firstText({"CallId", "callId"}), mode);
}
bool disconnectBarge(Request& r) { return r.ops.disconnectBarge(r.text("CallId")); }
bool parkCall(Request& r) {
  const std::string target = r.firstText({"ParkTarget", "Number"});
  return r.ops.parkCall(r.text("CallId"), target);
}
// The shared name Number goes first here but last in parkCall: with Number "701" and ParkSlot "5"
// the call gets "701", while parkCall prefers ParkTarget over Number.
bool retrieveParkedCall(Request& r) {
  const std::string number = r.firstText({"Number", "ParkSlot"});
  return r.ops.retrieveParkedCall(number, r.text("SessionUuid"));
}

// --- Devices, state, account ---
bool switchAudioDevice(Request& r) {
  std::string type = r.firstText({"Type", "type"});
  // A message without a type is taken to mean the output device.
  if (type.empty()) type = "output";
  return r.ops.setAudioDevice(type, r.text("DeviceID"));
}
bool getAudioDevices(Request& r) { return r.ops.emitAudioDevices(); }
bool stateSnapshot(Request& r) { return r.ops.emitStateSnapshot(); }
bool forceReRegistration(Request& r) { return r.ops.forceReRegistration(); }

// --- Contacts and call history ---
bool loadContacts(Request& r) { return r.ops.loadContacts(); }
bool createContact(Request& r) {
  store::Contact c;
  c.name = r.text("name");
  c.number = r.text("number");
  c.department = r.text("department");
  c.isDss = r.flag("isDss");
  c.isFavorite = r.flag("isFavorite");
  // Read before the call is made, so a bad vipLevel drops the whole contact instead of creating
  // one with level 0.
  if (!r.int32("vipLevel", 0, &c.vipLevel)) return true;
  return r.ops.createContact(c);
}
// Reads the id and three text fields only. isDss, isFavorite and vipLevel stay as a new Contact
// has them, whatever the message says about them.
bool updateContact(Request& r) {
  store::Contact c;
  if (!r.int64("id", 0, &c.id)) return true;
  c.name = r.text("name");
  c.number = r.text("number");
  c.department = r.text("department");
  return r.ops.updateContact(c);
}
bool deleteContact(Request& r) {
  int64_t id = 0;
  // A missing id is not a conversion error: the operation is then called with 0. Only an id that
  // is there and does not convert skips the call.
  return r.int64("id", 0, &id) ? r.ops.deleteContact(id) : true;
}
bool toggleFavorite(Request& r) {
  int64_t id = 0;
  return r.int64("id", 0, &id) ? r.ops.toggleFavorite(id) : true;
}
bool setVip(Request& r) {
  int64_t id = 0;
  int32_t level = 0;
  // The test stops at the first failure, so when id is bad, level is not read and fieldError
  // describes id.
  if (!r.int64("id", 0, &id) || !r.int32("level", 0, &level)) return true;
  return r.ops.setVipLevel(id, level);
}
bool toggleDss(Request& r) {
  int64_t id = 0;
  return r.int64("id", 0, &id) ? r.ops.toggleDss(id) : true;
}
bool loadCdr(Request& r) {
  const std::string direction = r.text("direction");
  const std::string search = r.text("search");
  int32_t limit = 100;
  int32_t offset = 0;
  // Without these fields the call asks for 100 entries from offset 0. Each default is passed to
  // the conversion as well, so change it in both places.
  if (!r.int32("limit", 100, &limit) || !r.int32("offset", 0, &offset)) return true;
  return r.ops.loadCdr(direction, search, limit, offset);
}
bool clearCdr(Request& r) { return r.ops.clearCdr(); }

// --- Presence ---
bool addBuddy(Request& r) {
  const std::string extension = r.firstText({"extension", "Extension"});
  const std::string name = r.firstText({"name", "Name"});
  return r.ops.addBuddy(extension, name, r.firstText({"department", "Department"}));
}
bool removeBuddy(Request& r) { return r.ops.removeBuddy(r.firstText({"extension", "Extension"})); }
bool subscribeAllBuddies(Request& r) { return r.ops.subscribeAllBuddies(); }
bool getBuddyStatuses(Request& r) { return r.ops.getBuddyStatuses(); }

// operation serves as the label in log lines and in guiOperationTable; it is not compared with
// incoming types, so a name that should match must also stand in accepted. A row that lists one
// name leaves the second slot null.
struct Row {
  const char* operation;
  const char* accepted[2];  // the second may be null
  Handler handler;
  bool guarded;  // the operation's own exceptions are caught and logged
};

// Compared in this order, name by name.
const Row kRows[] = {
    {"make-call", {"make-call", "dial"}, makeCall, false},
    {"answer-call", {"accept-call", "answer-call"}, answerCall, false},
    {"reject-call", {"reject-call"}, rejectCall, false},
    {"hangup-call", {"hangup", "hangup-call"}, hangupCall, false},
    {"hold", {"send-hold", "hold"}, hold, false},
    {"unhold", {"send-unhold", "unhold"}, unhold, false},
    {"mute", {"send-mute", "mute"}, mute, false},
    {"unmute", {"send-unmute", "unmute"}, unmute, false},
    {"dtmf", {"send-dtmf", "dtmf"}, dtmf, false},
    {"blind-transfer", {"send-blind-transfer", "blind-transfer"}, blindTransfer, false},
    {"attended-transfer", {"send-attended-transfer", "attended-transfer"}, attendedTransfer, false},
    {"complete-transfer", {"send-complete-transfer", "complete-transfer"}, completeTransfer, false},
    {"cancel-transfer", {"send-cancel-transfer", "cancel-transfer"}, cancelTransfer, false},
    {"start-conference", {"send-conference", "start-conference"}, startConference, false},
    {"merge-calls", {"send-merge-calls", "merge-calls"}, mergeCalls, false},
    {"hangup-all", {"hangup-all"}, hangupAll, false},
    {"barge-in", {"send-barge", "barge-in"}, bargeIn, false},
    {"switch-barge-mode", {"send-switch-barge-mode", "switch-barge-mode"}, switchBargeMode, false},
    {"disconnect-barge", {"send-stop-barging", "disconnect-barge"}, disconnectBarge, false},
    {"park-call", {"send-park-call", "park-call"}, parkCall, true},
    {"retrieve-parked-call", {"send-retrieve-parked-call", "retrieve-parked-call"}, retrieveParkedCall, true},
    {"switch-audio-device", {"send-switch-audio-device", "switch-audio-device"}, switchAudioDevice, false},
    {"get-audio-devices", {"send-get-audio-devices", "get-audio-devices"}, getAudioDevices, false},
    {"state-snapshot", {"state-snapshot", "get-state-snapshot"}, stateSnapshot, false},
    {"force-reregistration", {"force-reregistration"}, forceReRegistration, false},
    {"load-contacts", {"load-contacts"}, loadContacts, false},
    {"create-contact", {"create-contact"}, createContact, false},
    {"update-contact", {"update-contact"}, updateContact, false},
    {"delete-contact", {"delete-contact"}, deleteContact, false},
    {"toggle-favorite", {"toggle-favorite"}, toggleFavorite, false},
    {"set-vip", {"set-vip"}, setVip, false},
    {"toggle-dss", {"toggle-dss"}, toggleDss, false},
    {"load-cdr", {"load-cdr"}, loadCdr, false},
    {"clear-cdr", {"clear-cdr"}, clearCdr, false},
    {"add-buddy", {"add-buddy"}, addBuddy, false},
    {"remove-buddy", {"remove-buddy"}, removeBuddy, false},
    {"subscribe-all-buddies", {"subscribe-all-buddies"}, subscribeAllBuddies, false},
    {"get-buddy-statuses", {"get-buddy-statuses"}, getBuddyStatuses, false},
};

// Exact, case-sensitive search from the top; the first hit wins, so a name repeated in a later row
// would never reach that row's handler. The null test must come before the comparison, because
// comparing a std::string with a null pointer is undefined. The result points into the constant
// table and stays valid.
const Row* findRow(const std::string& type) {
  for (const Row& row : kRows)
    for (const char* name : row.accepted)
      if (name && type == name) return &row;
  return nullptr;
}

// Used for rows marked guarded. A caught exception still gives true, since the type was
// recognised, and it is logged here rather than through fieldError. For the other rows an
// exception leaves dispatchGuiMessage and reaches its caller.
bool runGuarded(const Row& row, Request& request) {
  const std::string op = row.operation;
  try {
    return row.handler(request);
  } catch (const std::exception& e) {
    logger().error("CEF", "Exception in " + op + " handler: " + e.what());
  } catch (...) {
    logger().error("CEF", "Unknown exception in " + op + " handler");
  }
  return true;
}

}  // namespace

bool dispatchGuiMessage(std::string_view text, GuiOperations& ops) {
  // Logged before parsing, so a text that is not valid JSON leaves a trace too.
  logger().debug(kComponent, "GUI message received: " + std::string(text.substr(0, kLoggedBytes)));
  const GuiMessage message = GuiMessage::parse(text);
  const GuiMessage::Member* typeField = message.find("EventType");
  // The second spelling is tried only when the first is absent. For
  // {"EventType":5,"eventType":"hold"} the number is kept, and the kind test below turns the
  // message away.
  if (!typeField) typeField = message.find("eventType");
  if (!typeField) {
    logger().warn(kComponent, "GUI message missing EventType");
    return false;
  }
  if (typeField->kind != GuiMessage::Kind::kString) return false;
  const Row* row = findRow(typeField->text);
  if (!row) {
    logger().debug(kComponent, "Unhandled GUI event type: " + typeField->text);
    return false;
  }
  Request request{message, ops, {}};
  const bool ran = row->guarded ? runGuarded(*row, request) : row->handler(request);
  // Tested before ran is used. The line names the row's operation, not the type received: a bad
  // Mode under "send-switch-barge-mode" is logged as "switch-barge-mode".
  if (!request.fieldError.empty()) {
    logger().error("CEF", std::string("Exception in ") + row->operation + " handler: " + request.fieldError);
    return true;
  }
  // false here means that the operation itself reported that it could not run.
  return ran;
}

std::vector<GuiOperationNames> guiOperationTable() {
  std::vector<GuiOperationNames> table;
  for (const Row& row : kRows) {
    GuiOperationNames names{row.operation, {}};
    // Skips the empty second slot, so "reject-call" lists one name and "hold" two. The pointers
    // refer to string literals and stay valid after the table is gone.
    for (const char* name : row.accepted)
      if (name) names.accepted.push_back(name);
    table.push_back(names);
  }
  return table;
}

}  // namespace addon
