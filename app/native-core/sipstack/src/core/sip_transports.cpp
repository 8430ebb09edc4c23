#include "core/sip_transports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace sipstack::core {

namespace {

// libre reads 8 KiB per datagram unless told otherwise; a UDP datagram holds
// at most 65,507 bytes of payload.
constexpr size_t kMaxDatagram = 65536;
// libre's loop allocates its descriptor table up front (24 bytes a slot).
constexpr rlim_t kMaxLoopFds = 1u << 20;

std::atomic<unsigned> gTcpIdleMs{0};

unsigned tcpIdleMs() {
  unsigned ms = gTcpIdleMs.load();
  return ms ? ms : kTcpIdleMs;
}

std::string addrText(const struct sa& a) {
  char buf[64];
  re_snprintf(buf, sizeof(buf), "%J", &a);
  return buf;
}

std::string ipOnly(const struct sa& a) {
  char buf[64];
  re_snprintf(buf, sizeof(buf), "%j", &a);
  return buf;
}

// Calls fn(fd) for every descriptor of the process that is an IPv4 socket of
// type `want` (SOCK_STREAM, SOCK_DGRAM).
template <class F>
void forEachSocket(int want, F fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (!end || *end || end == e->d_name || fd == own) continue;
    int type = 0, domain = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != want) continue;
    len = sizeof(domain);
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET) continue;
    fn(static_cast<int>(fd));
  }
  closedir(dir);
}

template <class F>
void forEachTcpSocket(F fn) {
  forEachSocket(SOCK_STREAM, fn);
}

bool sockName(int fd, bool peer, struct sa& out) {
  sa_init(&out, AF_INET);
  out.len = sizeof(out.u.in);
  int rc = peer ? getpeername(fd, &out.u.sa, &out.len) : getsockname(fd, &out.u.sa, &out.len);
  return rc == 0;
}

// libre listens with a backlog of 5: a burst of connects overflows it and the
// connects wait for the SYN to be retried. Calling listen() again on a
// listening socket changes its backlog. Returns the listening socket on
// laddr (-1 when there is none).
int raiseBacklog(const struct sa& laddr) {
  int found = -1;
  forEachTcpSocket([&](int fd) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return;
    struct sa local;
    if (sockName(fd, false, local) && sa_cmp(&local, &laddr, SA_ALL)) {
      (void)listen(fd, SOMAXCONN);
      found = fd;
    }
  });
  return found;
}

bool isLineStart(const std::string& text, size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

// Whether the header line at pos is a Via or Contact (long or compact form).
bool addressHeader(const std::string& text, size_t pos) {
  size_t colon = text.find(':', pos);
  size_t eol = text.find('\n', pos);
  if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) return false;
  std::string name = text.substr(pos, colon - pos);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name == "via" || name == "v" || name == "contact" || name == "m";
}

}  // namespace

std::vector<struct sa> localIpv4Addresses() {
  std::vector<struct sa> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    struct sa a;
    sa_init(&a, AF_INET);
    a.u.in = *reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr);
    a.u.in.sin_port = 0;
    a.len = sizeof(a.u.in);
    bool dup = false;
    for (const auto& o : out) dup = dup || sa_cmp(&o, &a, SA_ADDR);
    if (!dup) out.push_back(a);
  }
  freeifaddrs(list);
  struct sa def;
  if (net_default_source_addr_get(AF_INET, &def) == 0) {
    auto it = std::find_if(out.begin(), out.end(), [&](const struct sa& a) { return sa_cmp(&a, &def, SA_ADDR); });
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  }
  return out;
}

bool routeSource(const struct sa& dst, struct sa& src) {
  if (sa_af(&dst) != AF_INET || !sa_isset(&dst, SA_ADDR)) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sa to = dst;
  if (!sa_port(&to)) sa_set_port(&to, 9);
  bool ok = connect(fd, &to.u.sa, to.len) == 0 && sockName(fd, false, src);
  ::close(fd);
  if (ok) sa_set_port(&src, 0);
  return ok;
}

int processDescriptorLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  rlim_t n = rl.rlim_cur == RLIM_INFINITY ? kMaxLoopFds : std::min(rl.rlim_cur, kMaxLoopFds);
  return static_cast<int>(std::max<rlim_t>(n, 1024));
}

