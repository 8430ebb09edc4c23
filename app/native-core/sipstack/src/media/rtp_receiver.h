// The receiving side of a call's RTP socket, read on the media clock thread:
// at each frame the stream reads every packet that is waiting, so the re
// loop is not woken once per packet.
//
// libre's RTCP session still counts every packet (the loss, sequence and
// jitter of our receiver reports): the loop hands the packets read to it
// twice a second, each with its arrival time from the kernel, so that the
// jitter is the network's and not that of the frame clock or the batches.
//
// Threads: created, told the clock rate, started and stopped on the re loop
// thread that owns the RTP socket. readAll() runs on one thread at a time:
// the loop until the stream joins the bridge, the media clock afterwards.
#pragma once

#include <re.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "core/thread_annotations.h"

namespace sipstack::media {

// One packet read: valid until the next read.
struct RtpPacket {
  uint8_t pt = 0;
  bool marker = false;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  const uint8_t* payload = nullptr;
  size_t len = 0;
};

class RtpReceiver {
 public:
  using Handler = void (*)(void* arg, const RtpPacket& packet);

  // Takes the RTP socket of `rtp` out of the calling loop's poll set; `rtp`
  // outlives the receiver's use of it (stopReports() before it goes).
  explicit RtpReceiver(struct rtp_sock* rtp);
  ~RtpReceiver();
  RtpReceiver(const RtpReceiver&) = delete;
  RtpReceiver& operator=(const RtpReceiver&) = delete;

  // Reads the packets waiting (a bounded number: the rest wait for the next
  // call) and gives each valid RTP packet to `handler`. Returns the number of
  // packets given.
  size_t readAll(Handler handler, void* arg);

  // Loop thread: the RTP clock rate of what is received (for the jitter).
  void setRxRate(uint32_t hz) { rxRate_ = hz; }
  // Loop thread: hand the packets read to the RTCP session from now on /
  // no longer (before the RTP socket goes).
  void startReports();
  void stopReports();

 private:
  struct Arrival {
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    uint32_t size;
    struct timespec at;  // CLOCK_REALTIME, as the kernel stamps it
    struct sa src;
  };
  static void onReportTimer(void* arg);
  void feedRtcp();

  struct rtp_sock* rtp_;
  int fd_ = -1;
  bool stamped_ = false;            // the kernel stamps arrivals
  std::vector<uint8_t> buf_;        // readAll()'s thread
  uint32_t rxRate_ = 0;             // loop thread
  struct tmr reportTmr_;            // loop thread
  bool reporting_ = false;          // loop thread
  std::vector<Arrival> feeding_;    // loop thread

  // readAll()'s thread (put) and loop thread (taken in feedRtcp()).
  common::Mutex arrivalsMutex_;
  std::vector<Arrival> arrivals_ GUARDED_BY(arrivalsMutex_);
};

}  // namespace sipstack::media
