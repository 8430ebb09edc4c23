// What a call stream reports about the RTP it receives: a far end on raw
// sockets sends PCMU with a few packets missing and a known interarrival
// jitter, and reads the stream's RTCP receiver report about it: the loss,
// the highest sequence number and the jitter are those on the wire, however
// the stream reads its socket, and whatever a third party on another socket
// sends in the far end's name (RTP and sender reports).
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
#include <vector>

#include "core/media_port.h"
#include "media/audio_stream.h"
#include "audio_check.h"
#include "re_loop.h"
#include "rtp_tone_sender.h"
#include "sipstack/audio_device.h"
#include "stream_fixture.h"
#include "stream_socket.h"

namespace sipstack {
namespace {

using Clock = std::chrono::steady_clock;

// A UDP socket on a free port of `address` (127.0.0.1 unless told), sending
// to 127.0.0.1.
struct UdpSocket {
  explicit UdpSocket(in_addr_t address = INADDR_LOOPBACK) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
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
  uint32_t lastSr = 0;      // middle 32 bits of the NTP time of the last sender report taken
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
      r.lastSr = be32(b + 16);
      return r;
    }
    off += len;
  }
  return std::nullopt;
}

// A sender report (no report blocks) of `ssrc` with the NTP time sec.frac.
std::vector<uint8_t> senderReport(uint32_t ssrc, uint32_t sec, uint32_t frac) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x80;
  p[1] = 200;
  p[3] = 6;  // length in 32-bit words, minus one
  const uint32_t words[] = {ssrc, sec, frac};
  for (size_t w = 0; w < 3; ++w)
    for (int k = 0; k < 4; ++k) p[4 + 4 * w + k] = static_cast<uint8_t>(words[w] >> (24 - 8 * k));
  return p;
}

TEST(RtcpReport, TheReceiverReportCarriesTheLossSequenceAndJitterOnTheWire) {
  testing::ReLoop loop;
  MediaConfig cfg;
  cfg.noVad = true;
  auto engine = core::createMediaEngine(cfg);
  engine->audDevManager().setNullDev();
  UdpSocket farRtp, farRtcp, third;
  std::unique_ptr<core::CallAudioStream> stream;
  loop.run([&] { stream = engine->createAudioStream("127.0.0.1"); });
  core::NegotiatedAudio n = testing::towards(farRtp.port, "PCMU", 8000, 0);
  n.remoteRtcpPort = farRtcp.port;
  n.send = false;
  loop.run([&] { stream->update(n); });

  // 100 packets, 20 ms apart; every 20th is never sent. Each timestamp is
  // the time it is really sent (so that the sender's own scheduling makes no
  // jitter), every other one 10 ms (80 units) later than that: the
  // interarrival jitter on the wire is 80 units.
  constexpr uint32_t kSsrc = 0x5eed1234;
  constexpr uint16_t kFirstSeq = 65500;  // wraps on the way
  constexpr int kPackets = 100;
  // The third party sends as the far end from another port: RTP 1000
  // numbers ahead, and a sender report after each of the far end's (which
  // start once the stream has seen the far end's RTP).
  const auto farSr = senderReport(kSsrc, 0x5eed0001, 0xaaaa0000);
  const auto thirdSr = senderReport(kSsrc, 0xbad00002, 0xbbbb0000);
  constexpr uint32_t kFarLastSr = 0x0001aaaa;
  int lost = 0, thirdReports = 0;
  uint16_t lastSeq = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
    const uint16_t seq = static_cast<uint16_t>(kFirstSeq + i);
    if (i >= 30 && i % 20 == 0) {
      farRtcp.sendTo(static_cast<uint16_t>(stream->localRtpPort() + 1), farSr.data(), farSr.size());
      third.sendTo(static_cast<uint16_t>(stream->localRtpPort() + 1), thirdSr.data(), thirdSr.size());
      ++thirdReports;
    }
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
    if (i % 5 == 2) {
      const uint16_t ahead = static_cast<uint16_t>(seq + 1000);
      packet[2] = static_cast<uint8_t>(ahead >> 8);
      packet[3] = static_cast<uint8_t>(ahead);
      third.sendTo(stream->localRtpPort(), packet, sizeof(packet));
    }
  }
  const uint32_t extendedLast = (1u << 16) + lastSeq;

  // Reports come every few seconds; the first one about every packet sent.
  std::optional<ReportBlock> report;
  uint32_t lastSeenSeq = 0;  // for the failure message
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{farRtcp.fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    uint8_t buf[1500];
    const ssize_t got = recv(farRtcp.fd, buf, sizeof(buf), 0);
    if (got <= 0) continue;
    auto block = blockAbout(buf, static_cast<size_t>(got), kSsrc);
    if (block) lastSeenSeq = block->highestSeq;
    if (block && block->highestSeq == extendedLast) {
      report = block;
      break;
    }
  }
  const auto st = dynamic_cast<media::AudioStream&>(*stream).stats();
  loop.run([&] { stream.reset(); });
  ASSERT_TRUE(report) << "no receiver report about all the packets sent (highest sequence " << extendedLast
                      << "); the last one said " << lastSeenSeq << " after " << st.rtpReceived << " packets";
  EXPECT_EQ(st.rtpReceived, static_cast<uint64_t>(kPackets - lost));
  EXPECT_EQ(report->cumulativeLost, static_cast<uint32_t>(lost));
  EXPECT_GE(report->jitter, 50u);
  EXPECT_LE(report->jitter, 120u);
  EXPECT_EQ(report->lastSr, kFarLastSr) << std::hex << "the last sender report taken is not the far end's: "
                                        << report->lastSr;
  // The kernel dropped the third party's reports: nothing read them.
  EXPECT_EQ(st.rtcpKernelDropped, static_cast<uint64_t>(thirdReports));
  EXPECT_EQ(st.rtcpForeign, 0u);
}

}  // namespace
}  // namespace sipstack

