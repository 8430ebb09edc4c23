// The receiving side of a call's RTP socket, read on the media clock thread:
// at each frame the stream reads what is waiting, so the re loop is not woken
// once per packet.
//
// Only the remote's packets are taken: those from the RTP address and port
// the remote announced in the current offer/answer (setRemote()), or from
// the sender the receiver latched onto by the rule of source_latch.h (a far
// end that sends from another address or port than it announces, while the
// announced one is silent; once a source was heard, only from its IP
// address), until the announced one sends again. Packets from any other
// sender are read and
// dropped before anything else looks at them: they are not played, not
// counted as received and not given to RTCP; only their number is kept
// (foreignDropped()). Nothing is taken, nor latched onto, while the remote
// has no address (port 0, an unspecified address such as the 0.0.0.0 of an
// old-style hold, or not IPv4: the call's sockets are IPv4).
//
// The kernel does the same check first: a socket filter (sender_filter.h)
// lets it queue only the remote's and the announced remote's datagrams
// (none while there is no remote, from the receiver's construction on), so
// that a flood from elsewhere takes no room in the receive buffer and costs
// the reader nothing. While the latch is open (the remote silent) the
// filter also lets in datagrams that look like RTP of a payload type
// received, from the locked address once a source was heard, so that a
// candidate can be heard; each read closes it again once the remote sends,
// or onto the sender latched onto. setRemote() replaces it at once. The
// check here stays for what the filter does not see (what was queued before
// it changed) and for a kernel that refuses it.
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
// the network's and not that of the frame clock or the batches. The same
// arrival times decide whether the remote was silent, so that a clock held
// up does not make a remote that kept sending look silent. The kernel
// stamps them on the real-time clock; the latch judges on the monotonic
// one, onto which ArrivalClock (source_latch.h) converts them by the
// difference of the two clocks read after each datagram. A datagram whose
// stamp does not convert (the real-time clock was set since the socket was
// last found empty before it came, or it has no stamp) counts as the
// remote's, heard when read, or as the announced remote's taking its place
// back, never as a candidate's: setting the real-time clock opens and
// closes no latch. A latch is logged, one line, at the next of these
// hand-overs.
//
// Threads: created, told the clock rate, started and stopped on the re loop
// thread that owns the RTP socket. readAll() runs on one thread at a time:
// the loop until the stream joins the bridge, the media clock afterwards.
// setRemote() (loop thread) and readAll() share the latch and the filter
// under latchMutex_, a leaf the loop holds only to set them.
#pragma once

#include <re.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "media/sender_filter.h"
#include "media/source_latch.h"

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
  bool newRemote = false;  // the first packet of a sender just latched onto
};

// The monotonic clock in nanoseconds (what a SourceLatch is given where no
// arrival stamp of the kernel's is at hand). Any thread.
int64_t monotonicNs();

// An IPv4 address and port as one number (1 << 48 | address << 16 | port,
// host order); 0 for what names no sender: nullptr, not IPv4, an unspecified
// address or port 0.
uint64_t endpointKey(const struct sa* a);
// The address of a key (AF_UNSPEC for 0) and its text ("a.b.c.d:port",
// "none" for 0).
void endpointAddress(uint64_t key, struct sa* out);
std::string endpointName(uint64_t key);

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
  size_t readAll(Handler handler, void* arg) EXCLUDES(latchMutex_);

  // Loop thread: the remote's RTP address and port of an offer/answer, from
  // the next read on (and in the kernel's filter at once), and the payload
  // types received from it (the codec's and telephone-event's; -1: none),
  // which a sender must use to be latched onto. nullptr (or an address that
  // is unspecified, has port 0 or is not IPv4) takes nothing. The same
  // remote as before keeps a sender latched onto and the lock; the silence
  // counts from now in either case.
  void setRemote(const struct sa* remote, int pt, int tePt) EXCLUDES(latchMutex_);

  // readAll()'s thread: where our RTP for `named` (the remote an
  // offer/answer named) goes: the sender latched onto when the last read
  // knew `named` as the remote and had latched, else `named`.
  uint64_t sendTo(uint64_t named) const { return named == readNamed_ ? readRemote_ : named; }

  // Any thread: the SSRC of the last packet taken (0: none since the remote
  // was named); senders latched onto.
  uint32_t followedSsrc() const { return ssrc_.load(std::memory_order_relaxed); }
  uint64_t latches() const { return latches_.load(std::memory_order_relaxed); }

  // Any thread: packets read and dropped because another sender sent them;
  // reads that stopped at the time budget.
  uint64_t foreignDropped() const { return foreign_.load(std::memory_order_relaxed); }
  uint64_t budgetCutoffs() const { return cutoffs_.load(std::memory_order_relaxed); }
  // Any thread while the receiver lives: what the kernel dropped unread
  // (SenderFilter::kernelDropped()).
  uint64_t kernelDropped() const { return SenderFilter::droppedOn(fd_); }

  // Loop thread: the RTP clock rate of what is received (for the jitter).
  void setRxRate(uint32_t hz) { rxRate_ = hz; }
  // Loop thread: hand the packets read to the RTCP session from now on /
  // no longer (before the RTP socket goes); `tick`, when given, is called
  // on the loop thread after each hand-over (twice a second).
  void startReports(void (*tick)(void*) = nullptr, void* tickArg = nullptr);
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
  void logLatch();
  void followLatchLocked(int64_t nowNs) REQUIRES(latchMutex_);

  struct rtp_sock* rtp_;
  int fd_ = -1;
  common::Mutex latchMutex_;
  std::unique_ptr<SenderFilter> filter_ PT_GUARDED_BY(latchMutex_);
  SourceLatch latch_ GUARDED_BY(latchMutex_){SourceLatch::kRtp};
  CandidateMatch candidates_ GUARDED_BY(latchMutex_);  // the payload types a candidate must use
  ArrivalClock arrivalClock_ GUARDED_BY(latchMutex_);  // the kernel's stamps on the monotonic clock
  // readAll()'s thread: the named remote and the one taken at the last read.
  uint64_t readNamed_ = 0, readRemote_ = 0;
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<uint64_t> latches_{0};
  std::atomic<uint64_t> foreign_{0};  // readAll()'s thread counts
  std::atomic<uint64_t> cutoffs_{0};
  bool stamped_ = false;            // the kernel stamps arrivals
  std::vector<uint8_t> buf_;        // readAll()'s thread
  uint32_t rxRate_ = 0;             // loop thread
  struct tmr reportTmr_;            // loop thread
  bool reporting_ = false;          // loop thread
  void (*tick_)(void*) = nullptr;   // loop thread
  void* tickArg_ = nullptr;
  uint64_t latchesLogged_ = 0;      // loop thread
  std::vector<Arrival> feeding_;    // loop thread

  // readAll()'s thread (put) and loop thread (taken in feedRtcp()).
  common::Mutex arrivalsMutex_ ACQUIRED_AFTER(latchMutex_);
  std::vector<Arrival> arrivals_ GUARDED_BY(arrivalsMutex_);
  uint64_t latchedFrom_ GUARDED_BY(arrivalsMutex_) = 0, latchedTo_ GUARDED_BY(arrivalsMutex_) = 0;  // the last latch
};

}  // namespace sipstack::media
