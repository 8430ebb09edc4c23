// The jitter buffer's payload room follows the call's codec: a PCMU stream
// holds room for PCMU packets, a codec change resizes it, and a far end that
// sends longer packets than it announced is still heard. A new source is
// heard within a few packets of media time: the answering phone after early
// media from elsewhere, a far end switching sources or restarting its
// numbering far back; telephone-events, with their own numbering or in the
// audio's, never start the audio's play-out again nor leave gaps in it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio_check.h"
#include "core/media_port.h"
#include "media/audio_stream.h"
#include "media/codec.h"
#include "media/g711.h"
#include "media/jitter_buffer.h"
#include "media/wav_file.h"
#include "rtp_tone_sender.h"
#include "sipstack/audio_device.h"
#include "sipstack/media.h"
#include "stream_fixture.h"

namespace sipstack {
namespace {

using core::NegotiatedAudio;
using testing::dominantTone;
using testing::internals;
using testing::RtpToneSender;
using testing::TempDir;
using testing::towards;

constexpr unsigned kRate = 16000;  // the bridge's, what is recorded
constexpr size_t kBlock = 320;     // one 20 ms frame of it

// The last half second of a recording at 16 kHz carries 440 Hz.
void expectToneAtEnd(const std::string& path) {
  auto wav = media::readWav(path, "test");
  ASSERT_EQ(wav.rate, 16000u);
  ASSERT_GT(wav.samples.size(), 8000u);
  std::vector<int16_t> tail(wav.samples.end() - 8000, wav.samples.end());
  EXPECT_TRUE(dominantTone(tail, 440, 16000)) << "power " << testing::goertzel(tail, 440, 16000);
}

// A UDP socket of the test's own on 127.0.0.1 (a port the kernel picks),
// its address in *self; -1 when it could not be had.
int loopbackSocket(sockaddr_in* self) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  *self = {};
  self->sin_family = AF_INET;
  self->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(*self);
  if (bind(fd, reinterpret_cast<sockaddr*>(self), sizeof(*self)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(self), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
class StreamJitterTest : public testing::StreamTest {
 protected:
  // A PCMU stream whose remote is `remote`, recording what it plays into
  // `path` as long as the recorder lives.
  core::CallAudioStream& listening(uint16_t remote, AudioMediaRecorder& recorder, const std::string& path) {
    auto& b = newStream();
    update(b, towards(remote, "PCMU", 8000, 0));
    recorder.createRecorder(path);
    b.media()->startTransmit(recorder);
    return b;
  }
};

// The samples [from, from + n) of a 16-bit mono recording being written
// (fewer while it holds fewer).
std::vector<int16_t> recordedRange(const std::string& path, size_t from, size_t n) {
  std::vector<int16_t> out(n);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(44 + 2 * from));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(2 * n));
  out.resize(static_cast<size_t>(in.gcount()) / 2);
  return out;
}

// How many 20 ms blocks of the recording from sample `from` on pass before
// `hz` dominates one, within the second of media time from `from`; -1 when
// it never does.
long blocksUntilHeard(const std::string& path, size_t from, double hz) {
  if (!testing::recordedAtLeast(path, kRate, 1.0, from)) return -1;
  const std::vector<int16_t> s = recordedRange(path, from, kRate);
  for (size_t at = 0; at + kBlock <= s.size(); at += kBlock) {
    if (dominantTone(std::vector<int16_t>(s.begin() + static_cast<std::ptrdiff_t>(at),
                                          s.begin() + static_cast<std::ptrdiff_t>(at + kBlock)),
                     hz, kRate))
      return static_cast<long>(at / kBlock);
  }
  return -1;
}

// Waits (bounded) until `hz` dominates the last 0.2 s of the recording.
bool heardAtEnd(const std::string& path, double hz) {
  return testing::eventually([&] {
    const auto tail = testing::recordedTail(path, kRate / 5);
    return tail.size() == kRate / 5 && dominantTone(tail, hz, kRate);
  });
}

// A new source is heard this many 20 ms blocks after its first packet at
// most: the packet a new start costs, the prefetch (3 packets at first),
// up to a frame each until the packet is sent, read and through the
// bridge, and a block for where the recording's blocks fall, with some to
// spare. Each underflow of the stream may have raised the prefetch by one,
// and a sender held up sent that many packet times later.
constexpr long kFewPackets = 10;
long allowance(core::CallAudioStream& b, const RtpToneSender& sender) {
  return kFewPackets + static_cast<long>(internals(b).stats().jitter.underflows + sender.lateSlots());
}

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
  sockaddr_in self{};
  const int fd = loopbackSocket(&self);
  ASSERT_GE(fd, 0);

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

// Early media from a gateway (440 Hz, SSRC A, numbered from 30,000), then
// the answer names the phone at another port, which sends 1000 Hz as SSRC
// B numbered 5000 behind where the gateway was: the phone is heard within a
// few packets of its first.
TEST_F(StreamJitterTest, ThePhoneAnsweringAfterEarlyMediaFromElsewhereIsHeardAtOnce) {
  TempDir dir;
  const std::string path = dir.file("call.wav");
  const uint32_t kGateway = 0x0a0a0a0a, kPhone = 0x0b0b0b0b;
  RtpToneSender gateway(440, 0, kGateway, 1000);
  RtpToneSender phone(1000, 0, kPhone, 1000);
  ASSERT_NE(gateway.port(), 0);
  ASSERT_NE(phone.port(), 0);
  AudioMediaRecorder recorder;
  auto& b = listening(gateway.port(), recorder, path);
  gateway.renumber(kGateway, 30000);
  gateway.start(b.localRtpPort(), 50);
  ASSERT_TRUE(heardAtEnd(path, 440)) << "the early media was not heard";

  phone.renumber(kPhone, static_cast<uint16_t>(30000 + gateway.sent() - 5000));
  update(b, towards(phone.port(), "PCMU", 8000, 0));
  gateway.stop();
  phone.start(b.localRtpPort(), 50);
  ASSERT_TRUE(testing::eventually([&] { return phone.sent() > 0; }, 5000));
  const size_t from = testing::recordedSamples(path);
  const long at = blocksUntilHeard(path, from, 1000);
  const auto st = internals(b).stats();
  EXPECT_GE(at, 0) << "the phone was not heard in a second; late " << st.jitter.late << ", played "
                   << st.jitter.played;
  EXPECT_LE(at, allowance(b, phone)) << "the phone was heard only after " << at << " packets";
  EXPECT_TRUE(heardAtEnd(path, 1000));
  phone.stop();
}

// A far end sending 440 Hz switches to another source, or restarts its
// numbering, with another tone from then on: each is heard within a few
// packets of its first.
TEST_F(StreamJitterTest, ANewSourceOrARestartOfTheNumberingIsHeardAtOnce) {
  const uint32_t kFirst = 0x0a0a0a0a, kSecond = 0x0c0c0c0c;
  struct Switch {
    uint32_t ssrc;
    int shift;  // from the next sequence number the far end would have sent
    unsigned hz;
  };
  struct Case {
    const char* name;
    std::vector<Switch> switches;
  };
  const Case cases[] = {
      {"another SSRC 3000 behind, and back to the first numbered on",
       {{kSecond, -3000, 1000}, {kFirst, 3000, 440}}},
      {"another SSRC 50 behind", {{kSecond, -50, 1000}}},
      {"the same SSRC 10,000 behind", {{kFirst, -10000, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("call.wav");
    RtpToneSender far(440, 0, kFirst, 1000);
    ASSERT_NE(far.port(), 0);
    auto recorder = std::make_unique<AudioMediaRecorder>();
    auto& b = listening(far.port(), *recorder, path);
    uint16_t base = 20000;  // the sequence number of the far end's packet `counted`
    uint64_t counted = 0;
    far.renumber(kFirst, base);
    far.start(b.localRtpPort(), 50);
    ASSERT_TRUE(heardAtEnd(path, 440)) << "the far end was not heard";
    for (const Switch& sw : c.switches) {
      SCOPED_TRACE(::testing::Message() << "to " << sw.hz << " Hz");
      const size_t from = testing::recordedSamples(path);
      const uint64_t sent = far.sent();
      base = static_cast<uint16_t>(base + (sent - counted) + sw.shift);
      counted = sent;
      far.renumber(sw.ssrc, base, sw.hz);
      const long at = blocksUntilHeard(path, from, sw.hz);
      EXPECT_GE(at, 0) << "not heard in a second; late " << internals(b).stats().jitter.late;
      EXPECT_LE(at, allowance(b, far)) << "heard only after " << at << " packets";
      EXPECT_TRUE(heardAtEnd(path, sw.hz));
    }
    far.stop();
    recorder.reset();
    loop_.run([this] { streams_.clear(); });
  }
}

// A far end sends 440 Hz and, in between, RFC 4733 digits: 7 packets of an
// event and its end 3 times, as its own source, in the audio's SSRC with a
// numbering of their own (the audio goes on meanwhile), or in the audio's
// numbering instead of the audio. The audio's play-out never starts again
// (no stray, no new start), and the digits' numbers in the audio's
// numbering are passed over, not concealed as lost audio: the digits are
// counted, and the audio plays on.
TEST_F(StreamJitterTest, TelephoneEventsNeverStartTheAudioAgain) {
  enum class Numbering { kOwnSource, kOwnNumbering, kTheAudios };
  struct Case {
    const char* name;
    Numbering numbering;
  };
  const Case cases[] = {
      {"as a source of their own", Numbering::kOwnSource},
      {"in the audio's SSRC, numbered apart", Numbering::kOwnNumbering},
      {"in the audio's SSRC and numbering", Numbering::kTheAudios},
  };
  const std::vector<int16_t> pcm = testing::sine(440, 8000, 8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_in self{};
    const int fd = loopbackSocket(&self);
    ASSERT_GE(fd, 0);
    TempDir dir;
    const std::string path = dir.file("call.wav");
    auto recorder = std::make_unique<AudioMediaRecorder>();
    auto& b = listening(ntohs(self.sin_port), *recorder, path);
    const auto before = internals(b).stats();

    sockaddr_in to = self;
    to.sin_port = htons(b.localRtpPort());
    const uint32_t kAudio = 0x0a0a0a0a;
    const uint32_t teSsrc = c.numbering == Numbering::kOwnSource ? 0x0d0d0d0d : kAudio;
    uint16_t audioSeq = 1000, teSeq = 50000;
    uint16_t& eventSeq = c.numbering == Numbering::kTheAudios ? audioSeq : teSeq;
    auto send = [&](uint8_t pt, bool marker, uint32_t ssrc, uint16_t seq, uint32_t ts, const uint8_t* payload,
                    size_t len) {
      uint8_t pkt[12 + 160] = {0x80};
      pkt[1] = static_cast<uint8_t>(pt | (marker ? 0x80 : 0));
      pkt[2] = static_cast<uint8_t>(seq >> 8);
      pkt[3] = static_cast<uint8_t>(seq);
      for (int i = 0; i < 4; ++i) {
        pkt[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        pkt[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
      }
      std::memcpy(pkt + 12, payload, len);
      sendto(fd, pkt, 12 + len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    // 0.4 s of audio, a digit of 10 packet times, 0.4 s, a digit, and a
    // second of audio to end with.
    const int kTicks = 20 + 10 + 20 + 10 + 50;
    uint64_t audioSent = 0, teSent = 0;
    uint32_t digitTs = 0;
    auto next = std::chrono::steady_clock::now();
    for (int t = 0; t < kTicks; ++t) {
      const int inDigit = (t >= 20 && t < 30) ? t - 20 : (t >= 50 && t < 60) ? t - 50 : -1;
      const uint32_t ts = static_cast<uint32_t>(t) * 160u;
      if (inDigit < 0 || c.numbering != Numbering::kTheAudios) {
        uint8_t audio[160];
        for (size_t i = 0; i < 160; ++i) audio[i] = media::linearToUlaw(pcm[(t * 160 + i) % pcm.size()]);
        send(0, false, kAudio, audioSeq++, ts, audio, sizeof(audio));
        ++audioSent;
      }
      if (inDigit >= 0) {
        if (inDigit == 0) digitTs = ts;
        const bool end = inDigit >= 7;  // the end, three times
        const uint16_t duration = static_cast<uint16_t>((std::min(inDigit, 7) + 1) * 160);
        const uint8_t event[4] = {5, static_cast<uint8_t>(end ? 0x8a : 0x0a), static_cast<uint8_t>(duration >> 8),
                                  static_cast<uint8_t>(duration)};
        send(101, inDigit == 0, teSsrc, eventSeq++, digitTs, event, sizeof(event));
        ++teSent;
      }
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    const auto tail = testing::recordedTail(path, kRate / 5);
    ASSERT_TRUE(testing::eventually([&] { return internals(b).stats().teReceived - before.teReceived >= teSent; },
                                    5000))
        << "the digits did not all come";
    close(fd);
    const auto st = internals(b).stats();
    EXPECT_EQ(st.jitter.strays, before.jitter.strays);
    EXPECT_EQ(st.jitter.resets, before.jitter.resets) << "the audio's play-out started again";
    EXPECT_GE(st.jitter.played - before.jitter.played, audioSent / 2);
    // In the audio's numbering the two digits took 20 numbers: passed over,
    // none of them is concealed as a lost packet (on loopback nothing else
    // is lost).
    EXPECT_LT(st.jitter.lost - before.jitter.lost, 10u) << "the digits' numbers were concealed as lost audio";
    EXPECT_TRUE(dominantTone(tail, 440, kRate)) << "440 Hz power " << testing::goertzel(tail, 440, kRate);
    recorder.reset();
    loop_.run([this] { streams_.clear(); });
  }
}

}  // namespace
}  // namespace sipstack
