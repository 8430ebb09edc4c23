// Replacing the account, on the real stack (null sound device) with sipp as
// the caller:
// - while an INVITE for the old one waits for the call channels, with a
//   registrar that never answers: the replacement does not keep the channels
//   while the old account goes, the waiting INVITE is refused with 500 (it
//   never lands on the account that is gone), and the next INVITE reaches the
//   new account;
// - against a registrar that keeps bindings by RFC 3261 10.3 (one of the
//   test's, and Kamailio) and answers late, challenges or loses a
//   transmission: once the registration settles the engine says it is
//   registered, the registrar keeps its binding, and an INVITE to the
//   address-of-record, routed by the registrar, reaches "incoming-call";
// - also when the old account's un-REGISTER is never answered, at a registrar
//   that applies whatever arrives, whatever its CSeq: once the new REGISTER
//   went out (after its 4 s wait) nothing more of the un-REGISTER is sent
//   (20 s watched), so no resend of it removes the new binding.
// This suite also runs under the sanitizers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "binding_registrar.h"
#include "engine_peer_fixture.h"
#include "kamailio_process.h"

namespace {

using engine::SipManager;
using enginetest::member;
using enginetest::waitUntil;
using sipstack::testing::BindingRegistrar;

// Whether one of the threads `tids` of this process sits in a futex wait on
// the word at `lock` (a mutex's first word) and stays there for five looks
// 20 ms apart: then it waits for that lock, which someone holds. Bounded
// (20 s).
bool waitsOn(const std::vector<pid_t>& tids, const void* lock) {
  auto inFutex = [&](pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address;
    in >> number >> address;
    return number == SYS_futex && std::strtoull(address.c_str(), nullptr, 16) == reinterpret_cast<uintptr_t>(lock);
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<int> steady(tids.size(), 0);
  for (;;) {
    for (size_t i = 0; i < tids.size(); ++i) {
      steady[i] = inFutex(tids[i]) ? steady[i] + 1 : 0;
      if (steady[i] == 5) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The threads of this process named `name`.
std::vector<pid_t> threadsNamed(const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) out.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return out;
}

// sipp's arguments for a caller (tests/js/peers/call_caller.xml) of the
// agent's extension through `target` (host:port).
std::vector<std::string> callerOf(const std::string& target, const std::string& number) {
  return {target, "-key", "caller", number, "-key", "fromname", "", "-key", "hdr1", "X-A: 1", "-key", "hdr2", "X-B: 2"};
}

// A UDP socket on 127.0.0.1 that takes every REGISTER and answers none.
class SilentRegistrar {
 public:
  SilentRegistrar() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      socklen_t len = sizeof(a);
      if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
  }
  ~SilentRegistrar() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class AccountReplacementTest : public enginetest::EngineFixture {
 protected:
  common::SipConfig account(const std::string& displayName) const {
    common::SipConfig a;
    a.transport = "udp";
    a.server = "127.0.0.1:" + std::to_string(registrar_.port());
    a.username = "1001";
    a.password = "s3cret";
    a.displayName = displayName;
    return a;
  }
  std::vector<std::string> caller(const std::string& number) const {
    return callerOf(SipManager::getInstance().endpoint.transportGetInfo(0).localName, number);
  }
  SilentRegistrar registrar_;
};

TEST_F(AccountReplacementTest, AnInviteWaitingWhileItsAccountIsReplacedIsRefusedAndTheNextOneIsTaken) {
  SipManager& m = SipManager::getInstance();
  ASSERT_NE(registrar_.port(), 0);
  ASSERT_TRUE(m.registerAccount(account("First")));
  const std::string peers = std::string(CALL_PEERS_DIR) + "/call_caller.xml";

  // A call operation holds the channels. The replacement starts and waits
  // for them first; then an INVITE for the first account arrives and waits
  // behind it.
  m.channelMutex.lock();
  bool replaced = false;
  std::atomic<pid_t> replacerTid{0};
  std::thread replacer([&] {
    replacerTid = static_cast<pid_t>(syscall(SYS_gettid));
    replaced = m.registerAccount(account("Second"));
  });
  while (replacerTid.load() == 0) std::this_thread::yield();
  const bool replacerWaits = waitsOn({replacerTid.load()}, &m.channelMutex);
  sipstack::testing::SippPeer first(peers, caller("5550911"), 1, 30);
  const bool trying = first.waitForMessage("SIP/2.0 100", 8000);
  // One of the stack's callback workers delivers the INVITE to the engine.
  const bool deliveryWaits = waitsOn(threadsNamed("sip-callback"), &m.channelMutex);
  m.channelMutex.unlock();
  replacer.join();
  ASSERT_TRUE(replacerWaits);
  ASSERT_TRUE(trying) << first.messages();
  ASSERT_TRUE(deliveryWaits);
  EXPECT_TRUE(replaced);

  // The INVITE of the account that went is refused, not admitted.
  EXPECT_TRUE(first.waitForMessage("SIP/2.0 500", 8000)) << first.messages() << engineLogs();
  EXPECT_EQ(first.wait(), 0) << first.logs();
  EXPECT_TRUE(sink_->typesWith("5550911").empty());

  // The new account takes the next call.
  sipstack::testing::SippPeer second(peers, caller("5550912"), 1, 30);
  const std::string incoming = member(sink_->waitFor("incoming-call", "5550912"), "CallId");
  ASSERT_FALSE(incoming.empty()) << second.messages() << engineLogs();
  EXPECT_TRUE(m.rejectCall(incoming));
  EXPECT_EQ(second.wait(), 0) << second.logs();
}

// How the registration is replaced, and what the registrar does meanwhile.
struct ReplacementCase {
  const char* name;
  bool challenge;
  BindingRegistrar::Policy (*policy)();
  bool replaceBeforeAnswer;   // the second registerAccount comes before the first REGISTER's answer
  bool unregisterFirst;       // unregisterAccount, then registerAccount
  const char* secondDisplayName;
  BindingRegistrar::Ordering ordering;
  bool unregisterUnanswered;  // the registrar never answers the first account's un-REGISTER
};

using Treatment = BindingRegistrar::Treatment;
constexpr auto firstUnregister = &BindingRegistrar::firstUnregister;

const ReplacementCase kReplacementCases[] = {
    {"RegisterAccountTwiceWhileTheFirstRegisterWaits200msForItsAnswer", false,
     [] {
       return BindingRegistrar::Policy(
           [](const BindingRegistrar::Register& r) { return Treatment{false, r.index == 0 ? 200 : 0}; });
     },
     true, false, "First", BindingRegistrar::Ordering::ByCSeq, false},
    {"ReplacedWhileTheUnregistersFirstTransmissionIsLost", true, [] { return firstUnregister({true, 0}); }, false,
     false, "Second", BindingRegistrar::Ordering::ByCSeq, false},
    {"UnregisteredAndRegisteredAgainWhileTheUnregistersChallengeTakes300ms", true,
     [] { return firstUnregister({false, 300}); }, false, true, "First", BindingRegistrar::Ordering::ByCSeq, false},
    // Silent to the un-REGISTER until the new REGISTER arrives, then it
    // applies whatever comes of it.
    {"ReplacedWhileTheUnregisterGoesUnansweredAtARegistrarThatAppliesWhateverArrives", false,
     [] { return BindingRegistrar::silentToFirstUnregister(true); }, false, false, "Second",
     BindingRegistrar::Ordering::AsArrived, true},
};

// How long a request that nobody answers is watched after a newer one of its
// line went out: libre resends it 3.5, 7.5, 11.5, 15.5 and 19.5 s after that.
constexpr int kSilenceMs = 20000;

class RegistrationOrderTest : public enginetest::EngineFixture,
                              public ::testing::WithParamInterface<ReplacementCase> {
 protected:
  common::SipConfig account(const BindingRegistrar& registrar, const std::string& displayName) const {
    common::SipConfig a;
    a.transport = "udp";
    a.server = registrar.hostPort();
    a.username = "1001";
    a.password = "s3cret";
    a.displayName = displayName;
    a.registrationTimeout = 120;
    return a;
  }
  // Outlives the engine's shutdown, which unregisters with it.
  std::unique_ptr<BindingRegistrar> registrar_;
};

TEST_P(RegistrationOrderTest, TheRegistrarKeepsTheBindingTheEngineReportsAndRoutesTheNextCallToIt) {
  const ReplacementCase& c = GetParam();
  SipManager& m = SipManager::getInstance();
  registrar_ = std::make_unique<BindingRegistrar>(c.challenge, c.policy(), c.ordering);
  BindingRegistrar& registrar = *registrar_;
  const std::string aor = "sip:1001@" + registrar.hostPort();
  ASSERT_TRUE(m.registerAccount(account(registrar, "First")));
  if (!c.replaceBeforeAnswer) {
    ASSERT_NE(sink_->waitFor("registration-state", "\"isRegistered\":true"), "") << registrar.outcomesText();
  }
  if (c.unregisterFirst) m.unregister();
  ASSERT_TRUE(m.registerAccount(account(registrar, c.secondDisplayName)));

  // The second account's registration is reported (the first one's too,
  // unless it went before its answer), and the registrar has nothing left to
  // do; or, when it never answers the un-REGISTER, whatever comes of it
  // within kSilenceMs has been applied.
  const int reports = c.replaceBeforeAnswer ? 1 : 2;
  ASSERT_TRUE(registrar.waitFor(
      [&] {
        return sink_->count("registration-state", "\"isRegistered\":true") >= reports &&
               (c.unregisterUnanswered || registrar.unregisterSettled());
      },
      15000))
      << registrar.outcomesText() << engineLogs();
  if (c.unregisterUnanswered) std::this_thread::sleep_for(std::chrono::milliseconds(kSilenceMs));
  EXPECT_EQ(registrar.overtakenTransmissions(), "") << registrar.outcomesText();
  EXPECT_TRUE(m.isRegistered());
  EXPECT_EQ(registrar.bindings(aor).size(), 1u) << registrar.outcomesText();

  // The exchange's next call for the agent finds it.
  const std::string peers = std::string(CALL_PEERS_DIR) + "/call_caller.xml";
  sipstack::testing::SippPeer caller(peers, callerOf(registrar.hostPort(), "5550913"), 1, 30);
  const std::string incoming = member(sink_->waitFor("incoming-call", "5550913"), "CallId");
  ASSERT_FALSE(incoming.empty()) << caller.messages() << registrar.outcomesText() << engineLogs();
  EXPECT_TRUE(m.rejectCall(incoming));
  EXPECT_EQ(caller.wait(), 0) << caller.logs();
  EXPECT_TRUE(m.isRegistered());
  EXPECT_EQ(registrar.notFound(), 0);
}

// Kamailio as the registrar holds the first REGISTER for a second (its other
// worker takes the next one meanwhile), and registerAccount is called again
// with the same settings while it does.
class KamailioReplacementTest : public enginetest::EngineFixture {
 protected:
  // Outlives the engine's shutdown, which unregisters with it.
  sipstack::testing::KamailioProcess kamailio_;
};

TEST_F(KamailioReplacementTest, RegisterAccountTwiceWhileKamailioHoldsTheFirstRegister) {
  SipManager& m = SipManager::getInstance();
  ASSERT_TRUE(kamailio_.start("    $shv(registers) = $shv(registers) + 1;\n"
                              "    if ($shv(registers) == 1) { xlog(\"L_NOTICE\", \"HELD $ci\\n\"); usleep(\"1000000\"); }"))
      << kamailio_.log();
  common::SipConfig settings;
  settings.transport = "udp";
  settings.server = kamailio_.hostPort();
  settings.username = "1001";
  settings.password = "s3cret";
  settings.registrationTimeout = 120;
  ASSERT_TRUE(m.registerAccount(settings));
  ASSERT_TRUE(waitUntil([&] { return kamailio_.log().find("HELD ") != std::string::npos; }, 5000)) << kamailio_.log();
  ASSERT_TRUE(m.registerAccount(settings));

  // Settled: the engine reports the registration and Kamailio has handled
  // the first account's un-REGISTER.
  auto unregistered = [&] {
    const std::string log = kamailio_.log();
    for (size_t p = log.find("REGISTER "); p != std::string::npos; p = log.find("REGISTER ", p + 1)) {
      const std::string line = log.substr(p, log.find('\n', p) - p);
      if (line.find("expires=0") != std::string::npos && line.find(" saved=") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil(
      [&] { return sink_->count("registration-state", "\"isRegistered\":true") >= 1 && unregistered(); }, 15000))
      << kamailio_.log();
  EXPECT_TRUE(m.isRegistered());

  const std::string peers = std::string(CALL_PEERS_DIR) + "/call_caller.xml";
  sipstack::testing::SippPeer caller(peers, callerOf(kamailio_.hostPort(), "5550914"), 1, 30);
  const std::string incoming = member(sink_->waitFor("incoming-call", "5550914"), "CallId");
  ASSERT_FALSE(incoming.empty()) << caller.messages() << kamailio_.log();
  EXPECT_TRUE(m.rejectCall(incoming));
  EXPECT_EQ(caller.wait(), 0) << caller.logs();
  EXPECT_TRUE(m.isRegistered());
}

INSTANTIATE_TEST_SUITE_P(Replacements, RegistrationOrderTest, ::testing::ValuesIn(kReplacementCases),
                         [](const ::testing::TestParamInfo<ReplacementCase>& info) { return info.param.name; });

}  // namespace
