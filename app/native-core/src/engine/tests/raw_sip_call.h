// Calls with the engine driven by raw SIP text of the test (RawSipPeer on
// 127.0.0.1), for what a sipp scenario cannot easily say: SDP bodies built
// per case, the test's peer as the caller or as the exchange the engine
// calls through, in-dialog requests of any method, and a UDP socket of the
// test as the far end's RTP port. Every wait is bounded (kWaitMs).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer_fixture.h"
#include "raw_sip_peer.h"
#include "sip_text.h"

namespace enginetest {

using sipstack::testing::headerOf;
using sipstack::testing::RawSipPeer;
using sipstack::testing::statusOf;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 10000;

// An SDP body: the session part with `conn` (a c= line, or none), then `media`.
inline std::string sdp(const std::string& conn, const std::string& media) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + conn + "t=0 0\r\n" + media;
}
// PCMU and telephone-event at `port` in `profile`, then `attributes`.
inline std::string audioAt(int port, const std::string& attributes = "", const std::string& profile = "RTP/AVP") {
  return "m=audio " + std::to_string(port) + " " + profile +
         " 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n" + attributes;
}
inline const std::string kIPv4 = "c=IN IP4 127.0.0.1\r\n";
inline const std::string kIPv6 = "c=IN IP6 ::1\r\n";

// The far end's RTP port: counts the RTP packets that reach it.
class RtpSink {
 public:
  RtpSink() : fd_(sipstack::testing::siptext::bindLoopbackUdp(&port_)) {}
  ~RtpSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  RtpSink(const RtpSink&) = delete;
  RtpSink& operator=(const RtpSink&) = delete;
  int port() const { return port_; }
  // Drops what came so far, then waits for n packets of PCMU (payload type
  // 0); false after timeoutMs.
  bool freshPackets(int n, int timeoutMs) {
    uint8_t buf[2048];
    while (recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int got = 0; got < n;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t len = recv(fd_, buf, sizeof(buf), 0);
      if (len >= 12 && (buf[0] >> 6) == 2 && (buf[1] & 0x7f) == 0) ++got;
    }
    return true;
  }

 private:
  int port_ = 0;
  int fd_ = -1;
};

inline std::string bodyOf(const std::string& message) {
  const size_t head = message.find("\r\n\r\n");
  return head == std::string::npos ? "" : message.substr(head + 4);
}
inline std::string tagOf(const std::string& nameAddr) {
  const size_t p = nameAddr.find(";tag=");
  return p == std::string::npos ? "" : nameAddr.substr(p + 5, nameAddr.find_first_of(";>", p + 5) - p - 5);
}
inline std::string sdpPart(const std::string& body) {
  return body.empty() ? "" : "Content-Type: application/sdp\r\n";
}
// The first line of an SDP body that starts with `prefix`, without its line
// end; "" when there is none.
inline std::string sdpLine(const std::string& body, const std::string& prefix) {
  for (size_t p = 0; p < body.size();) {
    const size_t end = body.find('\n', p);
    std::string line = body.substr(p, end == std::string::npos ? std::string::npos : end - p);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) return line;
    if (end == std::string::npos) break;
    p = end + 1;
  }
  return "";
}

