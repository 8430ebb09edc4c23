// A kernel filter on one of a call's UDP sockets (RTP or RTCP): the kernel
// queues only the datagrams of the IPv4 sender followed and of the remote the
// offer/answer named (each an address and port), and drops everything else
// before it takes room in the socket's receive buffer.
// A flood from elsewhere thus never crowds the remote's packets out of the
// buffer: not when the buffer is small (Debian's net.core.rmem_max of
// 208 KiB holds about 30 ms of a 16,000 packets/s flood), and not while the
// reader is late (a media clock stalled on a loaded machine).
//
// It is a classic BPF socket filter. The kernel runs it on each UDP datagram
// with the data at the UDP header (the source port is its first 16 bits) and
// the IP header at SKF_NET_OFF (the source address 12 bytes in). While there
// is no sender (none yet, or endpointKey() 0: port 0, an unspecified address)
// the filter drops everything; that is the filter the constructor attaches.
// Each set() replaces the program with one setsockopt(), which the kernel
// swaps atomically: no datagram meets the socket without a filter in between.
//
// The named remote passes beside a sender latched onto (source_latch.h),
// so that it can take its place back at any time. While the socket's owner
// may take a new sender (a latch is open), the filter lets candidates in
// besides the two: on the RTP socket datagrams whose payload starts like RTP
// version 2 of a payload type the stream receives, on the RTCP socket those
// that start like RTCP naming the RTP source followed; and once the latch is
// locked onto an address, only from that address. It closes again to the
// two alone when the owner says so (the sender is heard, or a candidate
// became the sender).
//
// It is a second line of defence: the socket's reader still checks the
// sender of each datagram it reads. A filter sees only what arrives after it
// is attached: what is already queued (the old sender's datagrams after a
// change, anything that came between the socket's bind and the first
// filter) stays queued and meets the reader's check, and what a new sender
// sent before the set() that names it met the old filter and is gone. When
// the kernel refuses a program, the old one is taken off (it would keep the
// old sender and shut out the new one), a warning is logged once, and the
// reader's check alone decides until a later set() is accepted.
//
// Threads: set() by one thread at a time, which the owner serialises (the
// constructor and set() of an RTCP socket's filter on the re loop thread;
// an RTP socket's under its receiver's lock, on the loop thread or the
// thread reading the socket); kernelDropped() on any thread while the
// socket is open.
#pragma once

#include <cstdint>
#include <string>

namespace sipstack::media {

// What the filter lets in besides the senders while a latch is open.
struct CandidateMatch {
  enum class Kind { kNone, kRtp, kRtcp };
  Kind kind = Kind::kNone;
  int pt[2] = {-1, -1};  // kRtp: the payload types received (-1: none)
  uint32_t ssrc = 0;     // kRtcp: the sender SSRC named (0: nothing passes)
  uint32_t address = 0;  // only from this IPv4 address (host order; 0: any)
  bool operator==(const CandidateMatch& o) const {
    return kind == o.kind && pt[0] == o.pt[0] && pt[1] == o.pt[1] && ssrc == o.ssrc && address == o.address;
  }
};

class SenderFilter {
 public:
  // `fd` is a UDP socket that outlives the filter; `name` names it in the
  // log (e.g. "RTP :4000"). Attaches the filter that drops everything; on a
  // socket that is not IPv4 there is no filter (the offsets are IPv4's).
  SenderFilter(int fd, std::string name);
  SenderFilter(const SenderFilter&) = delete;
  SenderFilter& operator=(const SenderFilter&) = delete;

  // From now on the kernel queues only the datagrams of `sender`
  // (endpointKey() of its address and port, rtp_receiver.h), those of
  // `named` (the remote the offer/answer named, when another than the
  // sender; 0: none) and those of `also` (candidates of an open latch);
  // none for a sender 0. Returns whether a filter is on the socket.
  bool set(uint64_t sender, uint64_t named = 0, const CandidateMatch& also = {});

  // Set()'s thread: whether a filter is on the socket.
  bool active() const { return active_; }

  // Any thread while the socket is open: datagrams the kernel dropped on the
  // socket, by the filter or for want of room in the receive buffer (its
  // 32-bit count).
  uint64_t kernelDropped() const { return droppedOn(fd_); }
  // The same for the UDP socket fd (0 for none).
  static uint64_t droppedOn(int fd);

 private:
  bool attach(uint64_t sender, uint64_t named, const CandidateMatch& also);
  void refused(const char* what, int err);

  const int fd_;
  const std::string name_;
  bool ipv4_ = false;    // loop thread, from here on
  bool active_ = false;  // a filter of ours is on the socket
  uint64_t sender_ = 0;  // the ones it lets through, when active_
  uint64_t named_ = 0;
  CandidateMatch also_;  // and the candidates, when active_
  bool warned_ = false;
};

}  // namespace sipstack::media
