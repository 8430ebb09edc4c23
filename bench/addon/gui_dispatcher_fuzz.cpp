// libFuzzer target for the user-interface message dispatcher: any bytes as
// the message, through the reading of the message, the choice of the
// operation and the reading of every field, over operations that do nothing.
// A crash, a sanitizer report or an exception that leaves
// dispatchGuiMessage ends the run. Built and run by fuzz_gui_dispatcher.sh,
// never by the normal build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "addon/gui_dispatcher.h"
#include "addon/gui_message.h"

namespace {

class NoOperations : public addon::GuiOperations {
 public:
  bool makeCall(const std::string&, const std::string&, bool, const std::string&) override { return true; }
  bool answerCall(const std::string&, bool) override { return true; }
  bool rejectCall(const std::string&) override { return true; }
  bool hangupCall(const std::string&) override { return true; }
  bool holdCall(const std::string&) override { return true; }
  bool unholdCall(const std::string&) override { return true; }
  bool setMute(const std::string&, bool) override { return true; }
  bool sendDtmf(const std::string&, const std::string&) override { return true; }
  bool blindTransfer(const std::string&, const std::string&) override { return true; }
  bool attendedTransfer(const std::string&, const std::string&) override { return true; }
  bool completeTransfer(const std::string&) override { return true; }
  bool cancelTransfer(const std::string&) override { return true; }
  bool startConference(const std::string&, const std::string&) override { return true; }
  bool mergeCalls(const std::string&, const std::string&) override { return true; }
  bool hangupAll() override { return true; }
  bool bargeIn(const std::string&) override { return true; }
  bool switchBargeMode(const std::string&, int32_t) override { return true; }
  bool disconnectBarge(const std::string&) override { return true; }
  bool parkCall(const std::string&, const std::string&) override { return true; }
  bool retrieveParkedCall(const std::string&, const std::string&) override { return true; }
  bool setAudioDevice(const std::string&, const std::string&) override { return true; }
  bool emitAudioDevices() override { return true; }
  bool emitStateSnapshot() override { return true; }
  bool forceReRegistration() override { return true; }
  bool loadContacts() override { return true; }
  bool createContact(const store::Contact&) override { return true; }
  bool updateContact(const store::Contact&) override { return true; }
  bool deleteContact(int64_t) override { return true; }
  bool toggleFavorite(int64_t) override { return true; }
  bool setVipLevel(int64_t, int32_t) override { return true; }
  bool toggleDss(int64_t) override { return true; }
  bool loadCdr(const std::string&, const std::string&, int32_t, int32_t) override { return true; }
  bool clearCdr() override { return true; }
  bool addBuddy(const std::string&, const std::string&, const std::string&) override { return true; }
  bool removeBuddy(const std::string&) override { return true; }
  bool subscribeAllBuddies() override { return true; }
  bool getBuddyStatuses() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  NoOperations ops;
  addon::dispatchGuiMessage(text, ops);

  // The streaming reader and the library's own validation agree on what
  // is one JSON object.
  const addon::GuiMessage m = addon::GuiMessage::parse(text);
  const bool valid = nlohmann::json::accept(text.begin(), text.end());
  if (m.isObject() && !valid) std::abort();
  if (!m.isObject() && valid && !text.empty()) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '{') std::abort();
  }
  // Every field reader on every member name.
  for (const auto& member : m.members()) {
    int32_t i32 = 0;
    int64_t i64 = 0;
    std::string error;
    (void)m.text(member.key);
    (void)m.flag(member.key, false);
    if (!m.int32Field(member.key, 0, &i32, &error) && error.empty()) std::abort();
    if (!m.int64Field(member.key, 0, &i64, &error) && error.empty()) std::abort();
  }
  return 0;
}
