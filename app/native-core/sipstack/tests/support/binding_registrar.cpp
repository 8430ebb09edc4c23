/*
 * A single thread reads one UDP socket and sorts datagrams into REGISTERs to apply, other requests
 * to forward to a registered contact, and responses to pass back. A REGISTER is recorded on
 * arrival, shown to the policy, then applied at once or queued until its delay is over; both ways
 * end in handleLocked(), which changes the bindings and answers. mu_ guards the bindings, queue,
 * nonces and records, which that thread fills and test threads read as copies. New records raise
 * changes_ and signal cv_, the pair waitFor() sleeps on, and ping() waits the same way.
 */
#include "binding_registrar.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

#include "sip_text.h"

namespace sipstack::testing {

using siptext::isHeader;
using siptext::param;
using siptext::splitLines;
using siptext::valueOf;

namespace {

// The prefixes let relayResponse() tell from the top Via alone whether a response belongs to a
// request forwarded here or to a ping, so no table of forwarded requests is kept. Both begin with
// the cookie RFC 3261 requires of a branch.
constexpr const char* kBranchPrefix = "z9hG4bK-reg-";
constexpr const char* kPingPrefix = "z9hG4bK-ping-";

// The URI of a name-addr or addr-spec value, without its parameters when it
// is not in angle brackets.
std::string uriOf(const std::string& value) {
  // Brackets are looked for first because parameters inside them belong to the URI and stay:
  // "<sip:a@h;transport=udp>;expires=60" gives "sip:a@h;transport=udp", while a bare
  // "sip:a@h;expires=60" gives "sip:a@h". With no closing bracket the rest of the value is taken.
  const size_t open = value.find('<');
  if (open != std::string::npos) {
    const size_t close = value.find('>', open);
    return value.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  return value.substr(0, value.find(';'));
}

// The address-of-record of a URI: scheme, user and host part, no parameters.
std::string aorOf(const std::string& uri) { return uri.substr(0, uri.find_first_of(";?>")); }

// host and port of a SIP URI ("sip:user@host:port;params").
bool hostPortOf(const std::string& uri, std::string* host, int* port) {
  const size_t at = uri.find('@');
  size_t start = at == std::string::npos ? uri.find(':') : at;
  if (start == std::string::npos) return false;
  const std::string hp = uri.substr(start + 1, uri.find_first_of(";?>", start + 1) - start - 1);
  const size_t colon = hp.rfind(':');
  *host = colon == std::string::npos ? hp : hp.substr(0, colon);
  *port = colon == std::string::npos ? 5060 : std::atoi(hp.c_str() + colon + 1);
  return !host->empty() && *port > 0;
}

std::string quoted(const std::string& value, const std::string& name) {
  const std::string key = name + "=\"";
  const size_t p = value.find(key);
  // A missing field and an unterminated one both give an empty string, which onRegister() takes as
  // a REGISTER without credentials.
  if (p == std::string::npos) return {};
  const size_t start = p + key.size();
  const size_t end = value.find('"', start);
  return end == std::string::npos ? std::string() : value.substr(start, end - start);
}

std::string topBranch(const std::vector<std::string>& lines) {
  for (const std::string& l : lines)
    if (isHeader(l, {"Via", "v"})) return param(valueOf(l), "branch");
  return {};
}

// A response to the request of `lines`: its Vias, From, To (tagged), Call-ID
// and CSeq, then `extra` (header lines with CRLFs).
std::string responseTo(const std::vector<std::string>& lines, int status, const std::string& reason,
                       const std::string& extra) {
  std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
  // Starts at 1 to skip the request line. The Vias are copied in their order, since the receiver
  // matches the response by the top one. The To tag is a fixed word, so every answer to a request
  // carries the same tag; a To that already has one keeps it.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (isHeader(l, {"Via", "v", "From", "f", "Call-ID", "i", "CSeq"}))
      text += l + "\r\n";
    else if (isHeader(l, {"To", "t"}))
      text += l + (l.find(";tag=") == std::string::npos ? ";tag=registrar" : "") + "\r\n";
  }
  return text + extra + "Content-Length: 0\r\n\r\n";
}

}  // namespace

BindingRegistrar::BindingRegistrar(bool challenge, Policy policy, Ordering ordering)
    : challenge_(challenge), policy_(std::move(policy)), ordering_(ordering) {
  // The socket and port_ must be set before the thread starts, because run() uses them without a
  // lock. When the bind fails the constructor throws with no thread to join.
  fd_ = siptext::bindLoopbackUdp(&port_);
  if (fd_ < 0) throw std::runtime_error("BindingRegistrar: cannot bind");
  thread_ = std::thread([this] { run(); });
}

BindingRegistrar::~BindingRegistrar() {
  // The order matters: the thread must have left poll() and recvfrom() before the socket is
  // closed. It sees stop_ within about 50 ms, the longest it sleeps, and REGISTERs still waiting
  // for their delay then go unanswered.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void BindingRegistrar::run() {
  std::vector<char> buf(65536);
  while (!stop_.load()) {
    // Sleeps until the earliest due time but at most 50 ms, so that stop_ is noticed: with one
    // REGISTER due in 20 ms and another in 300 ms it waits about 20 ms, and with one overdue not
    // at all. Only this thread adds to pending_, so the value cannot become stale while poll()
    // runs without the lock.
    int waitMs = 50;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Pending& p : pending_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - Clock::now()).count();
        waitMs = std::min<int>(waitMs, static_cast<int>(std::max<long long>(left, 0)));
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) > 0) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n > 0 && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
        onDatagram(std::string(buf.data(), static_cast<size_t>(n)), "127.0.0.1", ntohs(from.sin_port));
    }
    // Delayed REGISTERs whose time has come, earliest first.
    std::lock_guard<std::mutex> lock(mu_);
    for (;;) {
      auto due = std::min_element(pending_.begin(), pending_.end(),
                                  [](const Pending& x, const Pending& y) { return x.due < y.due; });
      if (due == pending_.end() || due->due > Clock::now()) break;
      // Copied out before the erase, which would leave handleLocked() with a dangling reference.
      Pending ready = *due;
      pending_.erase(due);
      handleLocked(ready);
    }
  }
  cv_.notify_all();
}

