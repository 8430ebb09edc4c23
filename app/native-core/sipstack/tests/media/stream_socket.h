// A call stream's UDP socket as the test reaches it: the one of this process
// bound to a port on IPv4 (its RTP port, or RTCP one above).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace sipstack::testing {

// The socket's descriptor, -1 when there is none.
inline int udpSocketOn(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t typeLen = sizeof(type);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) == port) return fd;
  }
  return -1;
}

}  // namespace sipstack::testing
