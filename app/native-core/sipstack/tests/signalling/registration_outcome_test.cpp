// What a registrar's answer means for the registration: a 2xx that keeps no
// binding of ours, the status codes of refusals, and the identity (display
// name included) in From and To.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

class RegOutcomeTest : public StackFixture {
 protected:
  // An account without credentials; no retry unless asked for.
  std::unique_ptr<TestAccount> makeAccount(int registrarPort, unsigned firstRetrySec = 0, unsigned retrySec = 0,
                                           const std::string& idUri = "sip:1001@127.0.0.1") {
    auto acc = std::make_unique<TestAccount>();
    AccountConfig cfg;
    cfg.idUri = idUri;
    cfg.regConfig.registrarUri = "sip:127.0.0.1:" + std::to_string(registrarPort);
    cfg.regConfig.timeoutSec = 60;
    cfg.regConfig.firstRetryIntervalSec = firstRetrySec;
    cfg.regConfig.retryIntervalSec = retrySec;
    cfg.regConfig.randomRetryIntervalSec = 0;
    cfg.regConfig.unregWaitMsec = 200;  // the registrar may be gone by then
    acc->create(cfg);
    return acc;
  }
  ~RegOutcomeTest() override {
    for (const auto& d : dirs_) std::filesystem::remove_all(d);
  }
  // A scenario template with its placeholder filled in.
  std::string fromTemplate(const std::string& name, const std::string& placeholder, const std::string& value) {
    std::string text = readFile(scenario(name));
    text.replace(text.find(placeholder), placeholder.size(), value);
    dirs_.push_back(makeTempDir());
    const std::string path = dirs_.back() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // reg_binding.xml with the first 200's binding lines filled in.
  std::string bindingScenario(const std::string& lines) { return fromTemplate("reg_binding.xml", "@BINDING@", lines); }
  static RegEvent event(TestAccount& acc, size_t i) {
    std::lock_guard<std::mutex> lock(acc.w.mu);
    return acc.regs.at(i);
  }
  std::vector<std::string> dirs_;
};

// The 200 answers our REGISTER for 60 s; what it lists decides whether a
// binding of ours is left.
TEST_F(RegOutcomeTest, A2xxCountsOnlyWhenItKeepsABindingOfOurs) {
  startStack();
  struct Case {
    const char* name;
    std::string lines;
    bool active;
    int expires;
  };
  const Case cases[] = {
      {"Expires 0, no Contact", "Expires: 0", false, 0},
      {"our Contact with expires 0", "Contact: [$ours];expires=0", false, 0},
      {"our Contact without expires, Expires 0", "Contact: [$ours]\nExpires: 0", false, 0},
      {"only another user's binding", "Contact: <sip:2002@192.0.2.77:5099>;expires=3600", false, 0},
      {"ours gone, our user still bound elsewhere",
       "Contact: [$ours];expires=0\nContact: <sip:1001@192.0.2.77:5099>;expires=3600", false, 0},
      // Kept:
      {"no Contact, no Expires", "X-Case: plain", true, 60},
      {"our Contact's expiry wins over Expires", "Contact: [$ours];expires=45\nExpires: 0", true, 45},
      {"our Contact without expires, Expires 120", "Contact: [$ours]\nExpires: 120", true, 120},
      {"address rewritten by the registrar", "Contact: <sip:1001@192.0.2.77:5099>;expires=90", true, 90},
      {"ours among others", "Contact: <sip:2002@192.0.2.77:5099>;expires=3600, [$ours];expires=30", true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sipp sipp(bindingScenario(c.lines), {"-t", "u1"});
    const int sp = sipp.port();
    auto acc = makeAccount(sp);
    ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }, 5000));
    const RegEvent e = event(*acc, 0);
    EXPECT_EQ(e.code, 200);
    EXPECT_EQ(e.active, c.active) << e.raw;
    const AccountInfo info = acc->getInfo();
    EXPECT_EQ(info.regIsActive, c.active);
    EXPECT_EQ(info.regExpiresSec, c.expires);
    if (c.active) {
      acc->shutdown();  // its un-REGISTER ends the scenario
      EXPECT_EQ(sipp.wait(5000), 0) << sipp.logs();
    }
  }
}

