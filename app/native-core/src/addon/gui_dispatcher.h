// The user-interface message dispatcher: turns one command of the web pages
// (a JSON text handed to handleGuiMessage) into one call of an engine,
// device, contact, call-history or presence operation. 38 operations under
// 60 accepted type names; the result says only whether the type was
// recognised and run. Everything the operation does later arrives as events.
//
// The dispatcher holds no state and takes no lock; it runs on the JavaScript
// thread, and each operation takes the locks it needs. No Node headers: the
// operations are reached through GuiOperations, which the add-on implements
// on the engine and the store (gui_engine_operations.h) and tests and the
// fuzzer implement on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/contact.h"

namespace addon {

// One method per operation, arguments in the engine's order. Each returns
// true when it ran the operation (its own result is not looked at) and false
// when this build cannot run it; it has then logged why.
class GuiOperations {
 public:
  virtual ~GuiOperations() = default;

  virtual bool makeCall(const std::string& number, const std::string& name, bool isVideo,
                        const std::string& sessionUuid) = 0;
  virtual bool answerCall(const std::string& callId, bool withVideo) = 0;
  virtual bool rejectCall(const std::string& callId) = 0;
  virtual bool hangupCall(const std::string& callId) = 0;
  virtual bool holdCall(const std::string& callId) = 0;
  virtual bool unholdCall(const std::string& callId) = 0;
  virtual bool setMute(const std::string& callId, bool mute) = 0;
  virtual bool sendDtmf(const std::string& callId, const std::string& digits) = 0;
  virtual bool blindTransfer(const std::string& callId, const std::string& number) = 0;
  // callIds: the two calls, joined by a comma.
  virtual bool attendedTransfer(const std::string& callIds, const std::string& number) = 0;
  virtual bool completeTransfer(const std::string& callId) = 0;
  virtual bool cancelTransfer(const std::string& callId) = 0;
  virtual bool startConference(const std::string& callId, const std::string& number) = 0;
  virtual bool mergeCalls(const std::string& callId, const std::string& callIdList) = 0;
  virtual bool hangupAll() = 0;
  virtual bool bargeIn(const std::string& number) = 0;
  virtual bool switchBargeMode(const std::string& callId, int32_t mode) = 0;
  virtual bool disconnectBarge(const std::string& callId) = 0;
  virtual bool parkCall(const std::string& callId, const std::string& target) = 0;
  virtual bool retrieveParkedCall(const std::string& number, const std::string& sessionUuid) = 0;
  virtual bool setAudioDevice(const std::string& type, const std::string& deviceId) = 0;
  // Emit "audio-devices" and "state-snapshot".
  virtual bool emitAudioDevices() = 0;
  virtual bool emitStateSnapshot() = 0;
  virtual bool forceReRegistration() = 0;

  virtual bool loadContacts() = 0;
  virtual bool createContact(const store::Contact& contact) = 0;
  virtual bool updateContact(const store::Contact& contact) = 0;
  virtual bool deleteContact(int64_t id) = 0;
  virtual bool toggleFavorite(int64_t id) = 0;
  virtual bool setVipLevel(int64_t id, int32_t level) = 0;
  virtual bool toggleDss(int64_t id) = 0;
  virtual bool loadCdr(const std::string& direction, const std::string& search, int32_t limit, int32_t offset) = 0;
  virtual bool clearCdr() = 0;

  virtual bool addBuddy(const std::string& extension, const std::string& name, const std::string& department) = 0;
  virtual bool removeBuddy(const std::string& extension) = 0;
  virtual bool subscribeAllBuddies() = 0;
  virtual bool getBuddyStatuses() = 0;
};

// Handles one message (log lines with component "NativeBridge"):
// - DEBUG "GUI message received: " and the first 200 bytes of the text;
// - no "EventType" (else "eventType") field, or a text that is not one JSON
//   object: WARN "GUI message missing EventType", false;
// - a type that is not a string: false, no line;
// - a type that matches no accepted name (case-sensitive): DEBUG
//   "Unhandled GUI event type: <type>", false;
// - otherwise the operation's fields are read and the operation is called:
//   true. A
//   number field that does not convert calls nothing: ERROR (component
//   "CEF") "Exception in <operation> handler: <what>", true.
// Never throws for any text; exceptions of the operations themselves are
// caught only for park-call and retrieve-parked-call (ERROR "CEF", true).
bool dispatchGuiMessage(std::string_view text, GuiOperations& ops);

// The table: each operation's name (as in the log lines) and the type names
// it accepts, in the order they are compared.
struct GuiOperationNames {
  const char* operation;
  std::vector<const char*> accepted;
};
std::vector<GuiOperationNames> guiOperationTable();

}  // namespace addon
