// Test peers and fixtures: sipp (the shared SippPeer) and baresip processes
// bound in time, and recording Account/Call subclasses.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sipp_peer.h"
#include "sipstack/sipstack.h"

namespace sigtest {

using sipstack::testing::freePort;
using sipstack::testing::makeTempDir;
using sipstack::testing::readFile;
// sipp on a free port of its own (tests/support/sipp_peer.h).
using Sipp = sipstack::testing::SippPeer;

std::string scenario(const std::string& name);

// A headless baresip that answers automatically (PCMU, 440 Hz tone as its
// microphone). Killed on destruction.
class Baresip {
 public:
  explicit Baresip(int quitAfterSec = 30);
  ~Baresip();
  int sipPort() const { return sipPort_; }
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int sipPort_ = 0;
  std::string dir_;
};

// Waits until pred holds (checked on every notify), bounded.
class Waiter {
 public:
  template <class P>
  bool waitFor(P pred, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  void notify() { cv.notify_all(); }
  std::mutex mu;
  std::condition_variable cv;
};

struct RegEvent {
  int code;
  bool active;
  std::string raw;
};

class TestAccount : public sipstack::Account {
 public:
  void onRegState(sipstack::OnRegStateParam& prm) override;
  void onIncomingCall(sipstack::OnIncomingCallParam& prm) override;
  std::function<void(sipstack::OnIncomingCallParam&)> incomingHook;
  Waiter w;
  std::vector<RegEvent> regs;
  std::vector<int> incomingIds;
  std::vector<std::string> incomingRaw;
};

struct StateEvent {
  int state;
  int code;
  std::string raw;
  bool onCallerThread;
};

class TestCall : public sipstack::Call {
 public:
  using sipstack::Call::Call;
  ~TestCall() override;
  void onCallState(sipstack::OnCallStateParam& prm) override;
  void onCallTsxState(sipstack::OnCallTsxStateParam& prm) override;
  void onCallMediaState(sipstack::OnCallMediaStateParam& prm) override;
  void onCallReplaced(sipstack::OnCallReplacedParam& prm) override;
  bool waitState(int state, int ms = 5000);
  std::vector<int> states();
  int lastMediaStatus();
  Waiter w;
  std::vector<StateEvent> events;
  std::vector<std::pair<std::string, int>> tsx;  // method, code
  std::vector<int> mediaStatus;
  std::vector<int> replacedBy;
  std::thread::id apiThread;
  std::function<void(sipstack::OnCallStateParam&)> stateHook;
  std::function<void(int newCallId)> replacedHook;
  std::atomic<int> inside{0};       // callbacks running now
  std::atomic<bool> overlapped{false};  // two ran at once
};

// An endpoint on 127.0.0.1 with one transport on a free port (or on `port`).
class StackFixture : public ::testing::Test {
 protected:
  void startStack(sipstack::pjsip_transport_type_e tp = sipstack::PJSIP_TRANSPORT_UDP, unsigned threads = 1,
                  sipstack::LogWriter* writer = nullptr, int port = 0);
  void TearDown() override;
  std::unique_ptr<TestAccount> makeAccount(const std::string& registrar = "", bool tcp = false);
  std::string tpParam() const { return tcp_ ? ";transport=tcp" : ""; }
  std::string sippTransport() const { return tcp_ ? "t1" : "u1"; }

  std::unique_ptr<sipstack::Endpoint> ep_;
  int port_ = 0;
  bool tcp_ = false;
};

}  // namespace sigtest
