/*
 * Carries out the user interface's operations on four process-wide singletons: the SIP engine, the
 * contacts, the call history and the buddy list. The plain methods forward their arguments, drop
 * whatever the manager returns and answer true, so true says that the call was made, not that it
 * succeeded. The two emit methods instead fetch data from the engine and publish it through
 * EventSystem. Exceptions are not caught here; they travel up to the dispatcher.
 */
#include "addon/gui_engine_operations.h"

#include <string>
#include <vector>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "engine/sip_manager.h"
#include "store/buddy_manager.h"
#include "store/cdr_manager.h"
#include "store/contact_manager.h"

namespace addon {

namespace {

// The managers are looked up again for each operation, so no reference to them is stored, and none
// is asked for before an operation needs it.
engine::SipManager& sip() { return engine::SipManager::getInstance(); }
store::ContactManager& contacts() { return store::ContactManager::getInstance(); }
store::CdrManager& history() { return store::CdrManager::getInstance(); }
store::BuddyManager& buddies() { return store::BuddyManager::getInstance(); }

}  // namespace

// One line per operation.
// clang-format off
bool EngineGuiOperations::makeCall(const std::string& number, const std::string& name, bool isVideo, const std::string& sessionUuid) { sip().makeCall(number, name, isVideo, sessionUuid, ""); return true; }
bool EngineGuiOperations::answerCall(const std::string& callId, bool withVideo) { sip().answerCall(callId, withVideo); return true; }
bool EngineGuiOperations::rejectCall(const std::string& callId) { sip().rejectCall(callId); return true; }
// The id is forwarded unchecked, as in the other call methods; an unknown or empty one is left for
// the engine to deal with, and its answer does not change the result here.
bool EngineGuiOperations::hangupCall(const std::string& callId) { sip().hangupCall(callId); return true; }
bool EngineGuiOperations::holdCall(const std::string& callId) { sip().holdCall(callId); return true; }
bool EngineGuiOperations::unholdCall(const std::string& callId) { sip().unholdCall(callId); return true; }
bool EngineGuiOperations::setMute(const std::string& callId, bool mute) { sip().setMute(callId, mute); return true; }
bool EngineGuiOperations::sendDtmf(const std::string& callId, const std::string& digits) { sip().sendDTMF(callId, digits); return true; }
// The third argument is fixed to false; the GUI operation has no parameter for it, so a message
// cannot change it.
bool EngineGuiOperations::blindTransfer(const std::string& callId, const std::string& number) { sip().blindTransfer(callId, number, false); return true; }
// callIds still holds both ids in one comma-joined text; taking them apart is left to the engine.
bool EngineGuiOperations::attendedTransfer(const std::string& callIds, const std::string& number) { sip().attendedTransfer(callIds, number); return true; }
bool EngineGuiOperations::completeTransfer(const std::string& callId) { sip().completeTransfer(callId); return true; }
bool EngineGuiOperations::cancelTransfer(const std::string& callId) { sip().cancelTransfer(callId); return true; }
bool EngineGuiOperations::startConference(const std::string& callId, const std::string& number) { sip().startConference(callId, number); return true; }
bool EngineGuiOperations::mergeCalls(const std::string& callId, const std::string& callIdList) { sip().mergeCalls(callId, callIdList); return true; }
bool EngineGuiOperations::hangupAll() { sip().hangupAll(); return true; }
bool EngineGuiOperations::bargeIn(const std::string& number) { sip().bargeIn(number); return true; }
// The engine takes the mode unsigned. 2 stays 2, but a negative number wraps: -1 becomes
// 4294967295.
bool EngineGuiOperations::switchBargeMode(const std::string& callId, int32_t mode) { sip().switchBargeMode(callId, static_cast<uint32_t>(mode)); return true; }
bool EngineGuiOperations::disconnectBarge(const std::string& callId) { sip().disconnectBarge(callId); return true; }
bool EngineGuiOperations::parkCall(const std::string& callId, const std::string& target) { sip().parkCall(callId, target); return true; }
// The last two arguments are fixed to empty texts, because the GUI operation carries nothing but
// the number and the session id.
bool EngineGuiOperations::retrieveParkedCall(const std::string& number, const std::string& sessionUuid) { sip().retrieveParkedCall(number, sessionUuid, "", ""); return true; }
bool EngineGuiOperations::setAudioDevice(const std::string& type, const std::string& deviceId) { sip().setAudioDevice(type, deviceId); return true; }
bool EngineGuiOperations::forceReRegistration() { sip().forceReRegistration(); return true; }

bool EngineGuiOperations::loadContacts() { contacts().loadContacts(); return true; }
bool EngineGuiOperations::createContact(const store::Contact& contact) { contacts().createContact(contact); return true; }
// Hands over the whole Contact, including the fields that the dispatcher's update handler did not
// fill from the message.
bool EngineGuiOperations::updateContact(const store::Contact& contact) { contacts().updateContact(contact); return true; }
bool EngineGuiOperations::deleteContact(int64_t id) { contacts().deleteContact(id); return true; }
bool EngineGuiOperations::toggleFavorite(int64_t id) { contacts().toggleFavorite(id); return true; }
bool EngineGuiOperations::setVipLevel(int64_t id, int32_t level) { contacts().setVipLevel(id, level); return true; }
bool EngineGuiOperations::toggleDss(int64_t id) { contacts().toggleDss(id); return true; }
// limit and offset go on unchanged; their defaults of 100 and 0 were already put in by the
// dispatcher's handler. The entries are not returned to the caller.
bool EngineGuiOperations::loadCdr(const std::string& direction, const std::string& search, int32_t limit, int32_t offset) { history().loadCDR(direction, search, limit, offset); return true; }
bool EngineGuiOperations::clearCdr() { history().clearCDR(); return true; }

bool EngineGuiOperations::addBuddy(const std::string& extension, const std::string& name, const std::string& department) { buddies().addBuddy(extension, name, department); return true; }
bool EngineGuiOperations::removeBuddy(const std::string& extension) { buddies().removeBuddy(extension); return true; }
bool EngineGuiOperations::subscribeAllBuddies() { buddies().subscribeAllBuddies(); return true; }
bool EngineGuiOperations::getBuddyStatuses() { buddies().getBuddyStatuses(); return true; }
// clang-format on

// "audio-devices" with {"devices":[{"id","name","type","driver"}, ...]}.
bool EngineGuiOperations::emitAudioDevices() {
  // Each entry is the finished JSON text of one device, in the order in which the engine lists
  // them; arrayToJson then joins the texts into one array.
  std::vector<std::string> entries;
  for (const media::AudioDeviceEntry& d : sip().getAudioDevices()) {
    entries.push_back(common::JsonBuilder()
                          .set("id", static_cast<int32_t>(d.id))
                          .set("name", d.name)
                          .set("type", d.type)
                          .set("driver", d.driver)
                          .build());
  }
  // setRaw is needed because the array is already JSON text and must go in as an array, not as a
  // quoted string.
  common::EventSystem::getInstance().emit("audio-devices",
                                          common::JsonBuilder().setRaw("devices", common::arrayToJson(entries)));
  return true;
}

// "state-snapshot" with the snapshot text itself as Data.
bool EngineGuiOperations::emitStateSnapshot() {
  // emit receives a view of this local rather than a copy, so the string has to stay alive until
  // emit returns. The text goes out as it is, without the JsonBuilder used for the device list.
  const std::string snapshot = sip().getStateSnapshot();
  common::EventSystem::getInstance().emit("state-snapshot", std::string_view(snapshot));
  return true;
}

}  // namespace addon