std::string rewriteRequestAddress(const std::string& msg, const std::string& from, const std::string& to) {
  if (from.empty() || from == to || msg.compare(0, 8, "SIP/2.0 ") == 0) return msg;
  size_t headEnd = msg.find("\r\n\r\n");
  if (headEnd == std::string::npos) headEnd = msg.size();
  std::string out;
  out.reserve(msg.size() + 16);
  size_t pos = 0;
  bool inAddrHeader = false;
  while (pos < headEnd) {
    size_t eol = msg.find('\n', pos);
    size_t lineEnd = eol == std::string::npos || eol >= headEnd ? headEnd : eol + 1;
    std::string line = msg.substr(pos, lineEnd - pos);
    if (isLineStart(msg, pos) && !line.empty() && line[0] != ' ' && line[0] != '\t')
      inAddrHeader = addressHeader(msg, pos);  // a folded line continues its header
    if (inAddrHeader) {
      size_t at = 0;
      while ((at = line.find(from, at)) != std::string::npos) {
        const char before = at ? line[at - 1] : ' ';
        const size_t after = at + from.size();
        const bool bounded = !std::isdigit(static_cast<unsigned char>(before)) && before != '.' &&
                             (after >= line.size() || !std::isdigit(static_cast<unsigned char>(line[after])));
        if (bounded) {
          line.replace(at, from.size(), to);
          at += to.size();
        } else {
          at = after;
        }
      }
    }
    out += line;
    pos = lineEnd;
  }
  out.append(msg, headEnd, std::string::npos);
  return out;
}

void SipTransports::setTcpIdleMsForTests(unsigned ms) { gTcpIdleMs = ms; }

SipTransports::~SipTransports() { close(); }

int SipTransports::open(struct sip* sip, enum sip_transp tp, const std::string& bound, uint16_t port,
                        std::string* failure) {
  sip_ = sip;
  tp_ = tp;
  std::vector<struct sa> addrs;
  if (!bound.empty() && bound != "0.0.0.0") {
    struct sa a;
    if (sa_set_str(&a, bound.c_str(), 0) || sa_af(&a) != AF_INET) {
      if (failure) *failure = "invalid bound address " + bound;
      return EINVAL;
    }
    addrs.push_back(a);
  } else {
    addrs = localIpv4Addresses();
    if (addrs.empty()) {
      struct sa lo;
      sa_set_str(&lo, "127.0.0.1", 0);
      addrs.push_back(lo);
    }
  }
  // With port 0 the first address picks a free port; another address may hold
  // it already, then a new port is tried.
  int err = 0;
  for (int attempt = 0; attempt < (port ? 1 : 20); ++attempt) {
    err = addAll(addrs, port, failure);
    if (!err || port || err != EADDRINUSE) break;
  }
  if (err) return err;
  addrs_ = addrs;
  for (auto& a : addrs_) sa_set_port(&a, sa_port(&primary_));
  if (tp_ == SIP_TRANSP_TCP) {
    for (const auto& a : addrs_) {
      const int fd = raiseBacklog(a);
      const int copy = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) listenCopies_.push_back(copy);
    }
  } else {
    for (const auto& a : addrs_) {
      auto* u = new UdpSock;
      u->laddr = a;
      u->owner = this;
      udp_.push_back(u);
    }
    sendProbes();
  }
  return 0;
}

int SipTransports::addAll(const std::vector<struct sa>& addrs, uint16_t port, std::string* failure) {
  uint16_t p = port;
  for (size_t i = 0; i < addrs.size(); ++i) {
    struct sa a = addrs[i];
    sa_set_port(&a, p);
    int err = sip_transp_add(sip_, tp_, &a);
    if (err) {
      if (failure) *failure = "cannot bind " + ipOnly(a) + ":" + std::to_string(p);
      sip_transp_flush(sip_);
      return err;
    }
    if (i == 0) {
      if (sip_transp_laddr(sip_, &primary_, tp_, nullptr) != 0) primary_ = a;
      p = sa_port(&primary_);
    }
  }
  return 0;
}

void SipTransports::sendProbes() {
  probeId_ = "probe-" + std::to_string(rand_u64());
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  for (const UdpSock* u : udp_) {
    const std::string host = addrText(u->laddr);
    const std::string text = "OPTIONS sip:probe@" + host + " SIP/2.0\r\n" +
                             "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK" + probeId_ + "\r\n" +
                             "Max-Forwards: 0\r\n" + "To: <sip:probe@" + host + ">\r\n" + "From: <sip:probe@" + host +
                             ">;tag=" + probeId_ + "\r\n" + "Call-ID: " + probeId_ + "\r\n" +
                             "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    (void)sendto(fd, text.data(), text.size(), MSG_DONTWAIT, &u->laddr.u.sa, u->laddr.len);
  }
  ::close(fd);
}