void BindingRegistrar::onDatagram(const std::string& msg, const std::string& host, int port) {
  const size_t headEnd = msg.find("\r\n\r\n");
  if (headEnd == std::string::npos) return;  // keep-alive or junk
  const std::vector<std::string> lines = splitLines(msg.substr(0, headEnd));
  if (lines.empty()) return;
  const std::string body = msg.substr(headEnd + 4);
  // Responses are told apart first because their first line starts with the version, not with a
  // method. Whatever is neither a response nor a REGISTER goes to the proxy part, OPTIONS
  // included.
  if (lines[0].rfind("SIP/2.0 ", 0) == 0) {
    relayResponse(lines, body);
  } else if (lines[0].rfind("REGISTER ", 0) == 0) {
    onRegister(msg, lines, host, port);
  } else {
    routeRequest(lines, body, host, port);
  }
}

void BindingRegistrar::onRegister(const std::string& msg, const std::vector<std::string>& lines,
                                  const std::string& host, int port) {
  Register r;
  std::string expiresHeader;
  std::string contactValue;
  std::string nonce;
  for (const std::string& l : lines) {
    const std::string v = valueOf(l);
    if (isHeader(l, {"To", "t"})) r.aor = aorOf(uriOf(v));
    else if (isHeader(l, {"Contact", "m"}) && contactValue.empty()) contactValue = v;
    else if (isHeader(l, {"Call-ID", "i"})) r.callId = v;
    else if (isHeader(l, {"CSeq"})) r.cseq = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (isHeader(l, {"Expires"})) expiresHeader = v;
    else if (isHeader(l, {"Authorization"})) nonce = quoted(v, "nonce");
  }
  // Only the first Contact counts. "*" is kept as it is, for handleLocked() to refuse.
  r.contact = contactValue == "*" ? "*" : uriOf(contactValue);
  // The search for the expires parameter starts at the closing bracket, so that a parameter of the
  // URI itself is not mistaken for one of the Contact. For "<sip:a@h>;expires=60" with "Expires:
  // 3600" the result is 60; with neither present the 3600 preset in Register stays.
  const size_t close = contactValue.find('>');
  std::string expires = param(close == std::string::npos ? contactValue : contactValue.substr(close), "expires");
  if (expires.empty()) expires = expiresHeader;
  if (!expires.empty()) r.expires = static_cast<uint32_t>(std::strtoul(expires.c_str(), nullptr, 10));
  r.unregister = r.expires == 0;
  r.at = Clock::now();
  // Identifies the transaction: a resent copy repeats both branch and CSeq, while a new attempt
  // after a 401 carries a higher CSeq and so counts as a new request.
  const std::string tx = topBranch(lines) + " " + std::to_string(r.cseq);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The index is the position in received_, which overtakenTransmissions() relies on, so
    // recording must stay under the same lock as this. Dropped transmissions are recorded too,
    // since the policy is asked only afterwards.
    r.index = static_cast<int>(received_.size());
    r.authorized = !nonce.empty() && nonces_.count(nonce) > 0;
    r.retransmission = answered_.count(tx) > 0 || inProgress_.count(tx) > 0;
    received_.push_back(r);
    ++changes_;
  }
  cv_.notify_all();
  // Called without the lock, because mu_ is not recursive and a policy that used an accessor would
  // deadlock. It must not wait for a later message or call ping(), as this is the thread that
  // would have to receive the answer.
  const Treatment t = policy_ ? policy_(r) : Treatment{};
  // A dropped transmission leaves no trace in inProgress_ or answered_, so when the client resends
  // it, that copy is handled as if it were the first.
  if (t.drop) return;
  std::lock_guard<std::mutex> lock(mu_);
  // For a copy of a known transaction only the drop of its treatment counts, not the delay: an
  // answer already given is repeated at once, and without one the copy is ignored.
  if (r.retransmission) {
    auto answer = answered_.find(tx);
    if (answer != answered_.end()) siptext::sendTo(fd_, answer->second, host, port);
    return;
  }
  inProgress_.insert(tx);
  Pending p{Clock::now() + std::chrono::milliseconds(t.delayMs), msg, host, port, r, nonce};
  if (t.delayMs <= 0) {
    handleLocked(p);
  } else {
    pending_.push_back(std::move(p));
  }
}

