#include "media/sender_filter.h"

#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log.h"

namespace sipstack::media {

namespace {

constexpr const char* kLog = "sipstack.stream";

}  // namespace

SenderFilter::SenderFilter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct sockaddr_storage local;
  socklen_t len = sizeof(local);
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<struct sockaddr*>(&local), &len) != 0) {
    refused("its socket is unknown", fd_ < 0 ? EBADF : errno);
    return;
  }
  ipv4_ = local.ss_family == AF_INET;
  if (!ipv4_) {
    refused("the socket is not IPv4", EAFNOSUPPORT);
    return;
  }
  attach(0);
}

bool SenderFilter::set(uint64_t sender) {
  if (!ipv4_) return false;
  if (active_ && sender == sender_) return true;
  return attach(sender);
}

bool SenderFilter::attach(uint64_t sender) {
  // endpointKey(): 1 << 48 | address << 16 | port, host order. Absolute
  // loads give network-order fields in host order, so the constants compare
  // as they are.
  const auto addr = static_cast<uint32_t>(sender >> 16);
  const auto port = static_cast<uint16_t>(sender);
  struct sock_filter accept[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)),  // IPv4 source address
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, addr, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),  // UDP source port
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),  // the whole datagram
      BPF_STMT(BPF_RET | BPF_K, 0),            // dropped
  };
  struct sock_filter none[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  struct sock_fprog prog;
  if (sender != 0) {
    prog.len = static_cast<unsigned short>(sizeof(accept) / sizeof(accept[0]));
    prog.filter = accept;
  } else {
    prog.len = 1;
    prog.filter = none;
  }
  if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0) {
    if (!active_ && warned_)
      core::stackLog(core::kLogInfo, kLog, "kernel filter on the " + name_ + " socket attached");
    active_ = true;
    sender_ = sender;
    return true;
  }
  const int err = errno;
  // The kernel kept the old program, which lets the old sender through (or
  // none): off with it, so that the new one is not shut out.
  if (active_ && setsockopt(fd_, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0) != 0 && errno != ENOENT) {
    core::stackLog(core::kLogError, kLog,
                   "kernel filter on the " + name_ + " socket could not be taken off: " + std::strerror(errno) +
                       "; the new remote may not be heard");
    return true;  // still on: the old one
  }
  active_ = false;
  refused("the kernel refused it", err);
  return false;
}

void SenderFilter::refused(const char* what, int err) {
  if (warned_) return;
  warned_ = true;
  core::stackLog(core::kLogWarn, kLog,
                 "no kernel filter on the " + name_ + " socket (" + what + ": " + std::strerror(err) +
                     "): other senders are dropped as they are read, and a flood takes room in the receive buffer");
}

uint64_t SenderFilter::kernelDropped() const {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof(mem);
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
    return 0;
  return mem[SK_MEMINFO_DROPS];
}

}  // namespace sipstack::media
