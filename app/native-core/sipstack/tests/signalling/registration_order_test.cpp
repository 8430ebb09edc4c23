// An account replaced by another of the same contact user (the old one
// removed, the new one added at once, as the engine does), against a
// registrar that keeps bindings by RFC 3261 10.3 and answers late, loses a
// transmission or challenges: whatever the order in which the requests
// arrive, once everything is answered the registrar keeps the new account's
// binding and the new account says it is registered; the old account's own
// binding, of another address-of-record or user, is gone. Once the new
// account's REGISTER went out, nothing more of an older request is sent, also
// when the registrar never answers the old account's un-REGISTER (and applies
// whatever arrives, whatever its CSeq). And the stack's end in the middle of it
// takes every binding back.
#include "peers.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "binding_registrar.h"

using namespace sipstack;
using namespace sigtest;
using sipstack::testing::BindingRegistrar;

namespace {

using Treatment = BindingRegistrar::Treatment;
constexpr auto firstUnregister = &BindingRegistrar::firstUnregister;

// The stack lets a REGISTER wait 4 s at most for the request before it on
// its line; an answer later than this comes after the next one went out.
constexpr int kBeyondTheWaitMs = 5000;
// How long a request that nobody answers is watched after a newer one of its
// line went out: libre resends it 3.5, 7.5, 11.5, 15.5 and 19.5 s after that.
constexpr int kSilenceMs = 20000;

class RegOrderTest : public StackFixture {
 protected:
  std::unique_ptr<TestAccount> account(const BindingRegistrar& registrar, const std::string& aor) {
    auto acc = std::make_unique<TestAccount>();
    AccountConfig cfg;
    cfg.idUri = aor;
    cfg.regConfig.registrarUri = "sip:" + registrar.hostPort();
    cfg.regConfig.timeoutSec = 60;
    cfg.regConfig.retryIntervalSec = 0;
    cfg.sipConfig.authCreds.emplace_back("digest", "*", "1001", 0, "s3cret");
    acc->create(cfg);
    return acc;
  }
  static bool active(TestAccount& acc) {
    std::lock_guard<std::mutex> lock(acc.w.mu);
    return !acc.regs.empty() && acc.regs.back().active;
  }
  // The number of un-REGISTERs answered with `status`.
  static int unregisters(BindingRegistrar& registrar, int status) {
    int n = 0;
    for (const auto& o : registrar.outcomes()) n += o.request.unregister && o.status == status;
    return n;
  }
  std::string contactOf(const std::string& user) const { return "sip:" + user + "@127.0.0.1:" + std::to_string(port_); }
};

struct OrderCase {
  const char* name;
  bool challenge;
  BindingRegistrar::Policy (*policy)();
  bool replaceBeforeAnswer;  // the old account goes while its first REGISTER waits for its answer
  // The old account's un-REGISTER is challenged after the new account's
  // REGISTER went out: it gives up (the new REGISTER speaks for the binding).
  bool oldGivesUp;
  const char* oldAor;
  const char* newAor;
};

const OrderCase kOrderCases[] = {
    {"FirstRegisterAnsweredAfter200msAndTheAccountReplacedMeanwhile", false,
     [] {
       return BindingRegistrar::Policy(
           [](const BindingRegistrar::Register& r) { return Treatment{false, r.index == 0 ? 200 : 0}; });
     },
     true, false, "sip:1001@example.test", "sip:1001@example.test"},
    {"UnregistersFirstTransmissionLostAndResent", false, [] { return firstUnregister({true, 0}); }, false, false,
     "sip:1001@example.test", "sip:1001@example.test"},
    {"EveryRegisterChallengedAndTheUnregistersChallengeAnsweredAfter300ms", true,
     [] { return firstUnregister({false, 300}); }, false, false, "sip:1001@example.test", "sip:1001@example.test"},
    // The new REGISTER goes out before the un-REGISTER's answer: the
    // registrar refuses the un-REGISTER as older (same Call-ID, lower CSeq).
    {"UnregisterAnsweredOnlyAfterTheNewRegisterWentOut", false, [] { return firstUnregister({false, kBeyondTheWaitMs}); },
     false, false, "sip:1001@example.test", "sip:1001@example.test"},
    {"EveryRegisterChallengedAndTheUnregistersChallengeComesAfterTheNewRegisterWentOut", true,
     [] { return firstUnregister({false, kBeyondTheWaitMs}); }, false, true, "sip:1001@example.test",
     "sip:1001@example.test"},
    {"AnotherAddressOfRecordOfTheSameUserAndTheUnregistersFirstTransmissionLost", true,
     [] { return firstUnregister({true, 0}); }, false, false, "sip:1001@old.example.test", "sip:1001@example.test"},
    {"AnotherUserAndTheUnregisterAnsweredAfter300ms", false, [] { return firstUnregister({false, 300}); }, false,
     false, "sip:1002@example.test", "sip:1001@example.test"},
};

class RegOrderCaseTest : public RegOrderTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(RegOrderCaseTest, TheNewBindingOutlivesTheReplacedAccountsRequests) {
  const OrderCase& c = GetParam();
  startStack();
  BindingRegistrar registrar(c.challenge, c.policy());
  auto old = account(registrar, c.oldAor);
  if (!c.replaceBeforeAnswer) {
    ASSERT_TRUE(old->w.waitFor([&] { return !old->regs.empty(); }, 8000));
  }
  ASSERT_EQ(active(*old), !c.replaceBeforeAnswer) << registrar.outcomesText();
  old->shutdown();
  auto fresh = account(registrar, c.newAor);

