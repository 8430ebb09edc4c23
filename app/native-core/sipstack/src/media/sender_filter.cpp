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
  attach(0, 0, {});
}

bool SenderFilter::set(uint64_t sender, uint64_t named, const CandidateMatch& also) {
  if (!ipv4_) return false;
  if (named == sender) named = 0;
  if (active_ && sender == sender_ && named == named_ && also == also_) return true;
  return attach(sender, named, also);
}

namespace {

// A classic BPF program built in place (no allocation: set() may run on
// the media clock), its jumps named by target and resolved at the end. A
// block not placed (mark()) is the one after it: the named remote's test is
// then the candidates', and the candidates' test the drop.
class Program {
 public:
  enum Target : int { kNext = -1, kAccept = -2, kDrop = -3, kNamed = -4, kCandidates = -5 };
  void stmt(uint16_t code, uint32_t k) { add(code, k, kNext, kNext); }
  void jump(uint16_t code, uint32_t k, int jt, int jf) { add(code, k, jt, jf); }
  void mark(Target block) { (block == kNamed ? named_ : candidates_) = n_; }
  // Appends the accept and drop returns and resolves the jumps; with no
  // test before them, the program drops everything.
  struct sock_fprog finish() {
    if (n_ == 0) {
      add(BPF_RET | BPF_K, 0, kNext, kNext);
      return {static_cast<unsigned short>(n_), code_};
    }
    const int accept = n_, drop = n_ + 1;
    add(BPF_RET | BPF_K, 0xffffffffu, kNext, kNext);  // the whole datagram
    add(BPF_RET | BPF_K, 0, kNext, kNext);            // dropped
    const int candidates = candidates_ >= 0 ? candidates_ : drop;
    const int named = named_ >= 0 ? named_ : candidates;
    for (int i = 0; i < n_; ++i) {
      auto resolve = [&](int t) {
        int to = t;
        switch (t) {
          case kNext: to = i + 1; break;
          case kAccept: to = accept; break;
          case kDrop: to = drop; break;
          case kNamed: to = named; break;
          case kCandidates: to = candidates; break;
        }
        return static_cast<uint8_t>(to - i - 1);
      };
      if (BPF_CLASS(code_[i].code) == BPF_JMP) {
        code_[i].jt = resolve(jt_[i]);
        code_[i].jf = resolve(jf_[i]);
      }
    }
    return {static_cast<unsigned short>(n_), code_};
  }

 private:
  void add(uint16_t code, uint32_t k, int jt, int jf) {
    code_[n_] = BPF_STMT(code, k);
    jt_[n_] = jt;
    jf_[n_] = jf;
    ++n_;
  }
  static constexpr int kMax = 24;  // the longest: two senders, a locked address and RTCP's test, 20
  struct sock_filter code_[kMax];
  int jt_[kMax], jf_[kMax];
  int n_ = 0;
  int named_ = -1, candidates_ = -1;
};

}  // namespace

bool SenderFilter::attach(uint64_t sender, uint64_t named, const CandidateMatch& also) {
  // endpointKey(): 1 << 48 | address << 16 | port, host order. Absolute
  // loads give network-order fields in host order, so the constants compare
  // as they are. The UDP payload starts 8 bytes into the data.
  Program p;
  // Accepts the datagrams of `key`; the others go on to `next`.
  auto from = [&p](uint64_t key, Program::Target next) {
    p.stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12));  // IPv4 source address
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(key >> 16), Program::kNext, next);
    p.stmt(BPF_LD | BPF_H | BPF_ABS, 0);  // UDP source port
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint16_t>(key), Program::kAccept, next);
  };
  // Candidates from the latch's address only, when it is locked.
  auto candidatesFrom = [&p](uint32_t address) {
    p.mark(Program::kCandidates);
    if (address == 0) return;
    p.stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12));
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, address, Program::kNext, Program::kDrop);
  };
  if (sender != 0) {
    from(sender, Program::kNamed);
    if (named != 0) {
      p.mark(Program::kNamed);
      from(named, Program::kCandidates);
    }
    int pt0 = also.pt[0] >= 0 ? also.pt[0] : also.pt[1];
    int pt1 = also.pt[1] >= 0 ? also.pt[1] : pt0;
    if (also.kind == CandidateMatch::Kind::kRtp && pt0 >= 0 && pt0 < 128 && pt1 < 128) {
      candidatesFrom(also.address);
      p.stmt(BPF_LD | BPF_B | BPF_ABS, 8);  // version: 2
      p.stmt(BPF_ALU | BPF_AND | BPF_K, 0xc0);
      p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0x80, Program::kNext, Program::kDrop);
      p.stmt(BPF_LD | BPF_B | BPF_ABS, 9);  // payload type
      p.stmt(BPF_ALU | BPF_AND | BPF_K, 0x7f);
      p.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(pt0), Program::kAccept, Program::kNext);
      p.jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(pt1), Program::kAccept, Program::kDrop);
    } else if (also.kind == CandidateMatch::Kind::kRtcp && also.ssrc != 0) {
      candidatesFrom(also.address);
      p.stmt(BPF_LD | BPF_B | BPF_ABS, 8);  // version: 2
      p.stmt(BPF_ALU | BPF_AND | BPF_K, 0xc0);
      p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0x80, Program::kNext, Program::kDrop);
      p.stmt(BPF_LD | BPF_B | BPF_ABS, 9);  // packet type: SR ... PSFB
      p.jump(BPF_JMP | BPF_JGE | BPF_K, 200, Program::kNext, Program::kDrop);
      p.jump(BPF_JMP | BPF_JGT | BPF_K, 206, Program::kDrop, Program::kNext);
      p.stmt(BPF_LD | BPF_W | BPF_ABS, 12);  // the sender SSRC
      p.jump(BPF_JMP | BPF_JEQ | BPF_K, also.ssrc, Program::kAccept, Program::kDrop);
    }
  }
  struct sock_fprog prog = p.finish();
  if (setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0) {
    if (!active_ && warned_)
      core::stackLog(core::kLogInfo, kLog, "kernel filter on the " + name_ + " socket attached");
    active_ = true;
    sender_ = sender;
    named_ = named;
    also_ = also;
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

uint64_t SenderFilter::droppedOn(int fd) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof(mem);
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t))
    return 0;
  return mem[SK_MEMINFO_DROPS];
}

}  // namespace sipstack::media
