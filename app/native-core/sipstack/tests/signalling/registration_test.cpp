// Registration with digest against sipp as registrar, UDP and TCP (and a
// registrar of our own that keeps bindings, where sipp cannot serve).
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "binding_registrar.h"

using namespace sipstack;
using namespace sigtest;

namespace {

class RegTest : public StackFixture, public ::testing::WithParamInterface<pjsip_transport_type_e> {};

TEST_P(RegTest, RegistersWithDigestAndUnregistersOnShutdown) {
  std::string logText;
  std::mutex logMu;
  struct Writer : LogWriter {
    std::string* t;
    std::mutex* m;
    void write(const LogEntry& e) override {
      std::lock_guard<std::mutex> lock(*m);
      *t += e.msg + "\n";
    }
  };
  auto* w = new Writer;
  w->t = &logText;
  w->m = &logMu;
  startStack(GetParam(), 1, w);
  Sipp sipp(scenario("reg_uas.xml"), {"-t", sippTransport()});
  const int sp = sipp.port();
  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(sp) + tpParam());
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }, 8000));
  {
    std::lock_guard<std::mutex> lock(acc->w.mu);
    EXPECT_EQ(acc->regs[0].code, 200);
    EXPECT_TRUE(acc->regs[0].active);
    EXPECT_NE(acc->regs[0].raw.find("SIP/2.0 200 OK"), std::string::npos);
  }
  EXPECT_TRUE(acc->getInfo().regIsActive);
  acc->shutdown();  // un-REGISTER with its challenge, bounded
  EXPECT_EQ(sipp.wait(6000), 0) << sipp.logs();
  std::string msgs = sipp.messages();
  EXPECT_NE(msgs.find(";expires=60"), std::string::npos);
  EXPECT_NE(msgs.find(";expires=0"), std::string::npos);
  // Both the REGISTER and the un-REGISTER answered the challenge correctly.
  std::string logs = sipp.logs();
  size_t valid = 0;
  for (size_t p = logs.find("valid=true"); p != std::string::npos; p = logs.find("valid=true", p + 1)) ++valid;
  EXPECT_EQ(valid, 2u) << logs;
  if (GetParam() == PJSIP_TRANSPORT_TCP) {
    EXPECT_NE(msgs.find(";transport=tcp"), std::string::npos);
  }
  ep_->libDestroy();
  ep_.reset();
  EXPECT_EQ(logText.find("s3cret"), std::string::npos);
}

class RegStopTest : public StackFixture {};

// setRegistration(false) sends the un-REGISTER; removing the account right
// after must still let it answer its challenge.
TEST_F(RegStopTest, UnregisterThenShutdownStillAnswersTheChallenge) {
  startStack();
  Sipp sipp(scenario("reg_uas.xml"), {"-t", "u1"});
  const int sp = sipp.port();
  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(sp));
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }, 8000));
  acc->setRegistration(false);
  acc->shutdown();
  EXPECT_EQ(sipp.wait(6000), 0) << sipp.logs();
  std::string logs = sipp.logs();
  size_t valid = 0;
  for (size_t p = logs.find("valid=true"); p != std::string::npos; p = logs.find("valid=true", p + 1)) ++valid;
  EXPECT_EQ(valid, 2u) << logs;
}

// An account removed while its REGISTER is still under way (being
// challenged): whatever binding that REGISTER makes is taken back, and the
// stack's end waits for the answer (the challenge is answered).
TEST_F(RegStopTest, AccountRemovedWhileItsRegisterIsUnderWay) {
  startStack();
  Sipp sipp(scenario("reg_uas.xml"), {"-t", "u1"});
  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(sipp.port()));
  acc->shutdown();
  acc.reset();
  TearDown();
  // The last REGISTER that reached the registrar asks for no binding and
  // answers the challenge; every REGISTER before it was answered.
  const std::string msgs = sipp.messages();
  const size_t last = msgs.rfind("REGISTER sip:");
  ASSERT_NE(last, std::string::npos) << msgs;
  const std::string request = msgs.substr(last, msgs.find("\r\n\r\n", last) - last);
  EXPECT_NE(request.find(";expires=0"), std::string::npos) << msgs;
  EXPECT_NE(request.find("Authorization: Digest"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("SIP/2.0 200 OK", last), std::string::npos) << msgs;
}

