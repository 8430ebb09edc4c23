// Registration failures and retries, the call limit for incoming calls and
// the lock discipline of callbacks.
#include <thread>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

class RobustTest : public StackFixture {};

TEST_F(RobustTest, RefusedRegistrationIsReportedAndRetried) {
  startStack();
  Sipp sipp(scenario("reg_403.xml"), {"-t", "u1"}, 2);
  const int sp = sipp.port();
  auto acc = std::make_unique<TestAccount>();
  AccountConfig cfg;
  cfg.idUri = "sip:1001@127.0.0.1";
  cfg.regConfig.registrarUri = "sip:127.0.0.1:" + std::to_string(sp);
  // The second report can only come from this 1 s retry: with the 30 s interval alone it would
  // miss the 5 s wait below.
  cfg.regConfig.firstRetryIntervalSec = 1;
  cfg.regConfig.retryIntervalSec = 30;
  cfg.regConfig.randomRetryIntervalSec = 5;
  cfg.sipConfig.authCreds.emplace_back("digest", "*", "1001", 0, "s3cret");
  acc->create(cfg);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(acc->w.waitFor([&] { return acc->regs.size() >= 2; }, 5000));
  auto dt = std::chrono::steady_clock::now() - t0;
  // t0 is taken after create(), when the first REGISTER may already be on its way, so the bound
  // sits 100 ms under the configured second.
  EXPECT_GE(dt, std::chrono::milliseconds(900));
  std::lock_guard<std::mutex> lock(acc->w.mu);
  for (auto& r : acc->regs) {
    EXPECT_EQ(r.code, 403);
    EXPECT_FALSE(r.active);
  }
  EXPECT_EQ(sipp.wait(), 0);
}

TEST_F(RobustTest, TransportErrorIsAFailureAbove400) {
  startStack(PJSIP_TRANSPORT_TCP);
  int closed = freePort();  // nothing listens: the TCP connection is refused
  auto acc = makeAccount("sip:127.0.0.1:" + std::to_string(closed) + ";transport=tcp");
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }, 5000));
  std::lock_guard<std::mutex> lock(acc->w.mu);
  EXPECT_GE(acc->regs[0].code, 400);
  EXPECT_FALSE(acc->regs[0].active);
}

