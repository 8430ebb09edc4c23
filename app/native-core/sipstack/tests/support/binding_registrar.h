// A registrar and proxy for tests on 127.0.0.1 (UDP) that keeps bindings as
// RFC 3261 10.3 says: per address-of-record and Contact URI, with the Call-ID
// and CSeq of the request that made or last changed each one. A REGISTER of
// another Call-ID replaces the binding (or removes it when its expiry is 0);
// one of the same Call-ID must carry a higher CSeq, else it fails (500) and
// changes nothing (a registrar made with Ordering::AsArrived applies every
// REGISTER as it arrives, whatever its CSeq, as some registrars do).
// Retransmissions are absorbed as a transaction layer would: one still being
// handled is ignored, one answered gets the same answer.
//
// A test can delay the handling of a REGISTER transmission (the request is
// applied, and answered, when the delay is over: a slow registrar) or drop it
// (as if lost on the way), and can have every REGISTER challenged once (401
// with a fresh nonce; an Authorization with a nonce it gave and nobody used
// yet is taken as proof: the digest itself is not checked).
//
// ping() asks a peer for an answer to know that it has handled everything
// sent to it before.
//
// Any other request is routed by its Request-URI: to the newest binding of
// that address-of-record (Request-URI rewritten to the binding's Contact, a
// Via of ours added, Route headers dropped), else answered 404 (ACK dropped).
// Responses lose our Via and go to the next one. No Record-Route: a dialog's
// later requests go straight between the two parties.
//
// Its own thread; the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sipstack::testing {

class BindingRegistrar {
 public:
  // One REGISTER transmission as it arrived.
  struct Register {
    int index = 0;            // REGISTER transmissions received before it
    std::string aor;          // "sip:user@host[:port]" of its To
    std::string contact;      // the URI of its Contact
    std::string callId;
    uint32_t cseq = 0;
    uint32_t expires = 3600;  // asked for: the Contact's parameter, else Expires, else 3600
    bool unregister = false;  // asks for expiry 0
    bool authorized = false;  // carries a nonce this registrar gave and nobody used yet
    bool retransmission = false;
    std::chrono::steady_clock::time_point at;  // when it arrived
  };
  // What happens to a transmission: dropped, or handled after delayMs.
  struct Treatment {
    bool drop = false;
    int delayMs = 0;
  };
  using Policy = std::function<Treatment(const Register&)>;
  // Gives `t` to the first transmission of the first REGISTER that asks for
  // expiry 0; every other transmission is handled at once.
  static Policy firstUnregister(Treatment t);
  // Drops every transmission of the first REGISTER that asks for expiry 0;
  // with untilOvertaken, only those that arrive before a REGISTER of its
  // Call-ID with a higher CSeq (later ones are handled at once).
  static Policy silentToFirstUnregister(bool untilOvertaken);

  // Whether REGISTERs of one Call-ID are applied in CSeq order only.
  enum class Ordering { ByCSeq, AsArrived };

  struct Binding {
    std::string contact;
    std::string callId;
    uint32_t cseq = 0;
  };
  // A REGISTER handled: its final answer (401 included) and what it asked.
  struct Outcome {
    Register request;
    int status = 0;
  };

  // Listens on a free port of 127.0.0.1. policy (optional) is asked about
  // every REGISTER transmission, on the registrar's thread.
  explicit BindingRegistrar(bool challenge = false, Policy policy = {}, Ordering ordering = Ordering::ByCSeq);
  ~BindingRegistrar();
  BindingRegistrar(const BindingRegistrar&) = delete;
  BindingRegistrar& operator=(const BindingRegistrar&) = delete;

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // The bindings of aor ("sip:user@host[:port]") that have not expired, oldest first.
  std::vector<Binding> bindings(const std::string& aor);
  // Every REGISTER transmission received (dropped ones included), in order.
  std::vector<Register> received();
  // Every REGISTER handled, in the order of handling.
  std::vector<Outcome> outcomes();
  // Whether a REGISTER received is still waiting for its delay.
  bool busy();
  // None is (!busy()), and an un-REGISTER has had its final answer (a
  // challenge is none): a client that replaced its binding has nothing more
  // to send.
  bool unregisterSettled();
  // Transmissions of a REGISTER that arrived after a REGISTER of its Call-ID
  // with a higher CSeq had arrived (a request resent after a newer one went
  // out), a line each: "<Call-ID> CSeq <n> expires <s>, <ms> ms after CSeq <m>"
  // (the first newer one); empty when there is none.
  std::string overtakenTransmissions();
  // outcomes() as text for a failure message, a line each:
  // "<aor> <Call-ID> CSeq <n> expires <s> -> <status>".
  std::string outcomesText();
  // Waits (bounded) until pred holds; pred is checked after every change,
  // holding no lock of the registrar.
  bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);
  // Sends an OPTIONS to 127.0.0.1:port and waits (bounded) for its answer.
  // The peer handles what it receives in order, and both ways go through one
  // socket each: once the answer is in, whatever the peer sent on the
  // messages this registrar sent before it has been handled too.
  bool ping(int port, int timeoutMs = 5000);
  // Requests routed to a binding, and answered 404.
  int routed() const { return routed_.load(); }
  int notFound() const { return notFound_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct StoredBinding {
    Binding b;
    Clock::time_point expiresAt;
  };
  struct Pending {
    Clock::time_point due;
    std::string text;
    std::string host;
    int port = 0;
    Register reg;
    std::string nonce;  // of its Authorization
  };

  void run();
  void onDatagram(const std::string& msg, const std::string& host, int port);
  void onRegister(const std::string& msg, const std::vector<std::string>& lines, const std::string& host, int port);
  // Applies a REGISTER to the bindings and answers it (lock held).
  void handleLocked(const Pending& p);
  void routeRequest(const std::vector<std::string>& lines, const std::string& body, const std::string& host,
                    int port);
  void relayResponse(const std::vector<std::string>& lines, const std::string& body);
  void dropExpiredLocked();

  bool challenge_;
  Policy policy_;
  Ordering ordering_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> routed_{0}, notFound_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<StoredBinding>> bindings_;  // by address-of-record
  std::map<std::string, std::string> answered_;  // transaction (branch, CSeq) -> its final answer
  std::set<std::string> inProgress_;              // transactions waiting for their delay
  std::set<std::string> nonces_;
  std::deque<Pending> pending_;
  std::vector<Register> received_;
  std::vector<Outcome> outcomes_;
  uint64_t changes_ = 0;
  std::atomic<int> pingsSent_{0};
  int pingAnswered_ = 0;  // the latest ping answered
  std::thread thread_;
};

}  // namespace sipstack::testing