// The answer of the test's peer to `request`, with `toTag` when its To has
// none.
inline std::string responseTo(const std::string& request, int code, const std::string& reason,
                              const std::string& toTag, const std::string& body = "", const std::string& extra = "") {
  std::string to = headerOf(request, "To");
  if (tagOf(to).empty()) to += ";tag=" + toTag;
  return "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\nVia: " + headerOf(request, "Via") +
         "\r\nFrom: " + headerOf(request, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + headerOf(request, "Call-ID") +
         "\r\nCSeq: " + headerOf(request, "CSeq") + "\r\n" + extra + sdpPart(body) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The requests of the call with this Call-ID but its INVITEs, by method,
// until one of method `last` (in *lastRequest) or kWaitMs.
inline std::vector<std::string> requestsUntil(RawSipPeer& peer, const std::string& callId, const std::string& last,
                                              std::string* lastRequest) {
  std::vector<std::string> methods;
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < end) {
    const std::string m = peer.receive(200);
    if (statusOf(m) != 0 || headerOf(m, "Call-ID") != callId) continue;
    const std::string method = m.substr(0, m.find(' '));
    if (method == "INVITE") continue;
    methods.push_back(method);
    if (method == last) {
      *lastRequest = m;
      break;
    }
  }
  return methods;
}

// The next INVITE of a call not in `seen` (an initial one), or of the call
// `callId` with a To tag (a re-INVITE); "" after kWaitMs.
inline std::string nextInvite(RawSipPeer& peer, const std::set<std::string>& seen, const std::string& callId = "") {
  const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < end) {
    const std::string m = peer.receive(200);
    if (m.rfind("INVITE ", 0) != 0) continue;
    const std::string id = headerOf(m, "Call-ID");
    if (callId.empty() ? !seen.count(id) : id == callId && !tagOf(headerOf(m, "To")).empty()) return m;
  }
  return "";
}

// The request `text` as one of `method`: its start line and CSeq.
inline std::string withMethod(std::string text, const std::string& method) {
  const std::string old = text.substr(0, text.find(' '));
  text.replace(0, old.size(), method);
  const size_t cseq = text.find(" " + old + "\r\n", text.find("\r\nCSeq: "));
  if (cseq != std::string::npos) text.replace(cseq + 1, old.size(), method);
  return text;
}

// The ACK of a final response above 2xx to `invite` (the INVITE's text);
// `to`: the To of that response, with its tag.
inline std::string ackOfRefused(const std::string& invite, const std::string& to) {
  const std::vector<std::string> lines =
      sipstack::testing::siptext::splitLines(invite.substr(0, invite.find("\r\n\r\n")));
  if (lines.empty()) return "";
  std::string ack = "ACK" + lines[0].substr(lines[0].find(' ')) + "\r\n";
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (sipstack::testing::siptext::isHeader(line, {"To", "t"}))
      ack += "To: " + to + "\r\n";
    else if (sipstack::testing::siptext::isHeader(line, {"CSeq"}))
      ack += "CSeq: " + std::to_string(std::atoi(sipstack::testing::siptext::valueOf(line).c_str())) + " ACK\r\n";
    else if (!sipstack::testing::siptext::isHeader(line, {"Content-Type", "c", "Content-Length", "l", "Contact", "m"}))
      ack += line + "\r\n";
  }
  return ack + "Content-Length: 0\r\n\r\n";
}

// The test's end of a dialog with the agent: its requests in the dialog
// (CSeq numbers of its own) and their final responses. Made from the
// test's From and To values (tags included), the agent's URI to send to and
// the test's Contact header line.
class DialogEnd {
 public:
  DialogEnd(RawSipPeer& peer, std::string callId, std::string from, std::string to, std::string target,
            std::string contact, int cseq)
      : peer_(peer),
        callId_(std::move(callId)),
        from_(std::move(from)),
        to_(std::move(to)),
        target_(std::move(target)),
        contact_(std::move(contact)),
        cseq_(cseq) {}

