// The kernel filter of a call's sockets, on plain UDP sockets of 127.0.0.1
// and 127.0.0.2: the kernel queues the datagrams of exactly the sender the
// filter names, its address and its port, from each set() on (and those of
// the named remote beside it); none while there is no sender; and it counts
// what it dropped. What was queued before a filter came stays queued (the
// socket's reader checks it). Candidates of an open latch pass as they look,
// from the locked address only when there is one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "media/sender_filter.h"

namespace sipstack {
namespace {

uint64_t key(uint32_t addr, uint16_t port) { return 1ULL << 48 | static_cast<uint64_t>(addr) << 16 | port; }

constexpr uint32_t kFirstAddr = 0x7f000001;   // 127.0.0.1
constexpr uint32_t kSecondAddr = 0x7f000002;  // 127.0.0.2

struct Udp {
  // Bound to addr:port (port 0: one the kernel picks); fd -1 when taken.
  Udp(uint32_t a, uint16_t p) : addr(a) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(a);
    sin.sin_port = htons(p);
    socklen_t len = sizeof(sin);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    port = ntohs(sin.sin_port);
  }
  ~Udp() {
    if (fd >= 0) close(fd);
  }
  void sendTo(const Udp& to, uint8_t what) const { sendTo(to, std::vector<uint8_t>{what}); }
  void sendTo(const Udp& to, const std::vector<uint8_t>& data) const {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(to.addr);
    sin.sin_port = htons(to.port);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  }
  // The last bytes of the datagrams queued, waiting until `count` datagrams
  // were either queued or dropped by the kernel (bounded).
  std::vector<uint8_t> takeAll(const media::SenderFilter* filter, uint64_t droppedBefore, size_t count) const {
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() + (filter ? filter->kernelDropped() - droppedBefore : 0) < count &&
           std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t b[64];
      const ssize_t n = recv(fd, b, sizeof(b), MSG_DONTWAIT);
      if (n >= 1) got.push_back(b[n - 1]);
    }
    return got;
  }
  int fd = -1;
  uint32_t addr;
  uint16_t port = 0;
};

TEST(SenderFilter, TheKernelQueuesOnlyTheNamedAddressAndPort) {
  Udp call(kFirstAddr, 0);
  ASSERT_GE(call.fd, 0);
  // Senders 1 and 3 share a port on two addresses; 2 shares 1's address.
  Udp one(kFirstAddr, 0), two(kFirstAddr, 0);
  ASSERT_GE(one.fd, 0);
  ASSERT_GE(two.fd, 0);
  Udp three(kSecondAddr, one.port);
  ASSERT_GE(three.fd, 0) << "127.0.0.2:" << one.port << " is taken";
  const Udp* senders[] = {&one, &two, &three};

  // A datagram queued before the filter stays queued.
  one.sendTo(call, 0);
  pollfd queued{call.fd, POLLIN, 0};
  ASSERT_EQ(poll(&queued, 1, 5000), 1);
  media::SenderFilter filter(call.fd, "test");
  EXPECT_TRUE(filter.active());
  EXPECT_EQ(call.takeAll(&filter, filter.kernelDropped(), 1), std::vector<uint8_t>{0});

  struct Step {
    const char* what;
    uint64_t sender;
    std::vector<uint8_t> queued;  // senders whose datagram the kernel queues
  };
  const Step steps[] = {
      {"none yet (the filter it starts with)", 0, {}},
      {"the first", key(kFirstAddr, one.port), {1}},
      {"another port of the same address", key(kFirstAddr, two.port), {2}},
      {"the same port of another address", key(kSecondAddr, one.port), {3}},
      {"none again", 0, {}},
      {"the first again", key(kFirstAddr, one.port), {1}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_TRUE(filter.set(step.sender));
    const uint64_t dropped = filter.kernelDropped();
    for (uint8_t i = 0; i < 3; ++i) senders[i]->sendTo(call, static_cast<uint8_t>(i + 1));
    EXPECT_EQ(call.takeAll(&filter, dropped, 3), step.queued);
    EXPECT_EQ(filter.kernelDropped() - dropped, 3 - step.queued.size());
  }
}

}  // namespace
}  // namespace sipstack

