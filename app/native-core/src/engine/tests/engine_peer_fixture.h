// Shared by the engine's tests against real peers: an event sink that keeps
// every envelope and waits for them, the member reader for event texts, and
// a fixture that starts the one engine of the process on the real stack
// (null sound device unless the test says otherwise), with its log folder,
// and registers it with a sipp exchange.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/event_system.h"
#include "common/logger.h"
#include "engine/sip_manager.h"
#include "sipp_peer.h"

namespace enginetest {

// The text of the string member `key` of an event text ("" when absent). The
// engine escapes quotes inside strings, so the first unescaped quote ends it.
inline std::string member(const std::string& json, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t start = json.find(open);
  if (start == std::string::npos) return "";
  const size_t from = start + open.size();
  for (size_t i = from; i < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      return json.substr(from, i - from);
    }
  }
  return "";
}

// The event type of an envelope ("" when it has none).
inline std::string typeOf(const std::string& envelope) { return member(envelope, "EventType"); }

// Polls pred every 10 ms until it holds, for timeoutMs at most.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Collects the event envelopes in the order they were posted.
class EventRecorder : public common::EventSink {
 public:
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(envelope));
    cv_.notify_all();
  }
  // The first envelope of `type` whose text contains `part`; "" after timeoutMs.
  std::string waitFor(const std::string& type, const std::string& part = "", int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& e : events_)
        if (matches(e, type, part)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits until there are n envelopes of `type` containing `part`.
  bool waitCount(const std::string& type, const std::string& part, int n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return countLocked(type, part) >= n; });
  }
  bool waitCount(const std::string& type, int n, int timeoutMs = 10000) { return waitCount(type, "", n, timeoutMs); }
  int count(const std::string& type, const std::string& part = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(type, part);
  }
  // Every envelope of `type`, in order.
  std::vector<std::string> all(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& e : events_)
      if (matches(e, type, "")) out.push_back(e);
    return out;
  }
  // The event types of the envelopes that mention `part`, in order.
  std::vector<std::string> typesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& e : events_)
      if (e.find(part) != std::string::npos) out.push_back(typeOf(e));
    return out;
  }

 private:
  static bool matches(const std::string& e, const std::string& type, const std::string& part) {
    return e.find("\"EventType\":\"" + type + "\"") != std::string::npos && e.find(part) != std::string::npos;
  }
  int countLocked(const std::string& type, const std::string& part) {
    int n = 0;
    for (const std::string& e : events_)
      if (matches(e, type, part)) ++n;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// One engine per test on the real stack, on a free UDP port, logging into a
// folder of the test's own; events go to sink_. A suite adjusts the start-up
// configuration by overriding engineConfig().
class EngineFixture : public ::testing::Test {
 protected:
  static engine::SipManager& engine() { return engine::SipManager::getInstance(); }

  virtual common::SipConfig engineConfig() {
    common::SipConfig c;
    c.transport = "udp";
    c.localPort = sipstack::testing::freePort();
    return c;
  }
  // Called after the log folder and the sink are in place, before the engine
  // starts (e.g. to open the store in dir_).
  virtual void beforeEngineStarts() {}

  void SetUp() override {
    dir_ = sipstack::testing::makeTempDir("engine-test");
    common::Logger::getInstance().setLogDir(dir_);
    common::EventSystem::getInstance().activate(sink_);
    beforeEngineStarts();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(engine().initialize(engineConfig()));
  }
  // The exchange outlives the shutdown, which unregisters with it.
  void TearDown() override {
    EXPECT_TRUE(engine().shutdown());
    exchange_.reset();
    afterEngineStopped();
    common::EventSystem::getInstance().deactivate();
    common::Logger::getInstance().resetStreamsForTest();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  virtual void afterEngineStopped() {}

  // Starts a sipp exchange from `scenario` and registers user 1001 with it;
  // `adjust` may change the account before it registers.
  template <typename Adjust>
  sipstack::testing::SippPeer& registerWith(const std::string& scenario, Adjust adjust,
                                             std::vector<std::string> args = {}, int timeoutSec = 60) {
    exchange_ = std::make_unique<sipstack::testing::SippPeer>(scenario, std::move(args), 100, timeoutSec);
    common::SipConfig account;
    account.transport = "udp";
    account.server = exchange_->hostPort();
    account.username = "1001";
    account.password = "s3cret";
    adjust(account);
    EXPECT_TRUE(engine().registerAccount(account));
    EXPECT_NE(sink_->waitFor("registration-state", "\"isRegistered\":true"), "") << exchange_->logs();
    return *exchange_;
  }
  sipstack::testing::SippPeer& registerWith(const std::string& scenario) {
    return registerWith(scenario, [](common::SipConfig&) {});
  }

  // Everything the engine and the stack logged into dir_ (every file of
  // every day folder), for checks on log lines and for failure messages.
  std::string engineLogs() const {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) all += sipstack::testing::readFile(it->path().string());
    return all;
  }

  // The engine's SIP address (host:port), for callers.
  static std::string address() { return engine().endpoint.transportGetInfo(0).localName; }

  // Places a call to `number` and waits until it talks; its SIP Call-ID.
  std::string talkingCall(const std::string& number) {
    EXPECT_FALSE(engine().makeCall(number, "", false, "", "").empty());
    const std::string callId = member(sink_->waitFor("dial", "\"Number\":\"" + number + "\""), "CallId");
    EXPECT_NE(sink_->waitFor("call-connected", callId), "") << number;
    return callId;
  }

  std::string dir_;
  std::shared_ptr<EventRecorder> sink_ = std::make_shared<EventRecorder>();
  std::unique_ptr<sipstack::testing::SippPeer> exchange_;
};

}  // namespace enginetest
