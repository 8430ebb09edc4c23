// Endpoint life cycle, transport rules and out-of-dialog requests.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

class CountingWriter : public LogWriter {
 public:
  explicit CountingWriter(std::atomic<int>* deleted, std::string* text, std::mutex* mu)
      : deleted_(deleted), text_(text), mu_(mu) {}
  ~CountingWriter() override { ++*deleted_; }
  void write(const LogEntry& e) override {
    std::lock_guard<std::mutex> lock(*mu_);
    *text_ += e.msg + "\n";
  }

 private:
  std::atomic<int>* deleted_;
  std::string* text_;
  std::mutex* mu_;
};

TEST(Lifecycle, CreateDestroyCreateInOneProcessAndWriterIsDeleted) {
  Endpoint ep;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> deleted{0};
    std::string text;
    std::mutex mu;
    ep.libCreate();
    EXPECT_THROW(ep.libCreate(), Error);  // refused while a stack exists
    EpConfig cfg;
    cfg.logConfig.writer = new CountingWriter(&deleted, &text, &mu);
    ep.libInit(cfg);
    TransportConfig tc;
    tc.boundAddress = "127.0.0.1";
    tc.port = static_cast<unsigned>(freePort());
    ep.transportCreate(PJSIP_TRANSPORT_UDP, tc);
    ep.libStart();
    EXPECT_EQ(ep.libGetState(), PJSUA_STATE_RUNNING);
    ep.libDestroy();
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(ep.libGetState(), PJSUA_STATE_NULL);
  }
}

TEST(Lifecycle, TransportRules) {
  Endpoint ep;
  ep.libCreate();
  ep.libInit(EpConfig());
  TransportConfig tc;
  tc.boundAddress = "127.0.0.1";
  tc.port = static_cast<unsigned>(freePort());
  try {
    ep.transportCreate(PJSIP_TRANSPORT_TLS, tc);
    FAIL() << "TLS must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, kENotSup);
  }
  // A port in use fails.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(tc.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_THROW(ep.transportCreate(PJSIP_TRANSPORT_UDP, tc), Error);
  close(fd);
  ep.transportCreate(PJSIP_TRANSPORT_UDP, tc);
  TransportInfo ti = ep.transportGetInfo(0);
  EXPECT_EQ(ti.localName, "127.0.0.1:" + std::to_string(tc.port));
  // Exactly one transport.
  tc.port = static_cast<unsigned>(freePort());
  EXPECT_THROW(ep.transportCreate(PJSIP_TRANSPORT_TCP, tc), Error);
  ep.libDestroy();
}

bool udpPortFree(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return free;
}

class ReferCall : public TestCall {
 public:
  using TestCall::TestCall;
  void onCallTransferStatus(OnCallTransferStatusParam& prm) override {
    std::lock_guard<std::mutex> lock(w.mu);
    transferCodes.push_back(prm.statusCode);
    w.notify();
  }
  std::vector<int> transferCodes;
};

// The process's open sockets, by inode, other than named Unix ones (the
// tests' port claims, held until the process ends).
std::set<std::string> openSockets() {
  std::set<std::string> out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  while (struct dirent* e = readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 || std::strncmp(target, "socket:[", 8) != 0) continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_un name{};
    socklen_t len = sizeof(name);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) == 0 && name.sun_family == AF_UNIX &&
        len > sizeof(sa_family_t))
      continue;
    out.insert(target);
  }
  closedir(dir);
  return out;
}

bool anyOpen(const std::set<std::string>& sockets) {
  for (const auto& s : openSockets())
    if (sockets.count(s)) return true;
  return false;
}

class StackSuccessionTest : public StackFixture {};

// libre keeps a stack's SIP instance until the last subscription holding
// it ends: here transfers' subscriptions, unsubscribed after their calls
// (whose far end reported 100 Trying) and waiting for a last NOTIFY that
// never comes (two of them, so that the stack's own release of the
// instance as it ends is not the last one). The instance outlives the
// stack, but not on its port: the next stack starts on the same port at
// once. The instance ends on the next stack's loop; its end must reach
// nothing of the stack that is gone. (It wrote into it: the sanitizers
// report that; without them the write hit the next stack allocated there,
// which then ended without waiting for its un-REGISTER, or hung on its
// loop's lock.)
TEST_F(StackSuccessionTest, ASipInstanceOutlivingItsStackLeavesItsPortAndEndsWithoutReachingIt) {
  // The second stack's registrar; started first, so that it holds none of the
  // first stack's sockets (a child process inherits them).
  Sipp registrar(scenario("reg_uas_slow_unregister.xml"), {"-t", "u1"}, 1, 60);
  const std::set<std::string> before = openSockets();
  startStack();
  const int firstPort = port_;
  {
    const int transfers = 2;
    auto acc = makeAccount();
    Sipp sipp(scenario("uas_refer_unsubscribed.xml"), {"-t", "u1"}, transfers);
    for (int i = 0; i < transfers; ++i) {
      SCOPED_TRACE(i);
      ReferCall call(*acc);
      call.makeCall("sip:2000@" + sipp.hostPort(), CallOpParam(true));
      ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_CONFIRMED));
      call.xfer("sip:3000@example.com", CallOpParam(true));
      // The REFER taken and its 100 Trying answered (the answer's transaction
      // keeps the NOTIFY, and the socket it came in on, for a while).
      ASSERT_TRUE(call.w.waitFor([&] { return call.transferCodes == std::vector<int>{202, 100}; }));
      call.hangup(CallOpParam());
      ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
    }
    ASSERT_EQ(sipp.wait(), 0) << sipp.logs();
    EXPECT_NE(sipp.message("SUBSCRIBE").find("Expires: 0"), std::string::npos) << sipp.messages();
  }
  ep_->libDestroy();
  ep_.reset();
  // The first stack's instance still holds sockets...
  std::set<std::string> kept;
  for (const auto& s : openSockets())
    if (!before.count(s)) kept.insert(s);
  EXPECT_FALSE(kept.empty());
  // ...but none on its port, which the next stack takes at once.
  EXPECT_TRUE(udpPortFree(firstPort));
  startStack(PJSIP_TRANSPORT_UDP, 1, nullptr, firstPort);
  auto acc = makeAccount("sip:" + registrar.hostPort());
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty() && acc->regs.back().code == 200; }));
  // libre ends the first instance on this stack's loop, and with it what it held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (anyOpen(kept) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(anyOpen(kept));
  // This stack is whole: its loop answers, and its end still waits for the
  // challenged un-REGISTER to finish.
  EXPECT_EQ(ep_->transportGetInfo(0).localName, "127.0.0.1:" + std::to_string(firstPort));
  ep_->libDestroy();
  EXPECT_EQ(registrar.wait(3000), 0) << registrar.logs();
}

class OptionsTest : public StackFixture, public ::testing::WithParamInterface<pjsip_transport_type_e> {};

TEST_P(OptionsTest, OutOfDialogOptionsGets200) {
  startStack(GetParam());
  Sipp sipp(scenario("options_uac.xml"),
            {"-t", sippTransport(), "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
}

INSTANTIATE_TEST_SUITE_P(Transports, OptionsTest, ::testing::Values(PJSIP_TRANSPORT_UDP, PJSIP_TRANSPORT_TCP));

}  // namespace