namespace sipstack {
namespace {

// A re-offer that moves the remote moves our reports with it, and what the
// old remote sent just before it, read after it, is dropped. A remote whose
// a=rtcp names another address than its RTP's gets our reports there, and
// its reports from there are taken.
TEST(RtcpReport, ReportsGoToTheRemoteOfTheCurrentOfferAnswer) {
  testing::ReLoop loop;
  MediaConfig cfg;
  cfg.noVad = true;
  auto engine = core::createMediaEngine(cfg);
  engine->audDevManager().setNullDev();
  UdpSocket firstRtp, firstRtcp, secondRtp, secondRtcp, thirdRtp, thirdRtcp(INADDR_LOOPBACK + 1);
  std::unique_ptr<core::CallAudioStream> stream;
  loop.run([&] { stream = engine->createAudioStream("127.0.0.1"); });
  core::NegotiatedAudio n;
  n.remoteAddr = "127.0.0.1";
  n.codec.name = "PCMU";
  n.codec.clockRate = 8000;
  n.codec.payloadType = 0;
  n.rxPayloadType = 0;
  n.send = false;
  // Whether an RTCP packet reaches `s` within 10 s (reports go out about
  // every 5 s).
  auto reportAt = [](const UdpSocket& s) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      pollfd p{s.fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      uint8_t buf[1500];
      const ssize_t got = recv(s.fd, buf, sizeof(buf), 0);
      if (got >= 8 && (buf[1] == 200 || buf[1] == 201)) return true;
    }
    return false;
  };
  const struct {
    UdpSocket* rtp;
    UdpSocket* rtcp;
    UdpSocket* before;      // sends a report that waits, unread, for the update
    const char* rtcpAddr;   // a=rtcp's address, when it names one
  } remotes[] = {{&firstRtp, &firstRtcp, nullptr, ""},
                 {&secondRtp, &secondRtcp, &firstRtcp, ""},
                 {&thirdRtp, &thirdRtcp, nullptr, "127.0.0.2"}};
  const auto sr = senderReport(0x5eed1234, 0x5eed0001, 0xaaaa0000);
  for (const auto& r : remotes) {
    SCOPED_TRACE(r.rtcp->port);
    n.remoteRtpPort = r.rtp->port;
    n.remoteRtcpPort = r.rtcp->port;
    n.remoteRtcpAddr = r.rtcpAddr;
    const auto before = dynamic_cast<media::AudioStream&>(*stream).stats();
    loop.run([&] {
      // On the loop thread, which reads the RTCP socket: the report is
      // queued under the old remote's filter and read under the new one.
      if (r.before) {
        const uint16_t rtcpPort = static_cast<uint16_t>(stream->localRtpPort() + 1);
        r.before->sendTo(rtcpPort, sr.data(), sr.size());
        pollfd p{testing::udpSocketOn(rtcpPort), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the report was not queued";
      }
      stream->update(n);
    });
    EXPECT_TRUE(reportAt(*r.rtcp)) << "no report reached the remote's RTCP port";
    const auto after = dynamic_cast<media::AudioStream&>(*stream).stats();
    EXPECT_EQ(after.rtcpForeign - before.rtcpForeign, r.before ? 1u : 0u);

    // The remote's own report is queued by the kernel, then read and taken
    // (not counted as another sender's) by the loop thread.
    const uint16_t rtcpPort = static_cast<uint16_t>(stream->localRtpPort() + 1);
    const int rtcpFd = testing::udpSocketOn(rtcpPort);
    loop.run([&] {
      r.rtcp->sendTo(rtcpPort, sr.data(), sr.size());
      pollfd p{rtcpFd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 2000), 1) << "the kernel dropped the remote's report";
    });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (pollfd p{rtcpFd, POLLIN, 0}; poll(&p, 1, 0) == 1 && Clock::now() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loop.run([] {});  // after the read's handler
    EXPECT_EQ(dynamic_cast<media::AudioStream&>(*stream).stats().rtcpForeign, after.rtcpForeign)
        << "the remote's report was dropped";
  }
  loop.run([&] { stream.reset(); });
}

}  // namespace
}  // namespace sipstack