// setRegistration(true) while registered sends one more REGISTER in the same
// registration (same Call-ID, next CSeq) and reports its outcome.
TEST_F(RegStopTest, RenewWhileRegisteredSendsAnotherRegister) {
  startStack();
  Sipp sipp(scenario("reg_uas.xml"), {"-t", "u1"});
  const int sp = sipp.port();
  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(sp));
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }, 8000));
  acc->setRegistration(true);
  // The registrar challenges the extra REGISTER too; it is answered.
  EXPECT_EQ(sipp.wait(6000), 0) << sipp.logs();
  ASSERT_TRUE(acc->w.waitFor([&] { return acc->regs.size() >= 2; }, 4000));
  {
    std::lock_guard<std::mutex> lock(acc->w.mu);
    EXPECT_EQ(acc->regs[1].code, 200);
    EXPECT_TRUE(acc->regs[1].active);
  }
  // Every REGISTER we sent, the renewal included, asks for the binding (no
  // un-REGISTER), in one Call-ID with consecutive CSeq numbers.
  const std::string msgs = sipp.messages();
  auto lineAfter = [&](size_t from, const std::string& name) {
    size_t p = msgs.find("\n" + name, from);
    if (p == std::string::npos) return std::string();
    p += 1 + name.size();
    return msgs.substr(p, msgs.find_first_of("\r\n", p) - p);
  };
  std::vector<std::string> contacts, callIds;
  std::vector<long> cseqs;
  for (size_t p = msgs.find("REGISTER sip:"); p != std::string::npos; p = msgs.find("REGISTER sip:", p + 1)) {
    contacts.push_back(lineAfter(p, "Contact: "));
    callIds.push_back(lineAfter(p, "Call-ID: "));
    cseqs.push_back(std::atol(lineAfter(p, "CSeq: ").c_str()));
  }
  ASSERT_EQ(contacts.size(), 4u) << msgs;
  for (size_t i = 0; i < contacts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(contacts[i].substr(contacts[i].size() - 11), ";expires=60");
    EXPECT_EQ(callIds[i], callIds[0]);
    EXPECT_EQ(cseqs[i], cseqs[0] + static_cast<long>(i));
  }
}

// Over UDP the registration's NAT binding is kept open with a CRLF to the
// registrar every 15 s. The registrar here is a plain socket that answers 200.
TEST_F(RegStopTest, UdpKeepAliveReachesTheRegistrar) {
  startStack();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t alen = sizeof(a);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(ntohs(a.sin_port)));

  auto receive = [&](int timeoutMs, sockaddr_in* from) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::string();
    char buf[4096];
    socklen_t flen = sizeof(*from);
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &flen);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  sockaddr_in peer{};
  std::string req = receive(5000, &peer);
  ASSERT_EQ(req.rfind("REGISTER ", 0), 0u) << req;
  auto header = [&](const std::string& name) {
    size_t p = req.find("\n" + name + ":");
    if (p == std::string::npos) return std::string();
    size_t e = req.find("\r\n", p + 1);
    return req.substr(p + 1, e - p - 1);
  };
  std::string ok = "SIP/2.0 200 OK\r\n" + header("Via") + "\r\n" + header("From") + "\r\n" + header("To") +
                   ";tag=reg1\r\n" + header("Call-ID") + "\r\n" + header("CSeq") + "\r\n" + header("Contact") +
                   "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_GT(sendto(fd, ok.data(), ok.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }, 5000));
  const auto registeredAt = std::chrono::steady_clock::now();
  std::string ka = receive(20000, &peer);
  const auto after = std::chrono::steady_clock::now() - registeredAt;
  EXPECT_EQ(ka, "\r\n\r\n");
  // Sent on its interval, not at once.
  EXPECT_GE(after, std::chrono::seconds(10));
  close(fd);
}

// Removing an account does not wait for the registrar: with one that never
// answers, the REGISTER under way is left to finish on the stack's loop and
// shutdown() returns at once; the stack's end still waits for it (bounded).
TEST_F(RegStopTest, RemovingAnAccountDoesNotWaitForTheRegistrar) {
  startStack();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t alen = sizeof(a);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);  // the REGISTER arrived; it gets no answer

  auto t0 = std::chrono::steady_clock::now();
  acc->shutdown();
  // The stack used to wait 4 s here for the registrar.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  t0 = std::chrono::steady_clock::now();
  ep_->libDestroy();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ep_.reset();
  close(fd);
}