bool SipTransports::ready() const {
  for (const UdpSock* u : udp_)
    if (!u->us) return false;
  return true;
}

std::vector<std::string> SipTransports::missingProbes() const {
  std::vector<std::string> out;
  for (const UdpSock* u : udp_)
    if (!u->us) out.push_back(addrText(u->laddr));
  return out;
}

bool SipTransports::isProbe(const struct sip_msg* msg) const {
  return msg && !probeId_.empty() && msg->req && !pl_strcmp(&msg->callid, probeId_.c_str());
}

bool SipTransports::takeProbe(const struct sip_msg* msg) {
  if (!isProbe(msg) || msg->tp != SIP_TRANSP_UDP || !msg->sock) return isProbe(msg);
  for (UdpSock* u : udp_) {
    if (u->us || !sa_cmp(&u->laddr, &msg->dst, SA_ALL)) continue;
    u->us = static_cast<struct udp_sock*>(mem_ref(msg->sock));
    udp_rxsz_set(u->us, kMaxDatagram);
    if (udp_register_helper(&u->uh, u->us, 0, &SipTransports::sendHelper, &SipTransports::recvHelper, u) != 0)
      u->uh = nullptr;
  }
  return true;
}

const SipTransports::UdpSock* SipTransports::findSock(const struct sa& addr) const {
  for (const UdpSock* u : udp_)
    if (u->us && sa_cmp(&u->laddr, &addr, SA_ADDR)) return u;
  return nullptr;
}

const SipTransports::UdpSock* SipTransports::redirectFor(const struct sa& from, const struct sa& dst) const {
  struct sa src;
  if (!routeSource(dst, src) || sa_cmp(&src, &from, SA_ADDR)) return nullptr;
  return findSock(src);
}

bool SipTransports::recvHelper(struct sa*, struct mbuf*, void*) { return false; }

