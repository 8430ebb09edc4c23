// The kernel filter of a call's sockets, on plain UDP sockets of 127.0.0.1
// and 127.0.0.2: the kernel queues the datagrams of exactly the sender the
// filter names, its address and its port, from each set() on; none while
// there is no sender; and it counts what it dropped. What was queued before
// a filter came stays queued (the socket's reader checks it).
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
  void sendTo(const Udp& to, uint8_t what) const {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(to.addr);
    sin.sin_port = htons(to.port);
    sendto(fd, &what, 1, 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  }
  // The one-byte datagrams queued, waiting until `count` datagrams were
  // either queued or dropped by the kernel (bounded).
  std::vector<uint8_t> takeAll(const media::SenderFilter* filter, uint64_t droppedBefore, size_t count) const {
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() + (filter ? filter->kernelDropped() - droppedBefore : 0) < count &&
           std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t b = 0;
      if (recv(fd, &b, 1, MSG_DONTWAIT) == 1) got.push_back(b);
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
