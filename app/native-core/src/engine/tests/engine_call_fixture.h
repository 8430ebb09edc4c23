// The running engine (null sound device unless a test ALSA configuration is
// in place) registered at a sipp exchange, with every event it emits
// collected: the set-up the call-control tests of this folder share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/event_system.h"
#include "common/logger.h"
#include "engine/sip_manager.h"
#include "sipp_peer.h"

namespace engine_test {

using Clock = std::chrono::steady_clock;

struct Event {
  std::string type;
  std::string data;  // the Data member's JSON text
  Clock::time_point at;
};

// Collects the events in order; the types in `counted` are only counted
// (a test that emits them by the thousand).
class EventLog : public common::EventSink {
 public:
  explicit EventLog(std::set<std::string> counted = {}) : counted_(std::move(counted)) {}

  void post(std::string envelope) override {
    static const std::string head = "{\"EventType\":\"";
    Event e;
    e.at = Clock::now();
    const size_t end = envelope.find('"', head.size());
    if (envelope.compare(0, head.size(), head) == 0 && end != std::string::npos) {
      e.type = envelope.substr(head.size(), end - head.size());
      const size_t data = envelope.find("\"Data\":", end);
      if (data != std::string::npos) e.data = envelope.substr(data + 7, envelope.size() - data - 8);
    } else {
      e.type = "?";
      e.data = envelope;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (counted_.count(e.type)) {
      ++countedSeen_;
      return;
    }
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // The events of `type` whose data contains `part`, in order.
  std::vector<Event> all(const std::string& type, const std::string& part = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.type == type && e.data.find(part) != std::string::npos) out.push_back(e);
    return out;
  }
  size_t count(const std::string& type, const std::string& part = "") { return all(type, part).size(); }
  // Waits until there are n such events; false after timeoutMs.
  bool waitCount(const std::string& type, const std::string& part, size_t n, int timeoutMs = 8000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      size_t k = 0;
      for (const Event& e : events_)
        if (e.type == type && e.data.find(part) != std::string::npos) ++k;
      return k >= n;
    });
  }
  // The data of the first such event, "" after timeoutMs.
  std::string waitFor(const std::string& type, const std::string& part = "", int timeoutMs = 8000) {
    if (!waitCount(type, part, 1, timeoutMs)) return "";
    return all(type, part).front().data;
  }
  // Every event mentioning `part`, as "type" in order.
  std::vector<std::string> typesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Event& e : events_)
      if (e.data.find(part) != std::string::npos) out.push_back(e.type);
    return out;
  }
  size_t countedSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return countedSeen_;
  }

 private:
  const std::set<std::string> counted_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  size_t countedSeen_ = 0;
};

// A string member of a JSON object text ("" when absent).
inline std::string member(const std::string& json, const std::string& key) {
  std::smatch m;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : "";
}

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The values a sipp scenario logged as "<prefix><value> ", in order.
inline std::vector<std::string> loggedValues(const sipstack::testing::SippPeer& peer, const std::string& prefix) {
  std::vector<std::string> out;
  const std::string logs = peer.logs();
  for (size_t p = logs.find(prefix); p != std::string::npos; p = logs.find(prefix, p + 1)) {
    const size_t start = p + prefix.size();
    out.push_back(logs.substr(start, logs.find_first_of(" \n", start) - start));
  }
  return out;
}

// The first traced message (a sipp trace) with this start line that belongs
// to the call with this SIP Call-ID, up to the blank line after its headers.
inline std::string messageOfCall(const std::string& trace, const std::string& startLine, const std::string& callId) {
  size_t p = 0;
  while ((p = trace.find("\n" + startLine, p)) != std::string::npos) {
    const size_t end = trace.find("\n\n", p + 1);
    const std::string msg = trace.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
    if (msg.find("Call-ID: " + callId) != std::string::npos) return msg;
    p = end == std::string::npos ? trace.size() : end;
  }
  return "";
}

class EngineCallTest : public ::testing::Test {
 protected:
  static engine::SipManager& m() { return engine::SipManager::getInstance(); }

  // The settings the engine starts with; a suite may change them.
  virtual common::SipConfig engineSettings() {
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = sipstack::testing::freePort();
    return c;
  }

  void SetUp() override {
    logDir_ = sipstack::testing::makeTempDir("engine-calls");
    common::Logger::getInstance().setLogDir(logDir_);
    common::EventSystem::getInstance().activate(events_);
    ASSERT_TRUE(m().initialize(engineSettings()));
  }
  void TearDown() override {
    EXPECT_TRUE(m().shutdown());
    m().setOpRunnerTimingsForTest(engine::OpRunnerTimings{});
    common::EventSystem::getInstance().deactivate();
    common::Logger::getInstance().resetStreamsForTest();
    std::error_code ec;
    std::filesystem::remove_all(logDir_, ec);
  }

  // Registers 1001 at a sipp exchange running `scenario` (its further
  // arguments in `args`).
  void registerAt(const std::string& scenario, const std::vector<std::string>& args = {}) {
    exchange_ = std::make_unique<sipstack::testing::SippPeer>(scenario, args, 200, 120);
    common::SipConfig account;
    account.transport = "udp";
    account.server = exchange_->hostPort();
    account.username = "1001";
    account.password = "s3cret";
    ASSERT_TRUE(m().registerAccount(account));
    ASSERT_NE(events_->waitFor("registration-state", "\"isRegistered\":true"), "");
  }

  // Places a call to number and waits until it talks; its SIP Call-ID ("" on
  // failure).
  std::string talkingCall(const std::string& number) {
    const size_t before = events_->count("dial", "\"Number\":\"" + number + "\"");
    if (m().makeCall(number, "", false, "", "").empty()) return "";
    if (!events_->waitCount("dial", "\"Number\":\"" + number + "\"", before + 1)) return "";
    const std::string callId = member(events_->all("dial", "\"Number\":\"" + number + "\"").back().data, "CallId");
    if (events_->waitFor("call-connected", callId).empty()) return "";
    return callId;
  }

  // Starts `scenario` as a caller of the agent (from `number`) and answers
  // its call; the SIP Call-ID, or "" on failure.
  std::string answerCallOf(std::unique_ptr<sipstack::testing::SippPeer>& caller, const std::string& scenario,
                           const std::string& number = "5550901") {
    const std::string address = m().endpoint.transportGetInfo(0).localName;
    const size_t earlier = events_->count("incoming-call", number);
    caller = std::make_unique<sipstack::testing::SippPeer>(scenario, std::vector<std::string>{address}, 1, 60);
    if (!events_->waitCount("incoming-call", number, earlier + 1)) return "";
    const std::string callId = member(events_->all("incoming-call", number).back().data, "CallId");
    if (callId.empty() || !m().answerCall(callId, false)) return "";
    if (events_->waitFor("call-connected", callId).empty()) return "";
    return callId;
  }

  engine::OpRunnerState opState(const std::string& callId) {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    const int index = m().findChannelIndex(callId);
    return index >= 0 ? m().channels[index].op : engine::OpRunnerState{};
  }
  engine::CallChannelInfo channelInfo(const std::string& callId) {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    const int index = m().findChannelIndex(callId);
    return index >= 0 ? m().channels[index].info : engine::CallChannelInfo{};
  }

  // Everything the engine wrote to sip.log.
  std::string sipLog() const {
    std::string log;
    std::error_code ec;
    for (const auto& day : std::filesystem::directory_iterator(logDir_, ec)) {
      std::ifstream in(day.path() / "sip.log");
      log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return log;
  }

  std::string logDir_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<sipstack::testing::SippPeer> exchange_;
};

}  // namespace engine_test