// The registrar keeps nothing: reported as not registered, and a new
// REGISTER follows after the retry interval, not the refresh one.
TEST_F(RegOutcomeTest, ExpiresZeroIsRetriedLikeAFailure) {
  startStack();
  Sipp sipp(bindingScenario("Expires: 0"), {"-t", "u1"}, 2);
  const int sp = sipp.port();
  auto acc = makeAccount(sp, 1, 1);
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }, 5000));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(event(*acc, 0).active);
  EXPECT_FALSE(acc->getInfo().regIsActive);
  ASSERT_TRUE(acc->w.waitFor([&] { return acc->regs.size() >= 2; }, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  const RegEvent retried = event(*acc, 1);
  EXPECT_EQ(retried.code, 200);
  EXPECT_TRUE(retried.active);
  EXPECT_TRUE(acc->getInfo().regIsActive);
  // Two registrations (two Call-IDs), one REGISTER each: no refresh of the
  // binding that was not kept.
  const std::string msgs = sipp.messages();
  std::set<std::string> callIds;
  size_t registers = 0;
  const std::regex callId("REGISTER sip:[^\n]*\n(?:[^\n]+\n)*?Call-ID: ([^\r\n]+)");
  for (auto it = std::sregex_iterator(msgs.begin(), msgs.end(), callId); it != std::sregex_iterator(); ++it) {
    ++registers;
    callIds.insert((*it)[1].str());
  }
  EXPECT_EQ(registers, 2u) << msgs;
  EXPECT_EQ(callIds.size(), 2u) << msgs;
}

// Every final answer but a 2xx (and a challenge that can be answered) is a
// failure, reported with the registrar's own code.
TEST_F(RegOutcomeTest, RefusalsAreReportedWithTheRegistrarsCode) {
  startStack();
  const std::pair<int, const char*> cases[] = {
      {301, "Moved Permanently"}, {302, "Moved Temporarily"}, {305, "Use Proxy"}, {380, "Alternative Service"},
      {404, "Not Found"},         {420, "Bad Extension"},       {423, "Interval Too Brief"},  // no Min-Expires
      {480, "Temporarily Unavailable"}, {500, "Server Internal Error"}, {503, "Service Unavailable"},
      {603, "Decline"},
  };
  for (const auto& [code, reason] : cases) {
    SCOPED_TRACE(code);
    Sipp sipp(fromTemplate("reg_code.xml", "@STATUS@", std::to_string(code) + " " + reason), {"-t", "u1"});
    const int sp = sipp.port();
    auto acc = makeAccount(sp);
    ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }, 5000));
    const RegEvent e = event(*acc, 0);
    EXPECT_EQ(e.code, code);
    EXPECT_FALSE(e.active);
    const AccountInfo info = acc->getInfo();
    EXPECT_EQ(info.regStatus, code);
    EXPECT_EQ(info.regStatusText, reason);
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.logs();
  }
}

// The display name of the identity goes into From and To unchanged: a
// quoted one keeps its escapes, also with '<' inside; one without quotes is
// quoted on the wire.
TEST_F(RegOutcomeTest, FromAndToCarryTheIdentityWithItsDisplayName) {
  startStack();
  const std::pair<std::string, std::string> cases[] = {
      {R"("A \"B\" C" <sip:1001@127.0.0.1>)", R"("A \"B\" C" <sip:1001@127.0.0.1>)"},
      {R"("Back\\slash <x>" <sip:1001@127.0.0.1>)", R"("Back\\slash <x>" <sip:1001@127.0.0.1>)"},
      {"Agent One <sip:1001@127.0.0.1>", R"("Agent One" <sip:1001@127.0.0.1>)"},
      {"<sip:1001@127.0.0.1>", "<sip:1001@127.0.0.1>"},
  };
  for (const auto& [idUri, onTheWire] : cases) {
    SCOPED_TRACE(idUri);
    Sipp sipp(bindingScenario("Contact: [$ours];expires=60"), {"-t", "u1"});
    const int sp = sipp.port();
    auto acc = makeAccount(sp, 0, 0, idUri);
    ASSERT_TRUE(acc->w.waitFor([&] { return !acc->regs.empty(); }, 5000));
    EXPECT_TRUE(event(*acc, 0).active);
    acc->shutdown();
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.logs();
    const std::string msgs = sipp.messages();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(msgs, m, std::regex("REGISTER sip:[\\s\\S]*?\nTo: ([^\r\n]*)\r?\nFrom: ([^\r\n]*)")))
        << msgs;
    EXPECT_EQ(m[1].str(), onTheWire);
    EXPECT_EQ(std::regex_replace(m[2].str(), std::regex(";tag=.*"), ""), onTheWire);
  }
}

// Identities whose display name cannot go on the wire as it is are refused
// before anything is sent.
TEST_F(RegOutcomeTest, MalformedDisplayNamesAreRefused) {
  startStack();
  const char* refused[] = {
      R"("A "B" C" <sip:1001@127.0.0.1>)",     // quotes not escaped
      R"("unclosed <sip:1001@127.0.0.1>)",
      R"("ends in a backslash\" <sip:1001@127.0.0.1>)",
      R"(back\slash <sip:1001@127.0.0.1>)",     // escapes only inside quotes
      "\"bell\x07\" <sip:1001@127.0.0.1>",
      "\"line\r\nbreak\" <sip:1001@127.0.0.1>",
  };
  for (const char* idUri : refused) {
    SCOPED_TRACE(idUri);
    AccountConfig cfg;
    cfg.idUri = idUri;
    EXPECT_THROW(Account::checkConfig(cfg), Error);
    TestAccount acc;
    EXPECT_THROW(acc.create(cfg), Error);
    EXPECT_FALSE(acc.isValid());
  }
  AccountConfig ok;
  ok.idUri = "\"tab\there \\\"x\\\"\" <sip:1001@127.0.0.1>";
  EXPECT_NO_THROW(Account::checkConfig(ok));
}

}  // namespace
