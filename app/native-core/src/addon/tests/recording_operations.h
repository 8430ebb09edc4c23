// GuiOperations that write down each call as "name(arg|arg|...)", for tests
// of what the dispatcher reads from a message. `available` is what every
// operation answers.
#pragma once

#include <string>
#include <vector>

#include "addon/gui_dispatcher.h"

namespace addon_test {

// Stands in for the real operations and turns each call into one line of text. Every override
// joins its arguments with "|" in parameter order and hands the text to add(), which appends it to
// calls and returns available. Booleans go through b() and contact records through contact(), so a
// test can compare a whole call with one string. Nothing is locked, so calls from several threads
// need outside ordering.
class RecordingOperations : public addon::GuiOperations {
 public:
  // Grows in call order and is not emptied by this class; a test that reuses the object clears it
  // itself.
  std::vector<std::string> calls;
  // Read at the time of each call, so a test can change it between two calls.
  bool available = true;

  // Gives an empty string when nothing was recorded, so a test can check that no call was made
  // without touching back() on an empty vector.
  std::string last() const { return calls.empty() ? "" : calls.back(); }

  bool makeCall(const std::string& number, const std::string& name, bool isVideo,
                const std::string& sessionUuid) override {
    // Number "100", name "Ann", video on and session "u1" give "makeCall(100|Ann|true|u1)". An
    // empty argument still keeps its place between the bars.
    return add("makeCall(" + number + "|" + name + "|" + b(isVideo) + "|" + sessionUuid + ")");
  }
  bool answerCall(const std::string& id, bool video) override { return add("answerCall(" + id + "|" + b(video) + ")"); }
  bool rejectCall(const std::string& id) override { return add("rejectCall(" + id + ")"); }
  bool hangupCall(const std::string& id) override { return add("hangupCall(" + id + ")"); }
  bool holdCall(const std::string& id) override { return add("holdCall(" + id + ")"); }
  bool unholdCall(const std::string& id) override { return add("unholdCall(" + id + ")"); }
  bool setMute(const std::string& id, bool mute) override { return add("setMute(" + id + "|" + b(mute) + ")"); }
  bool sendDtmf(const std::string& id, const std::string& d) override { return add("sendDtmf(" + id + "|" + d + ")"); }
  bool blindTransfer(const std::string& id, const std::string& n) override {
    return add("blindTransfer(" + id + "|" + n + ")");
  }
  bool attendedTransfer(const std::string& ids, const std::string& n) override {
    // ids is written exactly as received, not split, so the test sees the text the caller passed.
    return add("attendedTransfer(" + ids + "|" + n + ")");
  }
  bool completeTransfer(const std::string& id) override { return add("completeTransfer(" + id + ")"); }
  bool cancelTransfer(const std::string& id) override { return add("cancelTransfer(" + id + ")"); }
  bool startConference(const std::string& id, const std::string& n) override {
    return add("startConference(" + id + "|" + n + ")");
  }
  bool mergeCalls(const std::string& id, const std::string& list) override {
    // The list stays one argument in its original form. Bars are not escaped, so one inside a
    // value looks like a separator.
    return add("mergeCalls(" + id + "|" + list + ")");
  }
  bool hangupAll() override { return add("hangupAll()"); }
  bool bargeIn(const std::string& n) override { return add("bargeIn(" + n + ")"); }
  bool switchBargeMode(const std::string& id, int32_t mode) override {
    // The mode appears as a decimal number: mode 2 on call "a" gives "switchBargeMode(a|2)".
    return add("switchBargeMode(" + id + "|" + std::to_string(mode) + ")");
  }
  bool disconnectBarge(const std::string& id) override { return add("disconnectBarge(" + id + ")"); }
  bool parkCall(const std::string& id, const std::string& t) override { return add("parkCall(" + id + "|" + t + ")"); }
  bool retrieveParkedCall(const std::string& n, const std::string& uuid) override {
    return add("retrieveParkedCall(" + n + "|" + uuid + ")");
  }
  bool setAudioDevice(const std::string& type, const std::string& id) override {
    return add("setAudioDevice(" + type + "|" + id + ")");
  }
  bool emitAudioDevices() override { return add("emitAudioDevices()"); }
  bool emitStateSnapshot() override { return add("emitStateSnapshot()"); }
  bool forceReRegistration() override { return add("forceReRegistration()"); }
  bool loadContacts() override { return add("loadContacts()"); }
  bool createContact(const store::Contact& c) override { return add("createContact(" + contact(c) + ")"); }
  bool updateContact(const store::Contact& c) override { return add("updateContact(" + contact(c) + ")"); }
  // The 64-bit id is printed in full, so a caller that cut it to 32 bits would show up in the
  // text.
  bool deleteContact(int64_t id) override { return add("deleteContact(" + std::to_string(id) + ")"); }
  bool toggleFavorite(int64_t id) override { return add("toggleFavorite(" + std::to_string(id) + ")"); }
  bool setVipLevel(int64_t id, int32_t level) override {
    return add("setVipLevel(" + std::to_string(id) + "|" + std::to_string(level) + ")");
  }
  bool toggleDss(int64_t id) override { return add("toggleDss(" + std::to_string(id) + ")"); }
  bool loadCdr(const std::string& dir, const std::string& search, int32_t limit, int32_t offset) override {
    // Direction "in", no search text, limit 50 and offset 0 give "loadCdr(in||50|0)"; the double
    // bar is the empty search.
    return add("loadCdr(" + dir + "|" + search + "|" + std::to_string(limit) + "|" + std::to_string(offset) + ")");
  }
  bool clearCdr() override { return add("clearCdr()"); }
  bool addBuddy(const std::string& e, const std::string& n, const std::string& d) override {
    return add("addBuddy(" + e + "|" + n + "|" + d + ")");
  }
  bool removeBuddy(const std::string& e) override { return add("removeBuddy(" + e + ")"); }
  bool subscribeAllBuddies() override { return add("subscribeAllBuddies()"); }
  bool getBuddyStatuses() override { return add("getBuddyStatuses()"); }

 private:
  // Records first and answers afterwards, so a call is listed even when available is false. A test
  // can thus tell a refused operation from one that was not called.
  bool add(std::string call) {
    calls.push_back(std::move(call));
    return available;
  }
  // Spells the value out, since std::to_string would turn a bool into 1 or 0.
  static std::string b(bool v) { return v ? "true" : "false"; }
  // The field order here is part of what tests compare: id, name, number, department, type, DSS,
  // favorite, VIP level. For example "7|Ann|100|Sales||false|true|2" has an empty type. Changing
  // the order or adding a field changes the text of both createContact and updateContact.
  static std::string contact(const store::Contact& c) {
    return std::to_string(c.id) + "|" + c.name + "|" + c.number + "|" + c.department + "|" + c.contactType + "|" +
           b(c.isDss) + "|" + b(c.isFavorite) + "|" + std::to_string(c.vipLevel);
  }
};

}  // namespace addon_test