void BindingRegistrar::handleLocked(const Pending& p) {
  const std::vector<std::string> lines = splitLines(p.text.substr(0, p.text.find("\r\n\r\n")));
  const Register& r = p.reg;
  const std::string tx = topBranch(lines) + " " + std::to_string(r.cseq);
  // Taken out here and entered in answered_ below while the lock stays held, so no other thread
  // sees the transaction in neither set.
  inProgress_.erase(tx);
  std::string answer;
  int status = 200;
  // Each nonce answers one challenge: the next REGISTER, which repeats it,
  // is challenged again (as every REGISTER is by registrars that keep no
  // nonce state).
  const bool authorized = r.authorized && nonces_.erase(p.nonce) > 0;
  if (challenge_ && !authorized) {
    static std::mt19937_64 rng{std::random_device{}()};
    char nonce[32];
    std::snprintf(nonce, sizeof(nonce), "%016llx", static_cast<unsigned long long>(rng()));
    nonces_.insert(nonce);
    status = 401;
    answer = responseTo(lines, 401, "Unauthorized",
                        "WWW-Authenticate: Digest realm=\"test.local\", nonce=\"" + std::string(nonce) +
                            "\", algorithm=MD5\r\n");
  } else if (r.contact.empty() || r.contact == "*" || r.aor.empty()) {
    status = 400;
    answer = responseTo(lines, 400, "Bad Request", "");
  } else {
    // Expired bindings go first, so that an old CSeq cannot refuse a REGISTER and the 200 does not
    // list them.
    dropExpiredLocked();
    const uint32_t seconds = r.expires;
    auto& list = bindings_[r.aor];
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const StoredBinding& s) { return s.b.contact == r.contact; });
    // With a stored CSeq of 5, the same Call-ID gets a 500 for 4 or 5 and replaces the binding
    // with 6. Another Call-ID is not compared at all, as its CSeq counts separately.
    if (ordering_ == Ordering::ByCSeq && found != list.end() && found->b.callId == r.callId &&
        r.cseq <= found->b.cseq) {
      status = 500;  // out of order: the binding stays as it is
    } else if (found != list.end()) {
      list.erase(found);
    }
    // A refreshed binding is erased and appended, not changed in place, which keeps the list in
    // order of last change; routeRequest() takes its last entry as the newest. With an expiry of 0
    // nothing is appended, so the erase alone is the un-REGISTER.
    if (status == 200 && seconds > 0)
      list.push_back({{r.contact, r.callId, r.cseq}, Clock::now() + std::chrono::seconds(seconds)});
    if (status == 500) {
      answer = responseTo(lines, 500, "Stale CSeq", "");
    } else {
      std::string contacts;
      const auto now = Clock::now();
      for (const StoredBinding& s : list) {
        // Whole seconds, rounded down, so a binding just made for 3600 s is usually listed with
        // 3599. At least 1 is given, because 0 would tell the client that a binding still held is
        // gone.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(s.expiresAt - now).count();
        contacts += "Contact: <" + s.b.contact + ">;expires=" + std::to_string(std::max<long long>(left, 1)) + "\r\n";
      }
      answer = responseTo(lines, 200, "OK", contacts);
    }
  }
  // Sent before it is recorded: a test that saw the outcome may ping() the
  // client to learn what it made of the answer.
  siptext::sendTo(fd_, answer, p.host, p.port);
  answered_[tx] = answer;
  outcomes_.push_back({r, status});
  ++changes_;
  cv_.notify_all();
}

