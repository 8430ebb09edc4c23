// A kernel filter on one of a call's UDP sockets (RTP or RTCP): the kernel
// queues only the datagrams of one IPv4 sender, its address and port, and
// drops everything else before it takes room in the socket's receive buffer.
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
// Threads: created and set() on the re loop thread that owns the socket;
// kernelDropped() on any thread while the socket is open.
#pragma once

#include <cstdint>
#include <string>

namespace sipstack::media {

class SenderFilter {
 public:
  // `fd` is a UDP socket that outlives the filter; `name` names it in the
  // log (e.g. "RTP :4000"). Attaches the filter that drops everything; on a
  // socket that is not IPv4 there is no filter (the offsets are IPv4's).
  SenderFilter(int fd, std::string name);
  SenderFilter(const SenderFilter&) = delete;
  SenderFilter& operator=(const SenderFilter&) = delete;

  // Loop thread: from now on the kernel queues only the datagrams of
  // `sender` (endpointKey() of its address and port, rtp_receiver.h), none
  // for 0. Returns whether a filter is on the socket.
  bool set(uint64_t sender);

  // Loop thread: whether a filter is on the socket.
  bool active() const { return active_; }

  // Any thread while the socket is open: datagrams the kernel dropped on the
  // socket, by the filter or for want of room in the receive buffer (its
  // 32-bit count).
  uint64_t kernelDropped() const;

 private:
  bool attach(uint64_t sender);
  void refused(const char* what, int err);

  const int fd_;
  const std::string name_;
  bool ipv4_ = false;    // loop thread, from here on
  bool active_ = false;  // a filter of ours is on the socket
  uint64_t sender_ = 0;  // the one it lets through, when active_
  bool warned_ = false;
};

}  // namespace sipstack::media
