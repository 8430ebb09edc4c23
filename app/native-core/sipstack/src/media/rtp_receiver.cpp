#include "media/rtp_receiver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/log.h"

// libre 1.1 keeps the RTCP session's receive side to itself: rtp.c counts
// each packet it reads with these two, which the library exports without
// declaring them. The build accepts only libre 1.x (see CMakeLists.txt),
// whose signatures these are.
extern "C" {
struct rtcp_sess;
struct rtcp_sess* rtp_rtcp_sess(const struct rtp_sock* rs);
void rtcp_sess_rx_rtp(struct rtcp_sess* sess, uint16_t seq, uint32_t ts, uint32_t src, size_t payload_size,
                      const struct sa* peer);
}

namespace sipstack::media {

namespace {

constexpr const char* kLog = "sipstack.stream";
constexpr size_t kReadSize = 8192;       // as libre reads a UDP datagram
// Time one readAll() may take: a tenth of a 20 ms frame, room for several
// times the packets of a 16,000 packets/s flood in a frame.
constexpr int64_t kReadBudgetNs = 2000000;
// Receive buffer asked for (the kernel doubles it, within net.core.rmem_max):
// room for the remote's packets through a stall of the clock, and, should
// the kernel filter be missing, behind a flood from elsewhere queued for
// more than a frame.
constexpr int kReceiveBuffer = 1 << 20;
constexpr size_t kMaxArrivals = 512;      // counted, not yet given to RTCP (10 s of 20 ms packets)
constexpr uint64_t kReportPeriodMs = 500;
constexpr int64_t kMaxLateNs = 60LL * 1000000000LL;

struct timespec realNow() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

int64_t nsBetween(const struct timespec& a, const struct timespec& b) {
  return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The fixed header, the CSRCs and the header extension; what follows is the
// payload (padding included, as libre gives it). False for what is no RTP.
bool parseRtp(const uint8_t* p, size_t n, RtpPacket* out) {
  if (n < 12 || (p[0] >> 6) != 2) return false;
  size_t off = 12 + static_cast<size_t>(p[0] & 0x0f) * 4;
  if (off > n) return false;
  if (p[0] & 0x10) {
    if (n - off < 4) return false;
    const size_t extLen = static_cast<size_t>(be16(p + off + 2)) * 4;
    off += 4;
    if (n - off < extLen) return false;
    off += extLen;
  }
  out->marker = (p[1] & 0x80) != 0;
  out->pt = p[1] & 0x7f;
  out->seq = be16(p + 2);
  out->ts = be32(p + 4);
  out->ssrc = be32(p + 8);
  out->payload = p + off;
  out->len = n - off;
  return true;
}

uint64_t ipv4Key(uint32_t addr, uint16_t port) {
  return addr == 0 || port == 0 ? 0 : 1ULL << 48 | static_cast<uint64_t>(addr) << 16 | port;
}

// endpointKey() of a sender (0 for one not IPv4).
uint64_t senderKey(const struct sockaddr_storage& from) {
  if (from.ss_family != AF_INET) return 0;
  const auto& in = reinterpret_cast<const struct sockaddr_in&>(from);
  return ipv4Key(ntohl(in.sin_addr.s_addr), ntohs(in.sin_port));
}

int64_t nsOf(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The real-time clock read between two readings of the monotonic one (whose
// middle it is paired with), again when the thread was held up between
// them, a few times at most.
constexpr int64_t kClockPairNs = 100000;

void readClocks(int64_t* realNs, int64_t* monoNs) {
  for (int attempt = 0;; ++attempt) {
    const int64_t before = monotonicNs();
    const int64_t real = nsOf(realNow());
    const int64_t after = monotonicNs();
    if (after - before <= kClockPairNs || attempt == 2) {
      *realNs = real;
      *monoNs = before + (after - before) / 2;
      return;
    }
  }
}

}  // namespace

int64_t monotonicNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

uint64_t endpointKey(const struct sa* a) {
  if (!a || sa_af(a) != AF_INET) return 0;
  return ipv4Key(sa_in(a), sa_port(a));
}

void endpointAddress(uint64_t key, struct sa* out) {
  sa_init(out, AF_UNSPEC);
  if (key != 0) sa_set_in(out, static_cast<uint32_t>(key >> 16), static_cast<uint16_t>(key));
}

std::string endpointName(uint64_t key) {
  if (key == 0) return "none";
  const auto a = static_cast<uint32_t>(key >> 16);
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff) + ":" + std::to_string(static_cast<uint16_t>(key));
}

RtpReceiver::RtpReceiver(struct rtp_sock* rtp) : rtp_(rtp), buf_(kReadSize) {
  tmr_init(&reportTmr_);
  auto* us = static_cast<struct udp_sock*>(rtp_sock(rtp_));
  fd_ = udp_sock_fd(us, AF_INET);
  if (fd_ < 0) fd_ = udp_sock_fd(us, AF_INET6);
  const int on = 1;
  stamped_ = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
  if (fd_ >= 0) (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  udp_thread_detach(us);  // the loop no longer reads it
  feeding_.reserve(kMaxArrivals);
  {
    common::LockGuard<common::Mutex> lock(arrivalsMutex_);
    arrivals_.reserve(kMaxArrivals);
  }
  // Nothing is queued from here until the first remote.
  common::LockGuard<common::Mutex> lock(latchMutex_);
  filter_ = std::make_unique<SenderFilter>(fd_, "RTP :" + std::to_string(sa_port(rtp_local(rtp_))));
}

RtpReceiver::~RtpReceiver() { stopReports(); }

void RtpReceiver::setRemote(const struct sa* remote, int pt, int tePt) {
  const uint64_t key = endpointKey(remote);
  common::LockGuard<common::Mutex> lock(latchMutex_);
  if (key != latch_.named()) ssrc_.store(0, std::memory_order_relaxed);
  const int64_t now = monotonicNs();
  latch_.name(key, now);
  candidates_.kind = CandidateMatch::Kind::kRtp;
  candidates_.pt[0] = pt >= 0 && pt < 128 ? pt : -1;
  candidates_.pt[1] = tePt >= 0 && tePt < 128 ? tePt : -1;
  followLatchLocked(now);
}

void RtpReceiver::followLatchLocked(int64_t nowNs) {
  CandidateMatch also;
  if (latch_.open(nowNs)) {
    also = candidates_;
    also.address = latch_.lockedAddress();
  }
  filter_->set(latch_.remote(), latch_.named(), also);
}

size_t RtpReceiver::readAll(Handler handler, void* arg) {
  if (fd_ < 0) return 0;
  common::LockGuard<common::Mutex> lock(latchMutex_);
  int64_t realNs, monoNs;  // the last reading of the clocks
  readClocks(&realNs, &monoNs);
  arrivalClock_.read(realNs, monoNs);
  const int64_t deadline = monoNs + kReadBudgetNs;
  size_t given = 0;
  uint64_t foreign = 0;
  for (bool first = true;; first = false) {
    if (!first && monotonicNs() >= deadline) {
      cutoffs_.fetch_add(1, std::memory_order_relaxed);
      break;  // the rest waits for the next frame
    }
    struct sockaddr_storage from;
    struct iovec iov = {buf_.data(), buf_.size()};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timespec))];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // nothing more waiting
        readClocks(&realNs, &monoNs);
        arrivalClock_.drained(realNs, monoNs);
      }
      break;  // (or an error the next frame sees again)
    }
    // After the datagram was taken: its stamp is older than this reading.
    readClocks(&realNs, &monoNs);
    arrivalClock_.read(realNs, monoNs);
    Arrival a;
    a.at = {0, 0};
    if (stamped_) {
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          std::memcpy(&a.at, CMSG_DATA(c), sizeof(a.at));
          break;
        }
      }
    }
    // Its arrival on the monotonic clock, when the stamp converts; else it
    // counts only as the remote's (heard now) or the named remote's.
    const bool timed = a.at.tv_sec != 0 && arrivalClock_.trusted();
    const int64_t atNs = timed ? std::min(arrivalClock_.monotonicOf(nsOf(a.at)), monoNs) : monoNs;
    if (a.at.tv_sec == 0) a.at = realNow();
    // Larger than any packet we take, or no RTP: nothing to play, and no
    // candidate's (though the remote's still shows it is there).
    RtpPacket packet;
    const bool rtp = !(msg.msg_flags & MSG_TRUNC) && parseRtp(buf_.data(), static_cast<size_t>(got), &packet);
    SourceLatch::Packet offered;
    offered.from = senderKey(from);
    offered.atNs = atNs;
    offered.timed = timed;
    offered.eligible = rtp && (static_cast<int>(packet.pt) == candidates_.pt[0] ||
                               static_cast<int>(packet.pt) == candidates_.pt[1]);
    offered.ssrc = packet.ssrc;
    offered.seq = packet.seq;
    const SourceLatch::Verdict v = latch_.offer(offered);
    if (v.take == SourceLatch::Take::kDropped) {
      ++foreign;
      continue;
    }
    if (v.take == SourceLatch::Take::kLatched) {
      packet.newRemote = true;
      latches_.fetch_add(1, std::memory_order_relaxed);
      common::LockGuard<common::Mutex> lock(arrivalsMutex_);
      latchedFrom_ = v.was;
      latchedTo_ = offered.from;
    }
    if (!rtp) continue;
    ssrc_.store(packet.ssrc, std::memory_order_relaxed);
    a.seq = packet.seq;
    a.ts = packet.ts;
    a.ssrc = packet.ssrc;
    a.size = static_cast<uint32_t>(packet.len);
    if (sa_set_sa(&a.src, reinterpret_cast<const struct sockaddr*>(&from)) != 0) sa_init(&a.src, AF_UNSPEC);
    {
      common::LockGuard<common::Mutex> lock(arrivalsMutex_);
      if (arrivals_.size() < kMaxArrivals) arrivals_.push_back(a);  // no allocation: reserved
    }
    handler(arg, packet);
    ++given;
  }
  if (foreign) foreign_.fetch_add(foreign, std::memory_order_relaxed);
  // The filter opens while the remote is silent and closes once it sends
  // (or onto the one latched onto); it changes only when that does.
  followLatchLocked(monotonicNs());
  readNamed_ = latch_.named();
  readRemote_ = latch_.remote();
  return given;
}

