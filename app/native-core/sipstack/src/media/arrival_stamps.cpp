/*
 * Asks for nanosecond receive timestamps on an otherwise idle UDP socket; a failed socket() leaves
 * nothing to close.
 */
#include "media/arrival_stamps.h"

#include <sys/socket.h>
#include <unistd.h>

namespace sipstack::media {

ArrivalStamps::ArrivalStamps() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
}

ArrivalStamps::~ArrivalStamps() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace sipstack::media
