// What a call stream reports about the RTP it receives: a far end on raw
// sockets sends PCMU with a few packets missing and a known interarrival
// jitter, and reads the stream's RTCP receiver report about it: the loss,
// the highest sequence number and the jitter are those on the wire, however
// the stream reads its socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "core/media_port.h"
#include "media/audio_stream.h"
#include "re_loop.h"
#include "sipstack/audio_device.h"

namespace sipstack {
namespace {

using Clock = std::chrono::steady_clock;

struct UdpSocket {
  UdpSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));  // a free port
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpSocket() { close(fd); }
  void sendTo(uint16_t to, const uint8_t* data, size_t len) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  int fd;
  uint16_t port = 0;
};

uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

struct ReportBlock {
  uint32_t cumulativeLost = 0;
  uint32_t highestSeq = 0;  // extended
  uint32_t jitter = 0;      // RTP clock units
};

// The report block about `ssrc` in a compound RTCP packet (SR or RR), if any.
std::optional<ReportBlock> blockAbout(const uint8_t* p, size_t n, uint32_t ssrc) {
  size_t off = 0;
  while (n - off >= 8) {
    const uint8_t* h = p + off;
    const size_t len = (static_cast<size_t>((h[2] << 8) | h[3]) + 1) * 4;
    if (len > n - off) break;
    const unsigned count = h[0] & 0x1f;
    const size_t first = h[1] == 200 ? 28 : h[1] == 201 ? 8 : len;  // SR carries sender info first
    for (unsigned i = 0; i < count && first + (i + 1) * 24 <= len; ++i) {
      const uint8_t* b = h + first + i * 24;
      if (be32(b) != ssrc) continue;
      ReportBlock r;
      r.cumulativeLost = be32(b + 4) & 0xffffff;
      r.highestSeq = be32(b + 8);
      r.jitter = be32(b + 12);
      return r;
    }
    off += len;
  }
  return std::nullopt;
}

TEST(RtcpReport, TheReceiverReportCarriesTheLossSequenceAndJitterOnTheWire) {
  testing::ReLoop loop;
  MediaConfig cfg;
  cfg.noVad = true;
  auto engine = core::createMediaEngine(cfg);
  engine->audDevManager().setNullDev();
  UdpSocket farRtp, farRtcp;
  std::unique_ptr<core::CallAudioStream> stream;
  loop.run([&] { stream = engine->createAudioStream("127.0.0.1"); });
  core::NegotiatedAudio n;
  n.remoteAddr = "127.0.0.1";
  n.remoteRtpPort = farRtp.port;
  n.remoteRtcpPort = farRtcp.port;
  n.codec.name = "PCMU";
  n.codec.clockRate = 8000;
  n.codec.payloadType = 0;
  n.rxPayloadType = 0;
  n.send = false;
  loop.run([&] { stream->update(n); });

  // 100 packets, 20 ms apart; every 20th is never sent. Each timestamp is
  // the time it is really sent (so that the sender's own scheduling makes no
  // jitter), every other one 10 ms (80 units) later than that: the
  // interarrival jitter on the wire is 80 units.
  constexpr uint32_t kSsrc = 0x5eed1234;
  constexpr uint16_t kFirstSeq = 65500;  // wraps on the way
  constexpr int kPackets = 100;
  int lost = 0;
  uint16_t lastSeq = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
    const uint16_t seq = static_cast<uint16_t>(kFirstSeq + i);
    if (i % 20 == 10) {
      ++lost;
      continue;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const uint32_t ts = static_cast<uint32_t>(us * 8 / 1000) + (i % 2 ? 80u : 0u);
    uint8_t packet[12 + 160];
    std::memset(packet, 0xff, sizeof(packet));
    packet[0] = 0x80;
    packet[1] = 0;
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    for (int k = 0; k < 4; ++k) {
      packet[4 + k] = static_cast<uint8_t>(ts >> (24 - 8 * k));
      packet[8 + k] = static_cast<uint8_t>(kSsrc >> (24 - 8 * k));
    }
    farRtp.sendTo(stream->localRtpPort(), packet, sizeof(packet));
    lastSeq = seq;
  }
  const uint32_t extendedLast = (1u << 16) + lastSeq;

  // Reports come every few seconds; the first one about every packet sent.
  std::optional<ReportBlock> report;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{farRtcp.fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    uint8_t buf[1500];
    const ssize_t got = recv(farRtcp.fd, buf, sizeof(buf), 0);
    if (got <= 0) continue;
    auto block = blockAbout(buf, static_cast<size_t>(got), kSsrc);
    if (block && block->highestSeq == extendedLast) {
      report = block;
      break;
    }
  }
  const auto st = dynamic_cast<media::AudioStream&>(*stream).stats();
  loop.run([&] { stream.reset(); });
  ASSERT_TRUE(report) << "no receiver report about all the packets sent";
  EXPECT_EQ(st.rtpReceived, static_cast<uint64_t>(kPackets - lost));
  EXPECT_EQ(report->cumulativeLost, static_cast<uint32_t>(lost));
  EXPECT_GE(report->jitter, 50u);
  EXPECT_LE(report->jitter, 120u);
}

}  // namespace
}  // namespace sipstack