  // Settled: the new account is registered, and the old one has nothing more
  // to send: its un-REGISTER has its final answer, or, when it gives up, the
  // challenge it will not answer has reached it (and whatever it sent on it
  // has reached the registrar: ping).
  if (c.oldGivesUp) {
    ASSERT_TRUE(registrar.waitFor([&] { return active(*fresh) && unregisters(registrar, 401) > 0; }, 15000))
        << registrar.outcomesText();
    ASSERT_TRUE(registrar.ping(port_));
    EXPECT_FALSE(registrar.busy());
  } else {
    ASSERT_TRUE(registrar.waitFor([&] { return active(*fresh) && registrar.unregisterSettled(); }, 15000))
        << registrar.outcomesText();
  }
  const auto kept = registrar.bindings(c.newAor);
  ASSERT_EQ(kept.size(), 1u) << registrar.outcomesText();
  EXPECT_EQ(kept[0].contact, contactOf("1001"));
  if (std::string(c.oldAor) != c.newAor) {
    EXPECT_TRUE(registrar.bindings(c.oldAor).empty()) << registrar.outcomesText();
  }
  EXPECT_TRUE(fresh->getInfo().regIsActive);
  EXPECT_EQ(registrar.overtakenTransmissions(), "") << registrar.outcomesText();

