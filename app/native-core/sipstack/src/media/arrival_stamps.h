// Receive timestamps from the kernel for the call streams' RTP (see
// rtp_receiver.h), kept on from the start.
#pragma once

namespace sipstack::media {

// Keeps the kernel's receive timestamps on while it lives. The kernel turns
// them on for the whole machine when the first socket asks for them and off
// when the last one goes, and each switch stalls every processor for a moment
// (milliseconds on a virtual machine): without a holder, the start and the
// end of each call would wait for one. Holds a socket that is never read.
class ArrivalStamps {
 public:
  ArrivalStamps();
  ~ArrivalStamps();
  ArrivalStamps(const ArrivalStamps&) = delete;
  ArrivalStamps& operator=(const ArrivalStamps&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace sipstack::media
