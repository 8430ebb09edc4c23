// The fixture of the call-stream tests: a media engine on the null sound
// device with streams made and updated on a libre loop of the test's own,
// a temporary folder, the offer/answer towards a port of 127.0.0.1, and a
// plain UDP socket as a far end.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/media_port.h"
#include "media/audio_stream.h"
#include "re_loop.h"
#include "sipstack/audio_device.h"

namespace sipstack::testing {

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/sipstack-media-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline core::NegotiatedAudio towards(uint16_t port, const std::string& name, unsigned rtpClock, int pt) {
  core::NegotiatedAudio n;
  n.remoteAddr = "127.0.0.1";
  n.remoteRtpPort = port;
  n.remoteRtcpPort = static_cast<uint16_t>(port + 1);
  n.codec.name = name;
  n.codec.clockRate = rtpClock;
  n.codec.payloadType = pt;
  n.rxPayloadType = pt;
  n.telephoneEventPt = 101;
  return n;
}

inline media::AudioStream& internals(core::CallAudioStream& s) { return dynamic_cast<media::AudioStream&>(s); }

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MediaConfig cfg;
    cfg.noVad = true;
    engine_ = core::createMediaEngine(cfg);
    engine_->audDevManager().setNullDev();
  }
  void TearDown() override {
    loop_.run([this] { streams_.clear(); });
    engine_.reset();
  }
  core::CallAudioStream& newStream() {
    loop_.run([this] { streams_.push_back(engine_->createAudioStream("127.0.0.1")); });
    return *streams_.back();
  }
  void update(core::CallAudioStream& s, const core::NegotiatedAudio& n) {
    loop_.run([&] { s.update(n); });
  }
  static void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  ReLoop loop_;
  std::unique_ptr<core::MediaEngine> engine_;
  std::vector<std::unique_ptr<core::CallAudioStream>> streams_;
};

// A plain UDP socket as the far end, to read what a stream sends.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  uint16_t port() const { return port_; }
  // The datagrams waiting, read without waiting for more.
  size_t drain() {
    size_t n = 0;
    uint8_t buf[2048];
    while (recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++n;
    return n;
  }
  std::vector<std::vector<uint8_t>> receiveFor(int ms) {
    std::vector<std::vector<uint8_t>> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      uint8_t buf[2048];
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) out.emplace_back(buf, buf + n);
    }
    return out;
  }
  // Sends `count` PCMU packets of silence to `port`, numbered on from the last.
  void sendRtp(uint16_t port, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (int i = 0; i < count; ++i, ++seq_) {
      uint8_t p[12 + 160];
      std::memset(p, 0xff, sizeof(p));
      p[0] = 0x80;
      p[1] = 0;
      p[2] = static_cast<uint8_t>(seq_ >> 8);
      p[3] = static_cast<uint8_t>(seq_);
      const uint32_t ts = seq_ * 160u;
      for (int k = 0; k < 4; ++k) {
        p[4 + k] = static_cast<uint8_t>(ts >> (24 - 8 * k));
        p[8 + k] = static_cast<uint8_t>(port_ >> (24 - 8 * k));  // an SSRC of its own
      }
      sendto(fd_, p, sizeof(p), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }

 private:
  int fd_;
  uint16_t port_ = 0;
  uint16_t seq_ = 0;
};

}  // namespace sipstack::testing