void RtpReceiver::startReports(void (*tick)(void*), void* tickArg) {
  tick_ = tick;
  tickArg_ = tickArg;
  if (reporting_) return;
  reporting_ = true;
  tmr_start(&reportTmr_, kReportPeriodMs, &RtpReceiver::onReportTimer, this);
}

void RtpReceiver::stopReports() {
  reporting_ = false;
  tmr_cancel(&reportTmr_);
}

void RtpReceiver::onReportTimer(void* arg) {
  auto* self = static_cast<RtpReceiver*>(arg);
  self->feedRtcp();
  self->logLatch();
  tmr_start(&self->reportTmr_, kReportPeriodMs, &RtpReceiver::onReportTimer, self);
  if (self->tick_) self->tick_(self->tickArg_);
}

void RtpReceiver::logLatch() {
  const uint64_t latches = latches_.load(std::memory_order_relaxed);
  if (latches == latchesLogged_) return;
  uint64_t from, to;
  {
    common::LockGuard<common::Mutex> lock(arrivalsMutex_);
    from = latchedFrom_;
    to = latchedTo_;
  }
  core::stackLog(core::kLogInfo, kLog,
                 "stream :" + std::to_string(sa_port(rtp_local(rtp_))) + ": RTP now taken from " + endpointName(to) +
                     " and sent there instead of " + endpointName(from) + " (" +
                     std::to_string(latches - latchesLogged_) + " latch" + (latches - latchesLogged_ > 1 ? "es" : "") +
                     ", " + std::to_string(latches) + " in the call)");
  latchesLogged_ = latches;
}

void RtpReceiver::feedRtcp() {
  {
    common::LockGuard<common::Mutex> lock(arrivalsMutex_);
    std::swap(feeding_, arrivals_);  // both keep their reserved room
  }
  struct rtcp_sess* sess = rtp_rtcp_sess(rtp_);
  if (sess) {
    // The session takes "now" as each packet's arrival; its timestamp is
    // moved on by the time since the real arrival, so that transit times,
    // and with them the jitter, come out as they were on the wire.
    const struct timespec now = realNow();
    for (const Arrival& a : feeding_) {
      const int64_t ns = std::clamp<int64_t>(nsBetween(a.at, now), 0, kMaxLateNs);  // the clock may be set
      const uint64_t late = static_cast<uint64_t>(ns) * rxRate_ / 1000000000ULL;
      rtcp_sess_rx_rtp(sess, a.seq, a.ts + static_cast<uint32_t>(late), a.ssrc, a.size, &a.src);
    }
  }
  feeding_.clear();
}

}  // namespace sipstack::media
