// The jitter buffer's payload room follows the call's codec: a PCMU stream
// holds room for PCMU packets, a codec change resizes it, and a far end that
// sends longer packets than it announced is still heard.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "audio_check.h"
#include "core/media_port.h"
#include "media/audio_stream.h"
#include "media/codec.h"
#include "media/g711.h"
#include "media/jitter_buffer.h"
#include "media/wav_file.h"
#include "sipstack/audio_device.h"
#include "sipstack/media.h"
#include "stream_fixture.h"

namespace sipstack {
namespace {

using core::NegotiatedAudio;
using testing::dominantTone;
using testing::internals;
using testing::TempDir;
using testing::towards;

// The last half second of a recording at 16 kHz carries 440 Hz.
void expectToneAtEnd(const std::string& path) {
  auto wav = media::readWav(path, "test");
  ASSERT_EQ(wav.rate, 16000u);
  ASSERT_GT(wav.samples.size(), 8000u);
  std::vector<int16_t> tail(wav.samples.end() - 8000, wav.samples.end());
  EXPECT_TRUE(dominantTone(tail, 440, 16000)) << "power " << testing::goertzel(tail, 440, 16000);
}

TEST(JitterPayloadRoom, GrowingKeepsTheQueuedPacketsAndShrinkingDropsWhatNoLongerFits) {
  media::JitterBuffer jb({2, 1, 10, 20}, 2);
  const uint8_t big[3] = {'x', 'x', 'x'};
  EXPECT_FALSE(jb.put(1, 10, 0, big, 3)) << "a packet above the room is refused";
  const uint8_t a[2] = {'a', 'a'}, b[1] = {'b'};
  ASSERT_TRUE(jb.put(1, 10, 0, a, 2));
  ASSERT_TRUE(jb.put(1, 11, 160, b, 1));
  jb.setMaxPayload(3);
  EXPECT_EQ(jb.reservedBytes(), 32u * 3);  // 20 packets take 32 slots
  ASSERT_TRUE(jb.put(1, 12, 320, big, 3));
  uint8_t out[8];
  size_t len = 0;
  uint32_t ts = 0;
  ASSERT_EQ(jb.get(out, &len, &ts), media::JitterBuffer::Get::kFrame);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "aa");
  jb.setMaxPayload(1);  // "xxx" no longer fits, "b" does
  ASSERT_EQ(jb.get(out, &len, &ts), media::JitterBuffer::Get::kFrame);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "b");
  EXPECT_EQ(jb.level(), 0u);
}

// The call-stream tests' fixture (stream_fixture.h).
class StreamJitterTest : public testing::StreamTest {};

TEST_F(StreamJitterTest, PayloadRoomFollowsTheCallsCodec) {
  // 500 ms of 20 ms packets: 25 packets in 32 slots.
  const size_t slots = 32;
  TempDir dir;
  ToneGenerator tone;
  tone.createToneGenerator(16000, 1);
  tone.play({{440, 0, 1000, 0, 0, 0}}, true);
  auto& a = newStream();
  auto& b = newStream();
  update(a, towards(b.localRtpPort(), "PCMU", 8000, 0));
  update(b, towards(a.localRtpPort(), "PCMU", 8000, 0));
  tone.startTransmit(*a.media());

  // PCMU at 20 ms: 160 bytes a packet, not the 4000 of the largest codec.
  EXPECT_EQ(internals(b).stats().jitterBytes, slots * 160);
  {
    AudioMediaRecorder rec;
    rec.createRecorder(dir.file("pcmu.wav"));
    b.media()->startTransmit(rec);
    sleepMs(1000);
  }
  expectToneAtEnd(dir.file("pcmu.wav"));
  EXPECT_GT(internals(b).stats().jitter.played, 30u);
  EXPECT_EQ(internals(b).stats().jitterBytes, slots * 160) << "PCMU packets made it grow";

  // A re-INVITE to L16 at 44.1 kHz: 1764 bytes a packet.
  update(a, towards(b.localRtpPort(), "L16", 44100, 11));
  update(b, towards(a.localRtpPort(), "L16", 44100, 11));
  EXPECT_EQ(internals(b).stats().jitterBytes, slots * 1764);
  {
    AudioMediaRecorder rec;
    rec.createRecorder(dir.file("l16.wav"));
    b.media()->startTransmit(rec);
    sleepMs(1000);
  }
  expectToneAtEnd(dir.file("l16.wav"));
}

TEST_F(StreamJitterTest, LongerPacketsThanAnnouncedAreStillPlayed) {
  // The far end announces 20 ms (the default) and sends 60 ms PCMU packets.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)), 0);
  socklen_t selfLen = sizeof(self);
  getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen);

  auto& b = newStream();
  update(b, towards(ntohs(self.sin_port), "PCMU", 8000, 0));
  TempDir dir;
  {
    AudioMediaRecorder rec;
    rec.createRecorder(dir.file("rx.wav"));
    b.media()->startTransmit(rec);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(b.localRtpPort());
    const size_t kPacket = 480;
    const std::vector<int16_t> pcm = testing::sine(440, 8000, kPacket * 25);
    auto next = std::chrono::steady_clock::now();
    for (uint16_t seq = 0; seq < 25; ++seq) {
      uint8_t pkt[12 + kPacket] = {0x80, 0};
      pkt[2] = static_cast<uint8_t>(seq >> 8);
      pkt[3] = static_cast<uint8_t>(seq);
      const uint32_t ts = seq * kPacket;
      for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
      pkt[11] = 0x42;  // SSRC
      for (size_t i = 0; i < kPacket; ++i) pkt[12 + i] = media::linearToUlaw(pcm[seq * kPacket + i]);
      sendto(fd, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      next += std::chrono::milliseconds(60);
      std::this_thread::sleep_until(next);
    }
  }
  close(fd);
  auto st = internals(b).stats();
  EXPECT_GE(st.jitterBytes, 32u * 480);
  EXPECT_GT(st.jitter.played, 15u);
  expectToneAtEnd(dir.file("rx.wav"));
}

}  // namespace
}  // namespace sipstack
