// The least one call's media loop costs on this machine: a thread that does
// only what any 20 ms RTP sender and receiver must do each frame, with none
// of the engine's work in between. It wakes on an absolute 20 ms clock,
// reads every packet waiting on its socket (without blocking, with the
// kernel's arrival time, as the engine reads a call's RTP) and sends one
// 172-byte packet (a PCMU frame) to a far end that waits in epoll, as
// baresip waits; the far end, a child process, sends its own packet every
// 20 ms. Run beside the engine's call, the two meet the same machine.
//
//   engine_call_floor [seconds=10]
//
// Prints one line: "floor <CPU ms per second> <wake-ups per second>", both
// of the loop's thread alone (the far end is not counted).
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

constexpr long kFrameNs = 20'000'000;
constexpr size_t kPacketBytes = 172;  // 12 bytes of RTP header, 160 of PCMU

void advance(timespec* t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1'000'000'000) {
    t->tv_nsec -= 1'000'000'000;
    ++t->tv_sec;
  }
}

int boundUdp(sockaddr_in* addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// CPU time (ns) and times scheduled of the calling thread.
bool threadReading(double* cpuNs, double* runs) {
  std::ifstream f("/proc/thread-self/schedstat");
  double waited = 0;
  return static_cast<bool>(f >> *cpuNs >> waited >> *runs);
}

// The far end: reads what arrives as soon as it arrives (woken by epoll),
// and sends a packet of its own every 20 ms from a timer, offset by half a
// frame from the loop's clock. Never returns.
[[noreturn]] void farEnd(int fd, const sockaddr_in& to, timespec start) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  char buf[2048];
  char packet[kPacketBytes] = {};
  timespec due = start;
  advance(&due, kFrameNs / 2);
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long leftMs = (due.tv_sec - now.tv_sec) * 1000 + (due.tv_nsec - now.tv_nsec) / 1'000'000;
    if (epoll_wait(ep, &ev, 1, leftMs > 0 ? static_cast<int>(leftMs) : 0) > 0) {
      while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
      }
      continue;
    }
    sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    advance(&due, kFrameNs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: engine_call_floor [seconds]\n");
    return 2;
  }
  sockaddr_in near{}, far{};
  const int nearFd = boundUdp(&near);
  const int farFd = boundUdp(&far);
  if (nearFd < 0 || farFd < 0) {
    std::perror("engine_call_floor: socket");
    return 1;
  }
  const int on = 1;
  setsockopt(nearFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));

  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  advance(&start, 100'000'000);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("engine_call_floor: fork");
    return 1;
  }
  if (child == 0) farEnd(farFd, near, start);
  close(farFd);

  char packet[kPacketBytes] = {};
  char buf[2048];
  timespec due = start;
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
  double cpu0 = 0, runs0 = 0, cpu1 = 0, runs1 = 0;
  threadReading(&cpu0, &runs0);
  const long frames = static_cast<long>(seconds * 1e9 / kFrameNs);
  for (long i = 0; i < frames; ++i) {
    advance(&due, kFrameNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    for (;;) {
      sockaddr_storage from;
      iovec iov = {buf, sizeof(buf)};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      if (recvmsg(nearFd, &msg, MSG_DONTWAIT) < 0) break;
    }
    sendto(nearFd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&far), sizeof(far));
  }
  threadReading(&cpu1, &runs1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const double secs = frames * (kFrameNs / 1e9);
  std::printf("floor %.3f %.1f\n", (cpu1 - cpu0) / 1e6 / secs, (runs1 - runs0) / secs);
  return 0;
}
