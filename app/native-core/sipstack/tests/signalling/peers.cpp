/*
 * Runs both ends of a signalling test: a baresip child process as the far end, and an in-process
 * stack whose account and call callbacks are recorded. The stack's callbacks append to plain
 * vectors under the owner's Waiter mutex and then notify, while the test thread blocks in waitFor
 * or waitState until the record it wants is there. Hooks and getInfo run before that mutex is
 * taken, so neither is called with it held. A test calls startStack before makeAccount, and
 * TearDown ends the stack.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace sigtest {

std::string scenario(const std::string& name) { return std::string(SIPSTACK_SCENARIO_DIR) + "/" + name; }

namespace {
std::string fillTemplate(std::string text, const std::vector<std::pair<std::string, std::string>>& vars) {
  // The search resumes after the inserted value, so a value that contains its own key cannot loop
  // forever.
  for (const auto& [k, v] : vars)
    for (size_t p = text.find(k); p != std::string::npos; p = text.find(k, p + v.size())) text.replace(p, k.size(), v);
  return text;
}
}  // namespace

Baresip::Baresip(int quitAfterSec) {
  dir_ = makeTempDir();
  sipPort_ = freePort();
  int ctrl = freePort();
  int rtp = freePort();
  std::vector<std::pair<std::string, std::string>> vars = {{"@SIPPORT@", std::to_string(sipPort_)},
                                                           {"@CTRLPORT@", std::to_string(ctrl)},
                                                           {"@RTPLOW@", std::to_string(rtp)},
                                                           {"@RTPHIGH@", std::to_string(rtp + 20)},
                                                           {"@RECDIR@", dir_}};
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the child starts.
  std::ofstream(dir_ + "/config") << fillTemplate(readFile(std::string(SIPSTACK_BARESIP_DIR) + "/config.in"), vars);
  std::ofstream(dir_ + "/accounts") << fillTemplate(readFile(std::string(SIPSTACK_BARESIP_DIR) + "/accounts.in"), vars);
  std::string out = dir_ + "/out.log";
  // Made before the fork: the child of a process with threads may not
  // allocate before exec (another thread may hold the allocator's lock).
  const std::string t = std::to_string(quitAfterSec);
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDONLY);
    int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    execl("/usr/bin/baresip", "baresip", "-f", dir_.c_str(), "-n", "127.0.0.1", "-t", t.c_str(), nullptr);
    // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // Wait until it listens.
  for (int i = 0; i < 100; ++i) {
    // Looks up to 100 times, 50 ms apart, so about 5 s; after that the constructor returns even
    // without the ready line.
    if (output().find("baresip is ready") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Baresip::~Baresip() {
  // The child is ended before its directory is removed, since its config and log live there.
  sipstack::testing::endChild(pid_, 1000);
  if (!getenv("SIPSTACK_KEEP_LOGS")) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
}

std::string Baresip::output() const { return readFile(dir_ + "/out.log"); }

void TestAccount::onRegState(sipstack::OnRegStateParam& prm) {
  bool active = false;
  // A getInfo that throws leaves active false, and the event is still recorded with its code.
  try {
    active = getInfo().regIsActive;
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(w.mu);
  regs.push_back({prm.code, active, prm.rdata.wholeMsg});
  w.notify();
}

void TestAccount::onIncomingCall(sipstack::OnIncomingCallParam& prm) {
  // Run before the call is recorded, so a test woken by incomingIds knows the hook has returned.
  if (incomingHook) incomingHook(prm);
  std::lock_guard<std::mutex> lock(w.mu);
  incomingIds.push_back(prm.callId);
  incomingRaw.push_back(prm.rdata.wholeMsg);
  w.notify();
}

TestCall::~TestCall() = default;

namespace {
// Scope guard that counts the callbacks running on one call. A second entry before the first
// leaves raises inside to 2 and sets overlapped, which stays set after both have left.
struct Inside {
  TestCall* c;
  explicit Inside(TestCall* call) : c(call) {
    if (++c->inside > 1) c->overlapped = true;
  }
  ~Inside() { --c->inside; }
};
}  // namespace

void TestCall::onCallState(sipstack::OnCallStateParam& prm) {
  Inside guard(this);
  if (stateHook) stateHook(prm);
  sipstack::CallInfo ci = getInfo();
  std::string raw = prm.e.body.tsxState.src.rdata.wholeMsg;
  // An event without a received message falls back to the sent one.
  if (raw.empty()) raw = prm.e.body.tsxState.src.tdata.wholeMsg;
  std::lock_guard<std::mutex> lock(w.mu);
  events.push_back({ci.state, ci.lastStatusCode, raw, std::this_thread::get_id() == apiThread});
  w.notify();
}

void TestCall::onCallTsxState(sipstack::OnCallTsxStateParam& prm) {
  Inside guard(this);
  std::lock_guard<std::mutex> lock(w.mu);
  tsx.emplace_back(prm.e.body.tsxState.tsx.method, prm.e.body.tsxState.tsx.statusCode);
  w.notify();
}

void TestCall::onCallMediaState(sipstack::OnCallMediaStateParam&) {
  Inside guard(this);
  sipstack::CallInfo ci = getInfo();
  // 0 stands for a call without media; otherwise only the first stream's status is kept.
  int st = ci.media.empty() ? 0 : ci.media[0].status;
  std::lock_guard<std::mutex> lock(w.mu);
  mediaStatus.push_back(st);
  w.notify();
}

void TestCall::onCallReplaced(sipstack::OnCallReplacedParam& prm) {
  Inside guard(this);
  if (replacedHook) replacedHook(prm.newCallId);
  std::lock_guard<std::mutex> lock(w.mu);
  replacedBy.push_back(prm.newCallId);
  w.notify();
}

// Searches the whole history, so a state already passed succeeds at once, and a repeated state is
// satisfied by its first occurrence.
bool TestCall::waitState(int state, int ms) {
  return w.waitFor(
      [&] {
        for (auto& e : events)
          if (e.state == state) return true;
        return false;
      },
      ms);
}

std::vector<int> TestCall::states() {
  std::lock_guard<std::mutex> lock(w.mu);
  std::vector<int> out;
  for (auto& e : events) out.push_back(e.state);
  return out;
}

int TestCall::lastMediaStatus() {
  std::lock_guard<std::mutex> lock(w.mu);
  // -1 means no media callback has come yet, unlike the 0 recorded for a call without media.
  return mediaStatus.empty() ? -1 : mediaStatus.back();
}

void StackFixture::startStack(sipstack::pjsip_transport_type_e tp, unsigned threads, sipstack::LogWriter* writer,
                              int port) {
  tcp_ = tp == sipstack::PJSIP_TRANSPORT_TCP;
  ep_ = std::make_unique<sipstack::Endpoint>();
  ep_->libCreate();
  sipstack::EpConfig cfg;
  cfg.uaConfig.threadCnt = threads;
  cfg.logConfig.level = 5;
  cfg.logConfig.consoleLevel = getenv("SIPSTACK_TEST_LOG") ? 6 : 0;
  cfg.logConfig.writer = writer;
  ep_->libInit(cfg);
  sipstack::TransportConfig tc;
  tc.boundAddress = "127.0.0.1";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = port ? port : freePort();
    tc.port = static_cast<unsigned>(port_);
    try {
      ep_->transportCreate(tp, tc);
      break;
    } catch (const sipstack::Error&) {
      // A free port can be taken before the bind, so another is tried, five in all. A port the
      // caller asked for is never swapped: its first failure is rethrown.
      if (attempt == 4 || port) throw;
    }
  }
  ep_->libStart();
}

void StackFixture::TearDown() {
  // Null when the test started no stack or has already released it.
  if (ep_) {
    ep_->libDestroy();
    ep_.reset();
  }
}

std::unique_ptr<TestAccount> StackFixture::makeAccount(const std::string& registrar, bool tcp) {
  auto acc = std::make_unique<TestAccount>();
  sipstack::AccountConfig cfg;
  cfg.idUri = "\"Agent One\" <sip:1001@127.0.0.1>";
  // Without a registrar the account is created with no registration settings.
  if (!registrar.empty()) {
    cfg.regConfig.registrarUri = registrar;
    cfg.regConfig.timeoutSec = 60;
    cfg.regConfig.retryIntervalSec = 0;
  }
  (void)tcp;
  cfg.sipConfig.authCreds.emplace_back("digest", "*", "1001", 0, "s3cret");
  acc->create(cfg);
  return acc;
}

}  // namespace sigtest
