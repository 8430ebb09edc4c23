// A far end or a third party on a raw UDP socket of its own (127.0.0.1
// unless told, a port the kernel picks), sending to 127.0.0.1: sends RTP packets of 20 ms of a G.711 tone (PCMU or
// PCMA, 160 bytes of payload) at a given rate from a thread of its own,
// paced on the monotonic clock, and counts what it really sent. A stall of
// the thread is made up by sending the packets due at once, up to
// `catchUpMs` worth; what is due beyond that is never sent (so that a flood
// on a loaded machine is as fast as it really was, and its count tells).
// How late such stalls made it is counted too (lateSlots()), so that a test
// can tell a receiver that ran dry from a sender that did not send. It may
// send in bursts (so many packets at once, as often as the rate allows),
// and it reads what comes to its socket: the datagrams are counted, and
// the audio of PCMU packets among them is kept (its last second); the test
// may read what is waiting itself (receivedNow()). It may change its SSRC,
// numbering and tone mid-stream (renumber()), as a far end that switches
// sources or restarts its numbering does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "media/g711.h"

namespace sipstack::testing {

class RtpToneSender {
 public:
  using Clock = std::chrono::steady_clock;

  // pt 0 sends PCMU, any other payload type A-law bytes; a whole number of
  // hertz keeps the tone seamless. The socket is bound on `address` (host
  // order; all of 127.0.0.0/8 is the loopback's).
  RtpToneSender(unsigned toneHz, uint8_t pt, uint32_t ssrc, unsigned catchUpMs, in_addr_t address = INADDR_LOOPBACK)
      : pt_(pt), ssrc_(ssrc), catchUpMs_(catchUpMs) {
    fillTone(tone_, toneHz);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      socklen_t len = sizeof(a);
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
  }
  ~RtpToneSender() {
    stop();
    if (fd_ >= 0) close(fd_);
  }
  RtpToneSender(const RtpToneSender&) = delete;
  RtpToneSender& operator=(const RtpToneSender&) = delete;

  // 0 when the socket could not be bound.
  uint16_t port() const { return port_; }

  // `burst` packets at once, packetsPerSecond / burst times a second.
  void start(uint16_t toPort, unsigned packetsPerSecond, unsigned burst = 1) {
    stop();
    stop_ = false;
    thread_ = std::thread([this, toPort, packetsPerSecond, burst] { run(toPort, packetsPerSecond, burst); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // From the next packet on: SSRC `ssrc`, numbered on from `nextSeq`, and
  // a tone of `toneHz` (0: the same tone); the timestamps run on. Before
  // start(), where the numbering starts. Any thread.
  void renumber(uint32_t ssrc, uint16_t nextSeq, unsigned toneHz = 0) {
    std::lock_guard<std::mutex> lock(renumberMutex_);
    newSsrc_ = ssrc;
    newSeq_ = nextSeq;
    newToneHz_ = toneHz;
    if (toneHz != 0) fillTone(newTone_, toneHz);
    renumbered_ = true;
  }
  // Packets sent so far (any thread).
  uint64_t sent() const { return sent_.load(); }
  // Datagrams that came to the socket so far, and the audio of the last
  // second of PCMU among them (8 kHz), while the sender runs (any thread).
  uint64_t received() const { return received_.load(); }
  // The same, with what is waiting on the socket now: on 127.0.0.1 a
  // datagram is queued by the time its sendto() returns, so this counts
  // every datagram sent to it so far.
  uint64_t receivedNow() {
    readWaiting();
    return received_.load();
  }
  std::vector<int16_t> receivedAudio() const {
    std::lock_guard<std::mutex> lock(heardMutex_);
    return heard_;
  }
  // The longest time between two sends of the thread so far, in ms: a
  // stall of the sender itself shows here (any thread).
  double longestGapMs() const { return longestGapUs_.load() / 1000.0; }
  // Packet times the sender was behind its schedule so far: for each stall
  // of its thread, how many whole packet intervals late the first packet
  // it then sent was (any thread).
  uint64_t lateSlots() const { return lateSlots_.load(); }
  // CPU time of the sending thread so far (0 when it is not running): on
  // 127.0.0.1 it includes the kernel's delivery to the receiving socket.
  double threadCpuSeconds() {
    clockid_t id;
    struct timespec t;
    if (!thread_.joinable() || pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &t) != 0)
      return 0.0;
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
  }

 private:
  // One second of the tone in the payload type's G.711 law.
  void fillTone(uint8_t* tone, unsigned toneHz) const {
    for (size_t i = 0; i < kRate; ++i) {
      const auto v = static_cast<int16_t>(std::lrint(10000.0 * std::sin(2.0 * M_PI * toneHz * i / kRate)));
      tone[i] = pt_ == 0 ? media::linearToUlaw(v) : media::linearToAlaw(v);
    }
  }
  // The sending thread: what renumber() asked for, before the next packet.
  void takeRenumbering() {
    std::lock_guard<std::mutex> lock(renumberMutex_);
    ssrc_ = newSsrc_;
    seqShift_ = static_cast<uint16_t>(newSeq_ - static_cast<uint16_t>(seq_));
    if (newToneHz_ != 0) std::copy(std::begin(newTone_), std::end(newTone_), std::begin(tone_));
    renumbered_ = false;
  }

  void readWaiting() {
    std::lock_guard<std::mutex> reading(readMutex_);
    uint8_t buf[2048];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) return;
      ++received_;
      if (n <= 12 || (buf[1] & 0x7f) != 0) continue;
      std::lock_guard<std::mutex> lock(heardMutex_);
      for (ssize_t i = 12; i < n; ++i) heard_.push_back(media::ulawToLinear(buf[i]));
      if (heard_.size() > kRate) heard_.erase(heard_.begin(), heard_.end() - kRate);
    }
  }

