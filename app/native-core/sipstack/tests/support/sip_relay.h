// A small exchange for tests and benchmarks on 127.0.0.1 (UDP): it accepts
// every REGISTER (200, no challenge) and relays every other request,
// statelessly, to one far end (e.g. baresip), rewriting the Request-URI to
// the far end's address and dropping Route headers. It adds no
// Record-Route, so a dialog's later requests go straight between the two
// parties; only initial requests, CANCEL and their responses pass here.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace sipstack::testing {

class SipRelay {
 public:
  // Listens on a free port of 127.0.0.1; relays to farHost:farPort.
  SipRelay(const std::string& farHost, int farPort);
  ~SipRelay();
  SipRelay(const SipRelay&) = delete;
  SipRelay& operator=(const SipRelay&) = delete;

  int port() const { return port_; }
  // Requests relayed and REGISTERs answered so far.
  int relayed() const { return relayed_.load(); }
  int registered() const { return registered_.load(); }

 private:
  void run();

  int fd_ = -1;
  int port_ = 0;
  std::string farHost_;
  int farPort_;
  std::atomic<bool> stop_{false};
  std::atomic<int> relayed_{0}, registered_{0};
  std::thread thread_;
};

}  // namespace sipstack::testing