// Runs inside udp_send() of a SIP socket, before the datagram leaves.
// Responses leave from the socket their request came in on.
bool SipTransports::sendHelper(int* err, struct sa* dst, struct mbuf* mb, void* arg) {
  auto* self = static_cast<UdpSock*>(arg);
  SipTransports* owner = self->owner;
  if (owner->forwarding_ || !dst || !mb) return false;
  const size_t left = mbuf_get_left(mb);
  if (left >= 8 && !memcmp(mbuf_buf(mb), "SIP/2.0 ", 8)) return false;
  if (owner->withhold_ && owner->withhold_(mbuf_buf(mb), left)) {
    *err = ECANCELED;
    return true;
  }
  const UdpSock* target = owner->redirectFor(self->laddr, *dst);
  if (!target) return false;
  const std::string text(reinterpret_cast<const char*>(mbuf_buf(mb)), left);
  const std::string wire = rewriteRequestAddress(text, addrText(self->laddr), addrText(target->laddr));
  struct mbuf* out = mbuf_alloc(wire.size());
  if (!out) return false;
  mbuf_write_mem(out, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  out->pos = 0;
  owner->forwarding_ = true;
  *err = udp_send(target->us, dst, out);
  owner->forwarding_ = false;
  mem_deref(out);
  return true;
}

std::string SipTransports::wireText(const struct sa& src, const struct sa& dst, const std::string& text,
                                    struct sa* wireSrc) const {
  if (wireSrc) *wireSrc = src;
  if (tp_ != SIP_TRANSP_UDP || text.compare(0, 8, "SIP/2.0 ") == 0) return text;
  const UdpSock* self = findSock(src);
  const UdpSock* target = self && self->uh ? redirectFor(src, dst) : nullptr;
  if (!target) return text;
  if (wireSrc) *wireSrc = target->laddr;
  return rewriteRequestAddress(text, addrText(src), addrText(target->laddr));
}

struct sa SipTransports::advertised(const struct sa& peer) const {
  struct sa out = primary_;
  struct sa src;
  if (routeSource(peer, src)) {
    for (const auto& a : addrs_) {
      if (sa_cmp(&a, &src, SA_ADDR)) {
        out = a;
        break;
      }
    }
  }
  return out;
}

void SipTransports::noteTcpActivity(const struct sa& local, const struct sa& peer) {
  if (tp_ != SIP_TRANSP_TCP || !sweeping_) return;
  tcpSeen_[addrText(local) + "|" + addrText(peer)] = tmr_jiffies();
  armSweep();
}

void SipTransports::startIdleSweep(InUse inUse) {
  if (tp_ != SIP_TRANSP_TCP) return;
  inUse_ = std::move(inUse);
  sweeping_ = true;
  tmr_init(&sweepTmr_);
  // Without a way to see connects, the sweep runs all the time.
  watchingConnects_ = !listenCopies_.empty();
  for (int fd : listenCopies_)
    watchingConnects_ = fd_listen(fd, FD_READ, &SipTransports::connectingHandler, this) == 0 && watchingConnects_;
  armSweep();  // for what connected before the watch
}

void SipTransports::armSweep() {
  if (sweeping_ && !tmr_isrunning(&sweepTmr_))
    tmr_start(&sweepTmr_, std::max(200u, tcpIdleMs() / 4), &SipTransports::sweepHandler, this);
}

// A peer is connecting to a listening socket (libre's own handler accepts it).
void SipTransports::connectingHandler(int, void* arg) { static_cast<SipTransports*>(arg)->armSweep(); }

void SipTransports::sweepHandler(void* arg) {
  auto* self = static_cast<SipTransports*>(arg);
  // The sweep sleeps once no inbound connection is left, until a peer connects.
  if (self->sweep() > 0 || !self->watchingConnects_) self->armSweep();
}

// Inbound connections are the sockets on one of our listening addresses and
// ports; the ones libre opens itself use a port of their own. Closing one is
// a shutdown(): libre sees the end of the stream and drops its connection.
size_t SipTransports::sweep() {
  const uint64_t now = tmr_jiffies();
  std::map<std::string, uint64_t> seen;
  forEachTcpSocket([&](int fd) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) return;
    struct sa local, peer;
    if (!sockName(fd, false, local) || !sockName(fd, true, peer)) return;
    bool ours = false;
    for (const auto& a : addrs_) ours = ours || sa_cmp(&a, &local, SA_ALL);
    if (!ours) return;
    const std::string key = addrText(local) + "|" + addrText(peer);
    auto it = tcpSeen_.find(key);
    const uint64_t last = it == tcpSeen_.end() ? now : it->second;
    if (now - last >= tcpIdleMs() && !(inUse_ && inUse_(local, peer))) {
      (void)shutdown(fd, SHUT_RDWR);
      return;
    }
    seen[key] = last;
  });
  tcpSeen_.swap(seen);
  return tcpSeen_.size();
}

void SipTransports::close() {
  if (sweeping_) tmr_cancel(&sweepTmr_);
  sweeping_ = false;
  for (int fd : listenCopies_) {
    fd_close(fd);
    ::close(fd);
  }
  listenCopies_.clear();
  watchingConnects_ = false;
  for (UdpSock* u : udp_) {
    u->uh = static_cast<struct udp_helper*>(mem_deref(u->uh));
    u->us = static_cast<struct udp_sock*>(mem_deref(u->us));
    delete u;
  }
  udp_.clear();
  tcpSeen_.clear();
  inUse_ = nullptr;
  withhold_ = nullptr;
}

// The sockets still on one of our addresses (UDP sockets, TCP listeners and
// the connections they accepted) leave libre's loop, and each descriptor is
// made to refer to an unbound Unix socket, which reaches no one: the kernel
// closes the SIP socket (a TCP peer sees the stream end) and the port is
// free, while the descriptor number stays valid for the libre object that
// owns it and closes it when it ends.
size_t SipTransports::releaseLeftovers() {
  if (tp_ == SIP_TRANSP_NONE || addrs_.empty()) return 0;
  std::vector<int> held;
  forEachSocket(tp_ == SIP_TRANSP_UDP ? SOCK_DGRAM : SOCK_STREAM, [&](int fd) {
    struct sa local;
    if (!sockName(fd, false, local)) return;
    for (const auto& a : addrs_) {
      if (sa_cmp(&a, &local, SA_ALL)) {
        held.push_back(fd);
        return;
      }
    }
  });
  size_t released = 0;
  for (int fd : held) {
    const int blank = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (blank < 0) continue;
    fd_close(fd);
    if (dup3(blank, fd, O_CLOEXEC) == fd) ++released;
    ::close(blank);
  }
  return released;
}

}  // namespace sipstack::core