  // And the new account's own un-REGISTER still takes its binding back.
  fresh->shutdown();
  TearDown();
  EXPECT_TRUE(registrar.bindings(c.newAor).empty()) << registrar.outcomesText();
}

INSTANTIATE_TEST_SUITE_P(Orders, RegOrderCaseTest, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// The old account's un-REGISTER is never answered, so the new account's
// REGISTER goes out after the wait, and from then on nothing more of the
// un-REGISTER is sent: a registrar that applies whatever arrives would
// otherwise remove the new binding with one of its resends.
struct SilenceCase {
  const char* name;
  BindingRegistrar::Policy (*policy)();
  BindingRegistrar::Ordering ordering;
};

const SilenceCase kSilenceCases[] = {
    // The new REGISTER's first transmission is lost too: its resend goes out
    // while the un-REGISTER's are held back.
    {"ARegistrarSilentToTheUnregisterThatLosesTheNewRegistersFirstTransmission",
     [] {
       auto silent = BindingRegistrar::silentToFirstUnregister(false);
       auto unregistered = std::make_shared<bool>(false);
       auto lost = std::make_shared<bool>(false);
       return BindingRegistrar::Policy([=](const BindingRegistrar::Register& r) {
         const Treatment t = silent(r);
         *unregistered = *unregistered || r.unregister;
         if (!*unregistered || r.unregister || *lost) return t;
         *lost = true;
         return Treatment{true, 0};
       });
     },
     BindingRegistrar::Ordering::ByCSeq},
    // Silent until the new REGISTER arrives, then it applies whatever comes.
    {"ARegistrarThatAppliesWhateverArrivesAndIsSilentToTheUnregisterUntilTheNewRegister",
     [] { return BindingRegistrar::silentToFirstUnregister(true); }, BindingRegistrar::Ordering::AsArrived},
};

class RegSilenceTest : public RegOrderTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(RegSilenceTest, NothingMoreOfTheUnansweredUnregisterIsSentOnceTheNewRegisterWentOut) {
  const SilenceCase& c = GetParam();
  startStack();
  BindingRegistrar registrar(false, c.policy(), c.ordering);
  const std::string aor = "sip:1001@example.test";
  auto old = account(registrar, aor);
  ASSERT_TRUE(registrar.waitFor([&] { return active(*old); }, 8000)) << registrar.outcomesText();
  old->shutdown();
  auto fresh = account(registrar, aor);
  ASSERT_TRUE(registrar.waitFor([&] { return active(*fresh); }, 15000)) << registrar.outcomesText();

  // Watched from the new REGISTER's answer on.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSilenceMs));
  EXPECT_EQ(registrar.overtakenTransmissions(), "") << registrar.outcomesText();
  // Nothing of the un-REGISTER was applied.
  EXPECT_EQ(unregisters(registrar, 200) + unregisters(registrar, 500), 0) << registrar.outcomesText();
  const auto kept = registrar.bindings(aor);
  ASSERT_EQ(kept.size(), 1u) << registrar.outcomesText();
  EXPECT_EQ(kept[0].contact, contactOf("1001"));
  EXPECT_TRUE(active(*fresh));
  EXPECT_TRUE(fresh->getInfo().regIsActive);

  fresh->shutdown();
  TearDown();
  EXPECT_TRUE(registrar.bindings(aor).empty()) << registrar.outcomesText();
}

INSTANTIATE_TEST_SUITE_P(Silences, RegSilenceTest, ::testing::ValuesIn(kSilenceCases),
                         [](const ::testing::TestParamInfo<SilenceCase>& info) { return info.param.name; });

// The stack ends while requests of one contact user wait for each other:
// every binding is taken back before it is gone.
TEST_F(RegOrderTest, TheStacksEndTakesBackEveryBindingOfOneUser) {
  struct Case {
    const char* name;
    bool secondRegistered;  // else it replaces the first at the end
  };
  for (const Case& c : {Case{"two accounts of one user at two addresses-of-record, both registered", true},
                        Case{"an account replaced just before the end", false}}) {
    SCOPED_TRACE(c.name);
    startStack();
    BindingRegistrar registrar(true, firstUnregister({true, 0}));
    auto first = account(registrar, "sip:1001@one.example.test");
    ASSERT_TRUE(registrar.waitFor([&] { return active(*first); }, 8000)) << registrar.outcomesText();
    if (!c.secondRegistered) first->shutdown();
    auto second = account(registrar, "sip:1001@two.example.test");
    if (c.secondRegistered) {
      ASSERT_TRUE(registrar.waitFor([&] { return active(*second); }, 8000)) << registrar.outcomesText();
    }
    ep_->libDestroy();
    ep_.reset();
    EXPECT_TRUE(registrar.waitFor([&] { return !registrar.busy(); }, 5000));
    EXPECT_TRUE(registrar.bindings("sip:1001@one.example.test").empty()) << registrar.outcomesText();
    EXPECT_TRUE(registrar.bindings("sip:1001@two.example.test").empty()) << registrar.outcomesText();
  }
}

}  // namespace