void BindingRegistrar::routeRequest(const std::vector<std::string>& lines, const std::string& body,
                                    const std::string& host, int port) {
  const size_t sp1 = lines[0].find(' ');
  const size_t sp2 = lines[0].find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string method = lines[0].substr(0, sp1);
  const std::string aor = aorOf(lines[0].substr(sp1 + 1, sp2 - sp1 - 1));
  std::string contact;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Without this a contact past its expiry would still be called, since no timer removes it.
    dropExpiredLocked();
    auto it = bindings_.find(aor);
    if (it != bindings_.end() && !it->second.empty()) contact = it->second.back().b.contact;
  }
  std::string farHost;
  int farPort = 0;
  if (contact.empty() || !hostPortOf(contact, &farHost, &farPort)) {
    // An ACK never gets a response in SIP, so one without a target is dropped in silence and not
    // counted.
    if (method != "ACK") {
      siptext::sendTo(fd_, responseTo(lines, 404, "Not Found", ""), host, port);
      ++notFound_;
    }
    return;
  }
  std::string text = method + " " + contact + " SIP/2.0\r\n";
  // Our branch is derived from the incoming one rather than drawn at random. A resent request, or
  // a CANCEL that shares its INVITE's branch, thus leaves with the same branch as before and the
  // far side can match it without any state here.
  text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";branch=" + kBranchPrefix + topBranch(lines) +
          "\r\n";
  bool senderVia = true;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (isHeader(l, {"Route"})) continue;
    if (senderVia && isHeader(l, {"Via", "v"})) {
      // Where the request really came from, for the way back.
      senderVia = false;
      const size_t rp = l.find(";rport");
      if (rp != std::string::npos && (rp + 6 == l.size() || l[rp + 6] != '=')) l.erase(rp, 6);
      l += ";received=" + host + ";rport=" + std::to_string(port);
    }
    text += l + "\r\n";
  }
  siptext::sendTo(fd_, text + "\r\n" + body, farHost, farPort);
  ++routed_;
}

void BindingRegistrar::relayResponse(const std::vector<std::string>& lines, const std::string& body) {
  std::string text;
  bool ours = false;
  std::string nextVia;
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (i > 0 && isHeader(l, {"Via", "v"})) {
      // The top Via is left out of the text, and the one below it, still in the text, tells where
      // the response goes next. A response whose top Via is not ours ends here, as does one with
      // no second Via.
      if (first) {
        first = false;
        ours = param(valueOf(l), "branch").rfind(kBranchPrefix, 0) == 0;
        continue;
      }
      if (nextVia.empty()) nextVia = valueOf(l);
    }
    text += l + "\r\n";
  }
  if (!ours && !first) {
    // The answer to a ping?
    for (const std::string& l : lines) {
      if (!isHeader(l, {"Via", "v"})) continue;
      const std::string branch = param(valueOf(l), "branch");
      if (branch.rfind(kPingPrefix, 0) == 0) {
        std::lock_guard<std::mutex> lock(mu_);
        // Answers may come in any order, so the highest number is kept: once ping 7 is answered, a
        // late answer to ping 6 cannot set it back.
        pingAnswered_ = std::max(pingAnswered_, std::atoi(branch.c_str() + std::string(kPingPrefix).size()));
        ++changes_;
        cv_.notify_all();
      }
      break;
    }
  }
  if (!ours || nextVia.empty()) return;
  std::string host;
  int port = 0;
  siptext::responseTarget(nextVia, &host, &port);
  siptext::sendTo(fd_, text + "\r\n" + body, host, port);
}

// Expiry is applied lazily, by the callers that are about to use the bindings. An
// address-of-record whose list becomes empty stays in the map, so callers check the list as well.
void BindingRegistrar::dropExpiredLocked() {
  const auto now = Clock::now();
  for (auto& [aor, list] : bindings_) {
    (void)aor;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const StoredBinding& s) { return s.expiresAt <= now; }),
               list.end());
  }
}

std::vector<BindingRegistrar::Binding> BindingRegistrar::bindings(const std::string& aor) {
  std::lock_guard<std::mutex> lock(mu_);
  dropExpiredLocked();
  std::vector<Binding> out;
  auto it = bindings_.find(aor);
  if (it != bindings_.end())
    for (const StoredBinding& s : it->second) out.push_back(s.b);
  return out;
}

std::vector<BindingRegistrar::Register> BindingRegistrar::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<BindingRegistrar::Outcome> BindingRegistrar::outcomes() {
  std::lock_guard<std::mutex> lock(mu_);
  return outcomes_;
}