namespace sipstack {
namespace {

// While a latch is open the filter also lets in what a candidate sends:
// on an RTP socket RTP version 2 of the payload types named, on an RTCP
// socket RTCP (SR to PSFB) naming the SSRC named; the sender's datagrams,
// whatever they hold, pass as before, and nothing else does. Each datagram
// ends in its number, which tells which ones were queued.
TEST(SenderFilter, AnOpenLatchLetsInWhatLooksLikeACandidate) {
  Udp call(kFirstAddr, 0), remote(kFirstAddr, 0), other(kFirstAddr, 0);
  ASSERT_GE(call.fd, 0);
  media::SenderFilter filter(call.fd, "test");
  auto rtp = [](uint8_t first, uint8_t pt, uint8_t tag) {
    return std::vector<uint8_t>{first, pt, 0, 1, 0, 0, 0, 160, 0, 0, 0, 7, 0xff, tag};
  };
  auto rtcp = [](uint8_t type, uint32_t ssrc, uint8_t tag) {
    return std::vector<uint8_t>{0x80, type, 0, 1, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc), tag};
  };
  // What the other sender sends, and what the remote sends (tag 100).
  const std::vector<std::vector<uint8_t>> sent = {
      rtp(0x80, 0, 1),  rtp(0x80 | 0x10, 0x80 | 101, 2),  // PT 0; PT 101 with marker and extension bit
      rtp(0x80, 8, 3),  rtp(0x40, 0, 4),                  // another payload type; version 1
      {5},                                               // too short to tell
      rtcp(200, 0x5eed1234, 6), rtcp(206, 0x5eed1234, 7),  // SR and PSFB naming the source
      rtcp(200, 0x5eed1235, 8), rtcp(199, 0x5eed1234, 9), rtcp(207, 0x5eed1234, 10),
  };
  media::CandidateMatch rtpLatch;
  rtpLatch.kind = media::CandidateMatch::Kind::kRtp;
  rtpLatch.pt[0] = 0;
  rtpLatch.pt[1] = 101;
  media::CandidateMatch rtcpLatch;
  rtcpLatch.kind = media::CandidateMatch::Kind::kRtcp;
  rtcpLatch.ssrc = 0x5eed1234;
  media::CandidateMatch oneType = rtpLatch;
  oneType.pt[1] = -1;
  struct Step {
    const char* what;
    media::CandidateMatch also;
    std::vector<uint8_t> queued;
  };
  const Step steps[] = {
      {"closed", {}, {100}},
      {"open to RTP", rtpLatch, {1, 2, 100}},
      {"open to RTP of one payload type", oneType, {1, 100}},
      {"open to RTCP", rtcpLatch, {6, 7, 100}},
      {"closed again", {}, {100}},
  };
  const uint64_t sender = key(kFirstAddr, remote.port);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(filter.set(sender, 0, step.also));
    const uint64_t dropped = filter.kernelDropped();
    for (const auto& d : sent) other.sendTo(call, d);
    remote.sendTo(call, rtp(0x40, 99, 100));  // anything from the remote passes
    EXPECT_EQ(call.takeAll(&filter, dropped, sent.size() + 1), step.queued);
  }
}

}  // namespace
}  // namespace sipstack

namespace sipstack {
namespace {

// A sender latched onto and the remote the offer/answer named both pass,
// whatever they send; candidates (here RTP of payload type 0, or RTCP
// naming the source) pass only while the latch is open, and only from the
// locked address when it is set. Senders 1 (latched onto), 2 (named) and 3
// are on 127.0.0.1, 4 on 127.0.0.2; each sends RTP (its number) and RTCP
// (its number + 10).
TEST(SenderFilter, TheNamedRemotePassesBesideTheSenderAndCandidatesOnlyFromTheLockedAddress) {
  Udp call(kFirstAddr, 0), latched(kFirstAddr, 0), named(kFirstAddr, 0), sameAddress(kFirstAddr, 0),
      otherAddress(kSecondAddr, 0);
  ASSERT_GE(call.fd, 0);
  ASSERT_GE(otherAddress.fd, 0);
  media::SenderFilter filter(call.fd, "test");
  const Udp* senders[] = {&latched, &named, &sameAddress, &otherAddress};
  constexpr uint32_t kSsrc = 0x5eed1234;
  auto rtp = [](uint8_t tag) { return std::vector<uint8_t>{0x80, 0, 0, 1, 0, 0, 0, 160, 0, 0, 0, 7, 0xff, tag}; };
  auto rtcp = [](uint8_t tag) {
    return std::vector<uint8_t>{0x80, 200, 0, 1, kSsrc >> 24, (kSsrc >> 16) & 0xff, (kSsrc >> 8) & 0xff,
                                kSsrc & 0xff, tag};
  };
  media::CandidateMatch anyRtp;
  anyRtp.kind = media::CandidateMatch::Kind::kRtp;
  anyRtp.pt[0] = 0;
  media::CandidateMatch lockedRtp = anyRtp;
  lockedRtp.address = kFirstAddr;
  media::CandidateMatch lockedRtcp;
  lockedRtcp.kind = media::CandidateMatch::Kind::kRtcp;
  lockedRtcp.ssrc = kSsrc;
  lockedRtcp.address = kSecondAddr;
  struct Step {
    const char* what;
    uint64_t named;
    media::CandidateMatch also;
    std::vector<uint8_t> queued;
  };
  const uint64_t namedKey = key(kFirstAddr, named.port);
  const Step steps[] = {
      {"closed", namedKey, {}, {1, 11, 2, 12}},
      {"open to RTP from any address", namedKey, anyRtp, {1, 11, 2, 12, 3, 4}},
      {"open to RTP, locked to the sender's address", namedKey, lockedRtp, {1, 11, 2, 12, 3}},
      {"open to RTCP, locked to another address", namedKey, lockedRtcp, {1, 11, 2, 12, 14}},
      {"closed, the named remote the sender itself", key(kFirstAddr, latched.port), {}, {1, 11}},
      {"closed, no named remote", 0, {}, {1, 11}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(filter.set(key(kFirstAddr, latched.port), step.named, step.also));
    const uint64_t dropped = filter.kernelDropped();
    for (uint8_t i = 0; i < 4; ++i) {
      senders[i]->sendTo(call, rtp(static_cast<uint8_t>(i + 1)));
      senders[i]->sendTo(call, rtcp(static_cast<uint8_t>(i + 11)));
    }
    EXPECT_EQ(call.takeAll(&filter, dropped, 8), step.queued);
  }
}

}  // namespace
}  // namespace sipstack