// An INVITE that the stack took for an account whose incoming-call callback
// had not run yet when the account was removed: nobody else would answer it,
// so the stack refuses it with 480. The single callback thread is kept busy
// by another account's incoming call meanwhile.
TEST_F(RegStopTest, AnInviteStillQueuedForARemovedAccountIsRefusedWith480) {
  startStack();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } releaseOnExit{release};
  std::atomic<bool> blocking{false};
  auto busy = std::make_unique<TestAccount>();
  busy->incomingHook = [&](OnIncomingCallParam& prm) {
    blocking = true;
    released.wait();
    Call refusal(*busy, prm.callId);
    CallOpParam op;
    op.statusCode = 486;
    refusal.hangup(op);
  };
  AccountConfig busyCfg;
  busyCfg.idUri = "sip:2002@127.0.0.1";
  busy->create(busyCfg);
  auto acc = makeAccount();  // 1001
  const std::string target = "127.0.0.1:" + std::to_string(port_);

  Sipp first(scenario("uac_unavailable.xml"), {"-s", "2002", target});
  ASSERT_TRUE(busy->w.waitFor([&] { return blocking.load(); }, 8000));
  Sipp second(scenario("uac_unavailable.xml"), {"-s", "1001", target});
  ASSERT_TRUE(second.waitForMessage("SIP/2.0 100", 8000)) << second.messages();
  acc->shutdown();
  releaseOnExit();

  EXPECT_EQ(second.wait(8000), 0) << second.messages();
  EXPECT_NE(second.message("SIP/2.0 480"), "") << second.messages();
  EXPECT_EQ(first.wait(8000), 0) << first.messages();
  std::lock_guard<std::mutex> lock(acc->w.mu);
  EXPECT_TRUE(acc->incomingIds.empty());
}

class RegReplaceTest : public StackFixture {};

// The registrar keeps bindings and challenges every REGISTER (the two
// accounts' REGISTERs share one Call-ID, which a sipp registrar would take
// for one call).
TEST_F(RegReplaceTest, ReplacedAccountUnregistersAndStopsCallingBack) {
  startStack();
  sipstack::testing::BindingRegistrar registrar(true);
  const std::string registrarUri = "sip:" + registrar.hostPort();
  auto first = makeAccount(registrarUri);
  ASSERT_TRUE(first->w.waitFor([&] { return !first->regs.empty(); }));
  first->shutdown();  // as the engine does before registering anew
  auto second = makeAccount(registrarUri);
  ASSERT_TRUE(second->w.waitFor([&] { return !second->regs.empty(); }));
  EXPECT_TRUE(second->getInfo().regIsActive);
  second->shutdown();
  // Both un-REGISTERs answered their challenge and were taken.
  auto unregistered = [&] {
    int n = 0;
    for (const auto& o : registrar.outcomes()) n += o.request.unregister && o.status == 200;
    return n;
  };
  EXPECT_TRUE(registrar.waitFor([&] { return unregistered() == 2; }, 6000));
  EXPECT_TRUE(registrar.bindings("sip:1001@127.0.0.1").empty());
  std::lock_guard<std::mutex> lock(first->w.mu);
  EXPECT_EQ(first->regs.size(), 1u);  // nothing after shutdown, not even the un-REGISTER
}

class DestroyTest : public StackFixture {};

// libDestroy with a registered account and a connected call: the challenged
// un-REGISTER and the BYE both complete before the stack goes away.
TEST_F(DestroyTest, LibDestroyFinishesUnregisterAndBye) {
  startStack();
  Sipp registrar(scenario("reg_uas.xml"), {"-t", "u1"});
  const int rp = registrar.port();
  Sipp phone(scenario("uas_plain.xml"), {"-t", "u1"});
  const int cp = phone.port();
  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(rp));
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }));
  TestCall call(*acc);
  call.makeCall("sip:2000@127.0.0.1:" + std::to_string(cp), CallOpParam(true));
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_CONFIRMED));
  auto t0 = std::chrono::steady_clock::now();
  ep_->libDestroy();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(registrar.wait(3000), 0) << registrar.logs();
  EXPECT_EQ(phone.wait(3000), 0) << phone.logs();
  EXPECT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED, 0));
}

class RegRefreshTest : public StackFixture {};

TEST_F(RegRefreshTest, RefreshesBeforeExpiry) {
  startStack();
  Sipp sipp(scenario("reg_refresh.xml"), {"-t", "u1"});
  const int sp = sipp.port();
  auto acc = std::make_unique<TestAccount>();
  AccountConfig cfg;
  cfg.idUri = "sip:1001@127.0.0.1";
  cfg.regConfig.registrarUri = "sip:127.0.0.1:" + std::to_string(sp);
  cfg.regConfig.timeoutSec = 4;
  cfg.regConfig.delayBeforeRefreshSec = 1;
  acc->create(cfg);
  ASSERT_TRUE(acc->w.waitFor([&] { return acc->regs.size() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(acc->w.waitFor([&] { return acc->regs.size() == 2; }, 6000));
  auto dt = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(dt, std::chrono::milliseconds(2500));
  EXPECT_LT(dt, std::chrono::milliseconds(4000));  // before the registration runs out
  EXPECT_TRUE(acc->getInfo().regIsActive);
  acc->shutdown();
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  EXPECT_NE(sipp.messages().find(";expires=4"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, RegTest, ::testing::Values(PJSIP_TRANSPORT_UDP, PJSIP_TRANSPORT_TCP));

}  // namespace