TEST_F(RobustTest, IncomingBeyondTheCallLimitGets486WithoutCallback) {
  startStack();
  auto acc = makeAccount();
  // With -l 4 and -r 50, SIPp opens up to four calls at once at 50 per second, so all four are
  // pending after about 80 ms.
  Sipp four(scenario("uac_wait_cancel.xml"),
            {"-t", "u1", "-l", "4", "-r", "50", "127.0.0.1:" + std::to_string(port_)}, 4);
  // The fifth caller must start only when the four are counted, or it could take one of their
  // places.
  ASSERT_TRUE(acc->w.waitFor([&] { return acc->incomingIds.size() == 4; }, 3000));
  Sipp fifth(scenario("uac_busy.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(fifth.wait(), 0) << fifth.logs();
  EXPECT_EQ(four.wait(), 0) << four.logs();  // the four are cancelled while unanswered: 487
  std::lock_guard<std::mutex> lock(acc->w.mu);
  EXPECT_EQ(acc->incomingIds.size(), 4u);
}

// The engine calls the stack while holding its own recursive lock, and its
// callbacks take that lock. With callbacks on the stack's own threads and no
// stack lock held while they run, this cannot deadlock.
TEST_F(RobustTest, CallbacksTakingAnAppLockWhileAnotherThreadCallsUnderItDoNotDeadlock) {
  startStack(PJSIP_TRANSPORT_UDP, 2);
  // Declared before the account and the call, so it is destroyed after them; their hooks lock it
  // by reference.
  std::recursive_mutex appLock;
  auto acc = makeAccount();
  std::unique_ptr<TestCall> call;
  std::atomic<bool> stop{false};
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    std::lock_guard<std::recursive_mutex> lock(appLock);
    call = std::make_unique<TestCall>(*acc, prm.callId);
    // Set before the 180 is sent, so state changes caused by answering already go through appLock.
    call->stateHook = [&](OnCallStateParam&) {
      std::lock_guard<std::recursive_mutex> l(appLock);
      (void)call->getInfo();
    };
    CallOpParam ring;
    ring.statusCode = 180;
    call->answer(ring);
  };
  Sipp sipp(scenario("uac_incoming.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->incomingIds.empty(); }));
  std::thread hammer([&] {
    while (!stop) {
      std::lock_guard<std::recursive_mutex> lock(appLock);
      if (call) {
        // getInfo() may throw once the call has ended, and an exception leaving a std::thread
        // function would terminate the process.
        try {
          (void)call->getInfo();
          (void)call->isActive();
        } catch (...) {
        }
      }
    }
  });
  {
    // Enters the stack with appLock held while the state callback wants the same lock: the
    // crossing this test is about.
    std::lock_guard<std::recursive_mutex> lock(appLock);
    CallOpParam ok;
    ok.statusCode = 200;
    call->answer(ok);
  }
  // The result is kept, not asserted: a failing ASSERT would return here with hammer still
  // joinable, and destroying a joinable std::thread terminates the process.
  bool ended = call->waitState(PJSIP_INV_STATE_DISCONNECTED, 10000);
  stop = true;
  hammer.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(call->overlapped.load());  // one call's callbacks never run at once
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
}

}  // namespace

namespace {

TEST_F(RobustTest, UnsupportedExtensionsAndIncomingReferAreRefused) {
  startStack();
  auto acc = makeAccount();
  std::unique_ptr<TestCall> call;
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    call = std::make_unique<TestCall>(*acc, prm.callId);
    CallOpParam ok;
    ok.statusCode = 200;
    call->answer(ok);
  };
  Sipp rel(scenario("uac_100rel.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(rel.wait(), 0) << rel.logs();
  {
    // Checked before the second peer calls, because that call does reach the hook. The inner scope
    // releases the mutex before then.
    std::lock_guard<std::mutex> lock(acc->w.mu);
    EXPECT_TRUE(acc->incomingIds.empty());
  }
  Sipp refer(scenario("uac_refer_in.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(refer.wait(), 0) << refer.logs();
  ASSERT_TRUE(call != nullptr);
  EXPECT_TRUE(call->waitState(PJSIP_INV_STATE_DISCONNECTED));
}

TEST_F(RobustTest, ProxyRouteAndCodecPriorityShapeTheInvite) {
  startStack();
  ep_->codecSetPriority("PCMA/8000/1", 0);
  bool pcmaOff = false;
  for (const auto& c : ep_->codecEnum2())
    if (c.codecId == "PCMA/8000/1") pcmaOff = c.priority == 0;
  EXPECT_TRUE(pcmaOff);
  Sipp proxy(scenario("uas_busy.xml"), {"-t", "u1"});
  const int sp = proxy.port();
  auto acc = std::make_unique<TestAccount>();
  AccountConfig cfg;
  // Names under .invalid never resolve, so the INVITE can reach the peer only through the proxy
  // entry.
  cfg.idUri = "sip:1001@example.invalid";
  cfg.sipConfig.proxies.push_back("sip:1001@127.0.0.1:" + std::to_string(sp));
  acc->create(cfg);
  TestCall call(*acc);
  call.makeCall("sip:2000@example.invalid", CallOpParam(true));
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
  EXPECT_EQ(proxy.wait(), 0) << proxy.logs();
  std::string msgs = proxy.messages();
  EXPECT_NE(msgs.find("INVITE sip:2000@example.invalid SIP/2.0"), std::string::npos);
  EXPECT_NE(msgs.find("Route: <sip:1001@127.0.0.1:" + std::to_string(sp) + ";lr>"), std::string::npos) << msgs;
  // Shows that the log holds an SDP offer, without which the missing PCMA below would prove
  // nothing.
  EXPECT_NE(msgs.find("PCMU/8000"), std::string::npos);
  EXPECT_EQ(msgs.find("PCMA/8000"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(RobustTest, DropCallsOnFailEndsTheAccountsCalls) {
  startStack();
  Sipp registrar(scenario("reg_403.xml"), {"-t", "u1"}, 2);
  const int reg = registrar.port();
  Sipp phone(scenario("uas_plain.xml"), {"-t", "u1"});
  const int far = phone.port();
  auto acc = std::make_unique<TestAccount>();
  AccountConfig cfg;
  cfg.idUri = "sip:1001@127.0.0.1";
  cfg.regConfig.registrarUri = "sip:127.0.0.1:" + std::to_string(reg);
  cfg.regConfig.firstRetryIntervalSec = 1;
  cfg.regConfig.retryIntervalSec = 30;
  cfg.regConfig.dropCallsOnFail = true;
  acc->create(cfg);
  // This first refusal comes before the call exists. The retry, about 1 s later, is the one that
  // must find the call up.
  ASSERT_TRUE(acc->w.waitFor([&] { return acc->regs.size() == 1; }));
  TestCall call(*acc);
  call.makeCall("sip:2000@127.0.0.1:" + std::to_string(far), CallOpParam(true));
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_CONFIRMED));
  // The retry fails again: the call is hung up by the stack (BYE).
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED, 4000));
  EXPECT_EQ(phone.wait(), 0) << phone.logs();
  EXPECT_EQ(registrar.wait(), 0);
}

TEST_F(RobustTest, SrtpAndIceAreRefusedConsistently) {
  startStack();
  struct Case {
    const char* name;
    std::function<void(AccountConfig&)> set;
  };
  std::vector<Case> cases = {
      {"ICE", [](AccountConfig& c) { c.natConfig.iceEnabled = true; }},
      {"SRTP optional", [](AccountConfig& c) { c.mediaConfig.srtpUse = PJMEDIA_SRTP_OPTIONAL; }},
      {"SRTP mandatory", [](AccountConfig& c) { c.mediaConfig.srtpUse = PJMEDIA_SRTP_MANDATORY; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestAccount acc;
    AccountConfig cfg;
    cfg.idUri = "sip:1001@127.0.0.1";
    c.set(cfg);
    try {
      acc.create(cfg);
      FAIL() << "must be refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.status, kENotSup);
    }
    // A refused create() must not leave a half-made account behind.
    EXPECT_FALSE(acc.isValid());
  }
  // The defaults the engine sets (SRTP off, secure signalling 0) are accepted.
  TestAccount ok;
  AccountConfig cfg;
  cfg.idUri = "sip:1001@127.0.0.1";
  cfg.mediaConfig.srtpSecureSignaling = 0;
  ok.create(cfg);
  EXPECT_TRUE(ok.isValid());
}

}  // namespace