bool BindingRegistrar::busy() {
  std::lock_guard<std::mutex> lock(mu_);
  return !pending_.empty();
}

bool BindingRegistrar::unregisterSettled() {
  // Queue and outcomes are read under one lock. With busy() and outcomes() called in turn, a
  // REGISTER could arrive between the two.
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_.empty()) return false;
  for (const auto& o : outcomes_)
    if (o.request.unregister && o.status != 401) return true;
  return false;
}

std::string BindingRegistrar::overtakenTransmissions() {
  const std::vector<Register> all = received();
  std::string out;
  for (const Register& r : all) {
    // Searches only what arrived before r. For arrivals with CSeq 1, 2, 1 the third is reported
    // against the second; for 1, 1, 2 nothing is, because an equal CSeq is a plain resend.
    const auto before = all.begin() + r.index;
    const auto newer =
        std::find_if(all.begin(), before, [&](const Register& q) { return q.callId == r.callId && q.cseq > r.cseq; });
    if (newer == before) continue;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.at - newer->at).count();
    out += r.callId + " CSeq " + std::to_string(r.cseq) + " expires " + std::to_string(r.expires) + ", " +
           std::to_string(ms) + " ms after CSeq " + std::to_string(newer->cseq) + "\n";
  }
  return out;
}

std::string BindingRegistrar::outcomesText() {
  std::string out;
  for (const auto& o : outcomes())
    out += o.request.aor + " " + o.request.callId + " CSeq " + std::to_string(o.request.cseq) + " expires " +
           std::to_string(o.request.expires) + " -> " + std::to_string(o.status) + "\n";
  return out;
}

BindingRegistrar::Policy BindingRegistrar::firstUnregister(Treatment t) {
  // Held by pointer because std::function copies its lambda, and the copies must agree on whether
  // the first un-REGISTER has been seen. A policy therefore serves one registrar; its calls come
  // from one thread and need no lock.
  auto seen = std::make_shared<bool>(false);
  return [seen, t](const Register& r) {
    if (!r.unregister || *seen) return Treatment{};
    *seen = true;
    return t;
  };
}

BindingRegistrar::Policy BindingRegistrar::silentToFirstUnregister(bool untilOvertaken) {
  struct Silence {
    std::string callId;
    uint32_t cseq = 0;
    bool overtaken = false;
  };
  auto s = std::make_shared<Silence>();
  return [s, untilOvertaken](const Register& r) {
    // An empty callId means that no un-REGISTER has come yet. Say the first has CSeq 4: copies of
    // it are dropped, CSeq 5 is let through and sets overtaken, and a later copy of 4 is then
    // handled if untilOvertaken is set, or else still dropped.
    if (s->callId.empty() && r.unregister) {
      s->callId = r.callId;
      s->cseq = r.cseq;
    }
    if (s->callId.empty() || r.callId != s->callId) return Treatment{};
    if (r.cseq > s->cseq) s->overtaken = true;
    return Treatment{r.cseq == s->cseq && !(untilOvertaken && s->overtaken), 0};
  };
}

bool BindingRegistrar::ping(int port, int timeoutMs) {
  // The atomic counter gives concurrent callers different numbers, and the number travels in the
  // branch, from which relayResponse() reads it back.
  const int n = ++pingsSent_;
  const std::string id = std::to_string(port_) + "-" + std::to_string(n);
  siptext::sendTo(fd_,
                  "OPTIONS sip:127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                      std::to_string(port_) + ";branch=" + kPingPrefix + std::to_string(n) +
                      "\r\nMax-Forwards: 70\r\nTo: <sip:127.0.0.1:" + std::to_string(port) +
                      ">\r\nFrom: <sip:registrar@127.0.0.1:" + std::to_string(port_) + ">;tag=ping" + id +
                      "\r\nCall-ID: ping-" + id + "\r\nCSeq: " + std::to_string(n) +
                      " OPTIONS\r\nContent-Length: 0\r\n\r\n",
                  "127.0.0.1", port);
  return waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu_);
        return pingAnswered_ >= n;
      },
      timeoutMs);
}

bool BindingRegistrar::waitFor(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Read before pred() is called: a change made while pred() runs then differs from seen and
      // ends the wait at once instead of being missed. pred() is tried before the deadline is
      // looked at, so even a timeout of 0 checks it once.
      seen = changes_;
    }
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    // Also checked every 20 ms: pred may read state that is not ours.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, std::min(end, Clock::now() + std::chrono::milliseconds(20)),
                   [&] { return changes_ != seen || stop_.load(); });
  }
}

}  // namespace sipstack::testing
