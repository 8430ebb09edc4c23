// The dispatcher's operations on the real engine, contact book, call history
// and busy-lamp list: each method is one call.
#pragma once

#include "addon/gui_dispatcher.h"

namespace addon {

// Connects the dispatcher to the managers that do the work. It has no fields, so its objects are
// interchangeable and all act on the same singletons. Every operation of GuiOperations is pure
// virtual: one added there must be overridden here too, or this class can no longer be
// instantiated.
class EngineGuiOperations : public GuiOperations {
 public:
  bool makeCall(const std::string& number, const std::string& name, bool isVideo,
                const std::string& sessionUuid) override;
  bool answerCall(const std::string& callId, bool withVideo) override;
  bool rejectCall(const std::string& callId) override;
  bool hangupCall(const std::string& callId) override;
  bool holdCall(const std::string& callId) override;
  bool unholdCall(const std::string& callId) override;
  bool setMute(const std::string& callId, bool mute) override;
  bool sendDtmf(const std::string& callId, const std::string& digits) override;
  bool blindTransfer(const std::string& callId, const std::string& number) override;
  bool attendedTransfer(const std::string& callIds, const std::string& number) override;
  bool completeTransfer(const std::string& callId) override;
  bool cancelTransfer(const std::string& callId) override;
  bool startConference(const std::string& callId, const std::string& number) override;
  bool mergeCalls(const std::string& callId, const std::string& callIdList) override;
  bool hangupAll() override;
  bool bargeIn(const std::string& number) override;
  // mode is signed because it comes from a 32-bit number field of the message; it is converted to
  // unsigned for the engine.
  bool switchBargeMode(const std::string& callId, int32_t mode) override;
  bool disconnectBarge(const std::string& callId) override;
  // An exception from this method or from retrieveParkedCall is caught and logged by the
  // dispatcher; from the other methods it passes through.
  bool parkCall(const std::string& callId, const std::string& target) override;
  bool retrieveParkedCall(const std::string& number, const std::string& sessionUuid) override;
  bool setAudioDevice(const std::string& type, const std::string& deviceId) override;
  // This method and emitStateSnapshot give their data to event listeners; the return value carries
  // none of it.
  bool emitAudioDevices() override;
  bool emitStateSnapshot() override;
  bool forceReRegistration() override;

  bool loadContacts() override;
  bool createContact(const store::Contact& contact) override;
  bool updateContact(const store::Contact& contact) override;
  bool deleteContact(int64_t id) override;
  bool toggleFavorite(int64_t id) override;
  bool setVipLevel(int64_t id, int32_t level) override;
  bool toggleDss(int64_t id) override;
  bool loadCdr(const std::string& direction, const std::string& search, int32_t limit, int32_t offset) override;
  bool clearCdr() override;

  bool addBuddy(const std::string& extension, const std::string& name, const std::string& department) override;
  bool removeBuddy(const std::string& extension) override;
  bool subscribeAllBuddies() override;
  bool getBuddyStatuses() override;
};

}  // namespace addon
