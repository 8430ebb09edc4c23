/*
 * Plays the notifier side of a SIP presence dialog by hand. takeSubscription() keeps the Call-ID,
 * From and Contact of the first SUBSCRIBE, and notify() builds its requests out of them, so it has
 * to come second. From then on incoming messages are read in pump(), which files final answers by
 * CSeq for answer() and waitAnswer(). The OPTIONS probe shares none of this: it has its own socket
 * and recognises its replies by Call-ID.
 */
#include "raw_notifier.h"

#include <chrono>
#include <cstdlib>

namespace sipstack::testing {

namespace {

using Clock = std::chrono::steady_clock;

int msSince(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// On TCP the advertised port is that of the listening socket, since the stack opens the
// connection. On UDP one socket does both, and connect() merely records where to send.
RawNotifier::RawNotifier(RawSipPeer::Transport transport, int stackPort) : peer_(transport), stackPort_(stackPort) {
  listenPort_ = peer_.tcp() ? peer_.listen() : peer_.port();
  if (!peer_.tcp()) peer_.connect(stackPort_);
}

std::string RawNotifier::uri() const {
  return "sip:2001@127.0.0.1:" + std::to_string(listenPort_) + (peer_.tcp() ? ";transport=tcp" : "");
}

bool RawNotifier::takeSubscription(int timeoutMs) {
  // The timeout applies to the accept and to the wait separately, so on TCP this can take up to
  // twice timeoutMs.
  if (peer_.tcp() && !peer_.accept(timeoutMs)) return false;
  const std::string sub = peer_.waitFor("SUBSCRIBE ", timeoutMs);
  if (sub.empty()) return false;
  callId_ = headerOf(sub, "Call-ID");
  subscriberFrom_ = headerOf(sub, "From");
  const std::string contact = headerOf(sub, "Contact");
  const size_t lt = contact.find('<'), gt = contact.find('>');
  subscriberContact_ = lt == std::string::npos ? contact : contact.substr(lt + 1, gt - lt - 1);
  answerSubscribe(sub);
  return true;
}

void RawNotifier::answerSubscribe(const std::string& sub) {
  const std::string to = headerOf(sub, "To");
  const std::string expires = headerOf(sub, "Expires");
  // The tag added here must equal the one in the From of notify(), or the subscriber cannot match
  // a NOTIFY to its dialog. A refresh already carries a tag, which is echoed unchanged.
  peer_.send("SIP/2.0 200 OK\r\nVia: " + headerOf(sub, "Via") + "\r\nFrom: " + headerOf(sub, "From") + "\r\nTo: " + to +
             (to.find("tag=") == std::string::npos ? ";tag=notifier" : "") +
             "\r\nCall-ID: " + headerOf(sub, "Call-ID") + "\r\nCSeq: " + headerOf(sub, "CSeq") + "\r\nContact: <" +
             uri() + ">\r\nExpires: " + (expires.empty() ? "600" : expires) + "\r\nContent-Length: 0\r\n\r\n");
}

int RawNotifier::notify(const std::string& body, const std::string& state) {
  // TCP: a connection the stack has closed (after a message it refused) is
  // noticed and replaced before anything is written into it.
  if (peer_.tcp()) pump(10);
  // The number is used up even if sending fails. It also makes the branch unique: the third NOTIFY
  // has CSeq 3 and branch z9hG4bK-n3.
  const int cseq = ++cseq_;
  const std::string me = "127.0.0.1:" + std::to_string(listenPort_);
  // The roles are swapped against the SUBSCRIBE: the subscriber's From, with its tag, becomes the
  // To.
  const std::string text = "NOTIFY " + subscriberContact_ + " SIP/2.0\r\nVia: SIP/2.0/" + peer_.viaName() + " " + me +
                           ";branch=z9hG4bK-n" + std::to_string(cseq) +
                           "\r\nFrom: <sip:2001@127.0.0.1>;tag=notifier\r\nTo: " + subscriberFrom_ +
                           "\r\nCall-ID: " + callId_ + "\r\nCSeq: " + std::to_string(cseq) + " NOTIFY\r\nContact: <" +
                           uri() + ">\r\nEvent: presence\r\nSubscription-State: " + state + "\r\nMax-Forwards: 70\r\n" +
                           (body.empty() ? "" : "Content-Type: application/pidf+xml\r\n") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (peer_.send(text)) return cseq;
  // TCP: the stack closed the connection; its listening port takes a new one.
  if (peer_.tcp() && peer_.connect(stackPort_) && peer_.send(text)) return cseq;
  return 0;
}

void RawNotifier::pump(int ms, int until) {
  const auto start = Clock::now();
  // CSeqs start at 1, so an `until` of 0 means no early end. An answer recorded earlier ends the
  // loop before anything is read, and the remaining time is counted from the start, so a stream of
  // messages cannot prolong it.
  for (int left = ms; left > 0 && !(until && answer(until)); left = ms - msSince(start)) {
    bool closed = false;
    const std::string msg = peer_.receive(left, &closed);
    if (msg.empty()) {
      // An empty message is either a timeout, which ends the pump, or a closed connection, which
      // is reopened for the time left.
      if (closed && peer_.tcp() && peer_.connect(stackPort_)) continue;
      return;
    }
    if (msg.compare(0, 10, "SUBSCRIBE ") == 0) {
      ++subscribes_;
      answerSubscribe(msg);
    } else if (const int status = statusOf(msg)) {
      const std::string cseq = headerOf(msg, "CSeq");
      // Provisional answers are left out so that waitAnswer() does not stop at one. atoi() reads
      // up to the blank: "7 NOTIFY" gives 7.
      if (status >= 200 && cseq.find("NOTIFY") != std::string::npos) answers_[std::atoi(cseq.c_str())] = status;
    }
  }
}

int RawNotifier::answer(int cseq) const {
  auto it = answers_.find(cseq);
  return it == answers_.end() ? 0 : it->second;
}

int RawNotifier::waitAnswer(int cseq, int ms) {
  pump(ms, cseq);
  return answer(cseq);
}

OptionsProbe::OptionsProbe(RawSipPeer::Transport transport, int stackPort) : peer_(transport) {
  peer_.connect(stackPort);
}

int OptionsProbe::roundTripMs(int timeoutMs) {
  // The running number goes into branch, Call-ID and CSeq, so a late reply to a probe that timed
  // out is not taken for this one's.
  const std::string n = std::to_string(++sent_);
  const std::string text = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/" + std::string(peer_.viaName()) +
                           " 127.0.0.1:" + std::to_string(peer_.port()) + ";branch=z9hG4bK-o" + n +
                           "\r\nFrom: <sip:probe@127.0.0.1>;tag=probe\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: probe-" +
                           n + "\r\nCSeq: " + n + " OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  const auto start = Clock::now();
  if (!peer_.send(text)) return -1;
  for (int left = timeoutMs; left > 0; left = timeoutMs - msSince(start)) {
    const std::string msg = peer_.receive(left);
    if (msg.empty()) return -1;
    // Other messages, including a refusal of this probe, are skipped until the time is up. A reply
    // within the first millisecond counts as 0.
    if (statusOf(msg) == 200 && headerOf(msg, "Call-ID") == "probe-" + n) return msSince(start);
  }
  return -1;
}

}  // namespace sipstack::testing