namespace sipstack {
namespace {

// A far end's RTCP from another port than its SDP names is taken once the
// announced RTCP port has been silent for 8 s and two of its reports in a
// row name the SSRC of the far end's RTP: our reports go there from then
// on, and its sender reports are the ones ours refer to. While the
// announced port keeps reporting (every 2 s), a third party naming that
// SSRC four times a second never is, nor is one naming another SSRC while
// the announced port is silent: the kernel drops what they send, and they
// get none of our reports. A re-offer naming the same ports lets the
// announced one, reporting at once, take RTCP back.
TEST(RtcpReport, RtcpFromAnotherPortIsTakenOnlyWhileTheAnnouncedOneIsSilent) {
  constexpr uint32_t kSsrc = 0x5eed1234;
  struct Case {
    const char* name;
    bool announcedReports;  // the announced RTCP port sends a report every 2 s
    uint32_t otherNames;    // the SSRC the other port's reports name
    bool taken;
  };
  const Case cases[] = {{"the far end's RTCP from another port", false, kSsrc, true},
                        {"a third party while the announced port reports every 2 s", true, kSsrc, false},
                        {"a third party naming another source", false, kSsrc + 1, false}};
  const auto announcedSr = senderReport(kSsrc, 0x5eed0001, 0xaaaa0000);
  constexpr uint32_t kAnnouncedLastSr = 0x0001aaaa;
  constexpr uint32_t kOtherLastSr = 0x0002bbbb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto otherSr = senderReport(c.otherNames, 0x5eed0002, 0xbbbb0000);
    testing::ReLoop loop;
    MediaConfig cfg;
    cfg.noVad = true;
    auto engine = core::createMediaEngine(cfg);
    engine->audDevManager().setNullDev();
    testing::RtpToneSender far(440, 0, kSsrc, 1000);
    UdpSocket announcedRtcp, other;
    std::unique_ptr<core::CallAudioStream> stream;
    loop.run([&] { stream = engine->createAudioStream("127.0.0.1"); });
    auto stats = [&] { return dynamic_cast<media::AudioStream&>(*stream).stats(); };
    core::NegotiatedAudio n = testing::towards(far.port(), "PCMU", 8000, 0);
    n.remoteRtcpPort = announcedRtcp.port;
    n.send = false;
    loop.run([&] { stream->update(n); });
    far.start(stream->localRtpPort(), 50);
    const uint16_t rtcpPort = static_cast<uint16_t>(stream->localRtpPort() + 1);

    // Reports to us as the case says; ours as they come, counted per socket.
    std::optional<ReportBlock> lastAtOther, lastAtAnnounced;
    int atOther = 0, atAnnouncedAfterLatch = 0, otherSent = 0;
    bool latched = false;
    Clock::time_point latchedAt;
    auto readReports = [&](const UdpSocket& s, std::optional<ReportBlock>* last) {
      int n = 0;
      for (pollfd p{s.fd, POLLIN, 0}; poll(&p, 1, 0) == 1;) {
        uint8_t buf[1500];
        const ssize_t got = recv(s.fd, buf, sizeof(buf), 0);
        if (got <= 0) break;
        ++n;
        if (auto b = blockAbout(buf, static_cast<size_t>(got), kSsrc)) *last = b;
      }
      return n;
    };
    const auto start = Clock::now();
    // The silence takes 8 s; then the next report of ours, 5 s after the latch.
    const auto end = start + std::chrono::seconds(c.taken ? 30 : 12);
    for (int tick = 0; Clock::now() < end; ++tick) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(250 * tick));
      if (c.announcedReports && tick % 8 == 0) announcedRtcp.sendTo(rtcpPort, announcedSr.data(), announcedSr.size());
      other.sendTo(rtcpPort, otherSr.data(), otherSr.size());
      ++otherSent;
      const int atAnnounced = readReports(announcedRtcp, &lastAtAnnounced);
      if (latched) atAnnouncedAfterLatch += atAnnounced;
      if (!latched && stats().rtcpLatches > 0) {  // what came before went to the announced port
        latched = true;
        latchedAt = Clock::now();
      }
      atOther += readReports(other, &lastAtOther);
      if (c.taken && latched && lastAtOther) break;
    }
    const auto st = stats();
    // A re-offer naming the same ports, and the announced port reports at
    // once: it takes RTCP back, and our next report goes to it.
    std::optional<ReportBlock> backAtAnnounced;
    int atOtherAfterBack = 0;
    if (c.taken && latched) {
      loop.run([&] { stream->update(n); });
      announcedRtcp.sendTo(rtcpPort, announcedSr.data(), announcedSr.size());
      ASSERT_TRUE(testing::eventually([&] { return stats().rtcpLatches == 2; }, 5000))
          << "the announced port did not take RTCP back";
      readReports(other, &lastAtOther);
      const auto until = Clock::now() + std::chrono::seconds(7);  // our next report: 5 s after the move
      while (!backAtAnnounced && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        readReports(announcedRtcp, &backAtAnnounced);
      }
      atOtherAfterBack = readReports(other, &lastAtOther);
    }
    far.stop();
    loop.run([&] { stream.reset(); });
    if (!c.taken) {
      EXPECT_EQ(st.rtcpLatches, 0u);
      EXPECT_EQ(atOther, 0) << "our reports went to the third party";
      ASSERT_TRUE(lastAtAnnounced) << "no report of ours reached the announced port";
      if (c.announcedReports) {
        EXPECT_EQ(lastAtAnnounced->lastSr, kAnnouncedLastSr) << std::hex << lastAtAnnounced->lastSr;
      } else {
        EXPECT_EQ(lastAtAnnounced->lastSr, 0u) << std::hex << lastAtAnnounced->lastSr;
      }
      EXPECT_EQ(st.rtcpForeign, 0u) << "the kernel let the third party's reports in";
      EXPECT_GE(st.rtcpKernelDropped, static_cast<uint64_t>(otherSent - 1));
    } else {
      EXPECT_EQ(st.rtcpLatches, 1u);
      ASSERT_TRUE(lastAtOther) << "no report of ours reached the far end's RTCP port";
      EXPECT_EQ(lastAtOther->lastSr, kOtherLastSr) << std::hex << lastAtOther->lastSr;
      EXPECT_EQ(atAnnouncedAfterLatch, 0) << "our reports still went to the announced port";
      // Not before the silence: nothing latched in the first 8 s.
      EXPECT_GE(latchedAt - start, std::chrono::seconds(8));
      ASSERT_TRUE(backAtAnnounced) << "our reports did not go back to the announced port";
      EXPECT_EQ(backAtAnnounced->lastSr, kAnnouncedLastSr) << std::hex << backAtAnnounced->lastSr;
      EXPECT_EQ(atOtherAfterBack, 0);
    }
  }
}

}  // namespace
}  // namespace sipstack