  const std::string& callId() const { return callId_; }
  // The text of the next request of the dialog (a CSeq number of its own),
  // with `body` of `contentType`.
  std::string next(const std::string& method, const std::string& body = "",
                   const std::string& contentType = "application/sdp") {
    ++cseq_;
    branch_ = "z9hG4bK-" + method + "-" + std::to_string(cseq_) + "-" + callId_;
    return text(method, branch_, body, contentType);
  }
  // Sends the request `text` (made by next()) and returns its final
  // response; "" after kWaitMs.
  std::string send(const std::string& text) {
    peer_.send(text);
    const std::string cseq = headerOf(text, "CSeq");
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < end) {
      const std::string m = peer_.receive(200);
      if (statusOf(m) >= 200 && headerOf(m, "CSeq") == cseq && headerOf(m, "Call-ID") == headerOf(text, "Call-ID"))
        return m;
    }
    return "";
  }
  std::string request(const std::string& method, const std::string& body = "",
                      const std::string& contentType = "application/sdp") {
    return send(next(method, body, contentType));
  }
  // The ACK of the 2xx to the last INVITE, with `body` (the answer to the
  // offer of that 2xx).
  void ack(const std::string& body = "") {
    peer_.send(text("ACK", "z9hG4bK-ACK-" + std::to_string(cseq_) + "-" + callId_, body, "application/sdp"));
  }

 private:
  std::string text(const std::string& method, const std::string& branch, const std::string& body,
                   const std::string& contentType) {
    const std::string me = "127.0.0.1:" + std::to_string(peer_.port());
    return method + " " + target_ + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=" + branch +
           ";rport\r\nFrom: " + from_ + "\r\nTo: " + to_ + "\r\nCall-ID: " + callId_ + "\r\nCSeq: " +
           std::to_string(cseq_) + " " + method + "\r\n" + contact_ + "Max-Forwards: 70\r\n" +
           (body.empty() ? "" : "Content-Type: " + contentType + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  RawSipPeer& peer_;
  std::string callId_, from_, to_, target_, contact_;
  int cseq_;
  std::string branch_;
};

// The test's caller: one dialog with the agent at a time.
class Caller {
 public:
  explicit Caller(int enginePort) : enginePort_(enginePort) { peer_.connect(enginePort); }

  RawSipPeer& peer() { return peer_; }
  const std::string& callId() const { return callId_; }
  std::string contact() const { return "Contact: <sip:5550123@127.0.0.1:" + std::to_string(peer_.port()) + ">\r\n"; }

  // Sends a new INVITE (body "": no offer); the first final response, after
  // the provisional ones (their start lines in *provisional).
  std::string invite(const std::string& callId, const std::string& body, std::vector<std::string>* provisional) {
    callId_ = callId;
    agentTag_.clear();
    cseq_ = 1;
    return sendInvite(body, provisional);
  }
  // A re-INVITE in the dialog; its final response.
  std::string reinvite(const std::string& body) {
    ++cseq_;
    std::vector<std::string> provisional;
    return sendInvite(body, &provisional);
  }
  // The ACK of the final response to the last INVITE, with `body` (the answer
  // to the offer of a 2xx).
  void ack(const std::string& response, const std::string& body = "") {
    if (agentTag_.empty()) agentTag_ = tagOf(headerOf(response, "To"));
    const bool ok = statusOf(response) < 300;
    peer_.send(request("ACK", ok ? "z9hG4bK-ack-" + std::to_string(++branches_) : branch_, body));
  }
  // The answered dialog as the test's end of it, for requests of any method
  // (their CSeq numbers follow the INVITEs'); not for use beside
  // reinvite().
  DialogEnd dialog() {
    const std::string me = "127.0.0.1:" + std::to_string(peer_.port());
    const std::string agent = "sip:1001@127.0.0.1:" + std::to_string(enginePort_);
    return DialogEnd(peer_, callId_, "<sip:5550123@" + me + ">;tag=caller-" + callId_,
                     "<" + agent + ">;tag=" + agentTag_, agent, contact(), cseq_);
  }
  // Answers the agent's BYE.
  bool answerBye() {
    const std::string bye = peer_.waitFor("BYE ", kWaitMs);
    if (bye.empty()) return false;
    peer_.send(responseTo(bye, 200, "OK", ""));
    return true;
  }

 private:
  std::string sendInvite(const std::string& body, std::vector<std::string>* provisional) {
    branch_ = "z9hG4bK-inv-" + std::to_string(++branches_);
    peer_.send(request("INVITE", branch_, body));
    const auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < end) {
      const std::string m = peer_.receive(200);
      const int status = statusOf(m);
      if (status == 0 || headerOf(m, "CSeq") != std::to_string(cseq_) + " INVITE") continue;
      if (status >= 200) {
        if (status < 300) agentTag_ = tagOf(headerOf(m, "To"));
        return m;
      }
      provisional->push_back(m.substr(0, m.find("\r\n")));
    }
    return "";
  }
  std::string request(const std::string& method, const std::string& branch, const std::string& body) {
    const std::string me = "127.0.0.1:" + std::to_string(peer_.port());
    const std::string agent = "sip:1001@127.0.0.1:" + std::to_string(enginePort_);
    return method + " " + agent + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=" + branch +
           ";rport\r\nFrom: <sip:5550123@" + me + ">;tag=caller-" + callId_ + "\r\nTo: <" + agent + ">" +
           (agentTag_.empty() ? "" : ";tag=" + agentTag_) + "\r\nCall-ID: " + callId_ + "\r\nCSeq: " +
           std::to_string(cseq_) + " " + method + "\r\n" + contact() + "Max-Forwards: 70\r\n" + sdpPart(body) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  RawSipPeer peer_{RawSipPeer::Transport::kUdp};
  int enginePort_;
  std::string callId_;
  std::string agentTag_;
  std::string branch_;
  int cseq_ = 1;
  int branches_ = 0;
};

// An engine whose RTP never pauses (no silence suppression), on the port
// the test's peers send to (enginePort_), and the test's exchange, sipp's
// or a raw peer of the test, to register with.
class RawPeerFixture : public EngineFixture {
 protected:
  common::SipConfig engineConfig() override {
    common::SipConfig c = EngineFixture::engineConfig();
    c.vad = false;
    enginePort_ = c.localPort;
    return c;
  }
  void registerAtSipp() { registerWith(std::string(CALL_PEERS_DIR) + "/reg_registrar.xml"); }

  // The agent registers with the test's exchange.
  void registerAt(RawSipPeer& exchange) {
    exchange.connect(enginePort_);
    common::SipConfig account;
    account.transport = "udp";
    account.server = "127.0.0.1:" + std::to_string(exchange.port());
    account.username = "1001";
    account.password = "s3cret";
    ASSERT_TRUE(engine().registerAccount(account));
    const std::string reg = exchange.waitFor("REGISTER ", kWaitMs);
    ASSERT_NE(reg, "");
    exchange.send(
        responseTo(reg, 200, "OK", "reg", "", "Contact: " + headerOf(reg, "Contact") + "\r\nExpires: 300\r\n"));
    ASSERT_NE(sink_->waitFor("registration-state", "\"isRegistered\":true"), "");
  }
  // Calls the agent with `offer` ("" for none) and has the agent answer; the
  // ACK carries `ackAnswer` (the answer to the agent's offer when it made
  // one). The 200.
  std::string answeredCall(Caller& caller, const std::string& callId, const std::string& offer,
                           const std::string& ackAnswer = "") {
    // The caller waits for the final response while the agent answers on
    // hearing of the call.
    std::thread answerer([&] {
      if (sink_->waitFor("incoming-call", "\"CallId\":\"" + callId + "\"", kWaitMs).empty()) return;
      EXPECT_TRUE(engine().answerCall(callId, false));
    });
    std::vector<std::string> provisional;
    const std::string response = caller.invite(callId, offer, &provisional);
    answerer.join();
    EXPECT_EQ(statusOf(response), 200) << response;
    EXPECT_FALSE(provisional.empty());
    if (statusOf(response) == 200) caller.ack(response, ackAnswer);
    return response;
  }

  // The account goes with its un-REGISTER answered, so that the shutdown
  // waits for nothing.
  void unregisterAt(RawSipPeer& exchange) {
    engine().unregister();
    const std::string unreg = exchange.waitFor("REGISTER ", kWaitMs);
    if (!unreg.empty()) exchange.send(responseTo(unreg, 200, "OK", "reg"));
  }

  int enginePort_ = 0;
};

}  // namespace enginetest
