// The receiving side of a call's RTP socket, read on the media clock thread:
// at each frame the stream reads what is waiting, so the re loop is not woken
// once per packet.
//
// Only the remote's packets are taken: those from the RTP address and port
// the remote announced in the current offer/answer (setRemote()). Packets
// from any other sender are read and dropped before anything looks at them:
// they are not played, not counted as received and not given to RTCP; only
// their number is kept (foreignDropped()). Nothing is taken while the remote
// has no address (port 0, an unspecified address such as the 0.0.0.0 of an
// old-style hold, or not IPv4: the call's sockets are IPv4). There is no
// latching: a far end that sends from another port than it announced is not
// heard.
//
// The kernel does the same check first: a socket filter (sender_filter.h),
// replaced by each setRemote(), lets it queue only the remote's datagrams
// (none while there is no remote, from the receiver's construction on), so
// that a flood from elsewhere takes no room in the receive buffer and costs
// the reader nothing. The check here stays for what the filter does not see
// (what was queued before it changed) and for a kernel that refuses it.
//
// A read empties the socket, or stops when its time budget (a small part of
// a frame, on the monotonic clock) is spent; what is left waits for the next
// frame. Without the kernel filter a flood from elsewhere thus costs a
// bounded share of the clock thread, and the larger receive buffer keeps the
// remote's packets queued behind it until they are read; with it, the
// buffer holds the remote's packets through a stall of the clock.
//
// libre's RTCP session still counts every packet taken (the loss, sequence
// and jitter of our receiver reports): the loop hands them to it twice a
// second, each with its arrival time from the kernel, so that the jitter is
// the network's and not that of the frame clock or the batches.
//
// Threads: created, told the clock rate, started and stopped on the re loop
// thread that owns the RTP socket. readAll() runs on one thread at a time:
// the loop until the stream joins the bridge, the media clock afterwards.
#pragma once

#include <re.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "core/thread_annotations.h"
#include "media/sender_filter.h"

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

// An IPv4 address and port as one number (1 << 48 | address << 16 | port,
// host order); 0 for what names no sender: nullptr, not IPv4, an unspecified
// address or port 0.
uint64_t endpointKey(const struct sa* a);

class RtpReceiver {
 public:
  using Handler = void (*)(void* arg, const RtpPacket& packet);

  // Takes the RTP socket of `rtp` out of the calling loop's poll set; `rtp`
  // outlives the receiver's use of it (stopReports() before it goes).
  explicit RtpReceiver(struct rtp_sock* rtp);
  ~RtpReceiver();
  RtpReceiver(const RtpReceiver&) = delete;
  RtpReceiver& operator=(const RtpReceiver&) = delete;

  // Reads the packets waiting until the socket is empty or the time budget
  // is spent (the rest wait for the next call), and gives each valid RTP
  // packet of the remote to `handler`. Returns the number of packets given.
  size_t readAll(Handler handler, void* arg);

  // Loop thread: the remote's RTP address and port, from the next read on
  // (and in the kernel's filter at once); nullptr (or an address that is
  // unspecified, has port 0 or is not IPv4) takes nothing.
  void setRemote(const struct sa* remote);

  // Any thread: packets read and dropped because another sender sent them;
  // reads that stopped at the time budget.
  uint64_t foreignDropped() const { return foreign_.load(std::memory_order_relaxed); }
  uint64_t budgetCutoffs() const { return cutoffs_.load(std::memory_order_relaxed); }
  // readAll()'s thread, or the loop thread before the receiver goes: what
  // the kernel dropped unread (SenderFilter::kernelDropped()).
  uint64_t kernelDropped() const { return filter_->kernelDropped(); }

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
  std::unique_ptr<SenderFilter> filter_;  // set on the loop thread
  // Loop thread (set), readAll()'s thread (read once per read): endpointKey()
  // of the remote, 0 for none.
  std::atomic<uint64_t> remote_{0};
  std::atomic<uint64_t> foreign_{0};  // readAll()'s thread counts
  std::atomic<uint64_t> cutoffs_{0};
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