  void run(uint16_t toPort, unsigned rate, unsigned burst) {
    burst = std::max(1u, burst);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(toPort);
    constexpr size_t kSamples = 160;
    uint8_t packet[12 + kSamples];
    const uint64_t maxBehind = std::max<uint64_t>(1, static_cast<uint64_t>(rate) * catchUpMs_ / 1000);
    const auto start = Clock::now();
    auto lastSend = start;
    uint64_t scheduled = 0;  // packets the schedule has released so far
    while (!stop_.load()) {
      readWaiting();
      const auto now = Clock::now();
      const uint64_t due =
          (static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * rate / burst) + 1) * burst;
      if (due > scheduled) {
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - lastSend).count();
        if (scheduled > 0 && gap > longestGapUs_.load()) longestGapUs_ = gap;
        lastSend = now;
      }
      if (due > scheduled + maxBehind) scheduled = due - maxBehind;  // the rest of a stall is never sent
      if (due > scheduled + burst)  // the oldest packet due was due that many intervals ago
        lateSlots_.fetch_add(due - scheduled - burst);
      for (; scheduled < due; ++scheduled) {
        if (renumbered_.load()) takeRenumbering();
        const uint16_t seq = static_cast<uint16_t>(seq_ + seqShift_);
        const uint32_t ts = static_cast<uint32_t>(seq_ * kSamples);
        packet[0] = 0x80;
        packet[1] = pt_;
        packet[2] = static_cast<uint8_t>(seq >> 8);
        packet[3] = static_cast<uint8_t>(seq);
        for (int i = 0; i < 4; ++i) {
          packet[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
          packet[8 + i] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * i));
        }
        for (size_t i = 0; i < kSamples; ++i) packet[12 + i] = tone_[(seq_ * kSamples + i) % kRate];
        ++seq_;
        if (sendto(fd_, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0) ++sent_;
      }
      const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(scheduled) / rate));
      std::this_thread::sleep_until(std::max(next, now + std::chrono::milliseconds(1)));
    }
  }

  static constexpr size_t kRate = 8000;
  uint8_t tone_[kRate];  // the sending thread's once it runs
  const uint8_t pt_;
  uint32_t ssrc_;  // the sending thread's once it runs
  const unsigned catchUpMs_;
  int fd_ = -1;
  uint16_t port_ = 0;
  uint64_t seq_ = 0;         // the sending thread's: packets so far, for the timestamp and the tone
  uint16_t seqShift_ = 0;    // the sending thread's: the sequence number less seq_
  std::atomic<bool> renumbered_{false};
  std::mutex renumberMutex_;  // guards the new numbering
  uint32_t newSsrc_ = 0;
  uint16_t newSeq_ = 0;
  unsigned newToneHz_ = 0;
  uint8_t newTone_[kRate] = {};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> lateSlots_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<int64_t> longestGapUs_{0};
  std::mutex readMutex_;  // one reader of the socket at a time
  mutable std::mutex heardMutex_;
  std::vector<int16_t> heard_;  // guarded by heardMutex_
  std::thread thread_;
};

}  // namespace sipstack::testing
