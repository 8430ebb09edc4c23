// What a hostile presence document costs the SIP stack: a raw notifier
// sends NOTIFYs carrying entity bombs, an external entity and large notes
// to a subscribed buddy, over UDP and over TCP, and a raw peer sends an
// OPTIONS right behind each one. Printed per document kind: the OPTIONS
// answer time (median and worst of the rounds), the NOTIFY's answer time
// (from the end of its sending), and how far peak memory (VmHWM) rose above
// the resident size before.
//
//   hostile_input_bench [rounds]      (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "raw_notifier.h"
#include "sipstack/sipstack.h"

namespace {

using sipstack::testing::OptionsProbe;
using sipstack::testing::RawNotifier;
using sipstack::testing::RawSipPeer;
using Clock = std::chrono::steady_clock;

// Matches by prefix, so the field has to carry its colon, as in "VmRSS:". atol skips the padding
// and stops at the unit: "VmRSS:   5120 kB" gives 5120. A field that isn't found gives -1.
long statusKb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, std::strlen(field), field) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}
// VmHWM otherwise keeps the highest value of the whole process, so one document's peak would hide
// the next one's. Writing 5 sets it back to the current resident size; the temporary stream
// closes, and so writes, within this statement.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The head lands between the XML declaration and the root element, where a DOCTYPE has to stand.
// The note goes in unescaped, so entity references in it stay live markup.
std::string pidfNote(const std::string& note, const std::string& head = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + head +
         "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:2001@127.0.0.1\">"
         "<tuple id=\"t1\"><status><basic>open</basic></status><note>" +
         note + "</note></tuple></presence>";
}

struct Kind {
  const char* name;
  std::string body;
};

std::vector<Kind> kinds(bool tcp) {
  // Each level names the one below ten times, so &l10; stands for 10^10 copies of "ha", about 20
  // GB, from less than 1 KB of text.
  std::string laughs = "<!DOCTYPE presence [<!ENTITY l0 \"ha\">";
  for (int i = 1; i <= 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>\n";
  // One flat entity without nesting: 15000 references of 3 bytes plus the 8000-byte value make
  // about 53 KB, which still fits a UDP datagram but expands to 120 MB.
  std::string refs;
  for (int i = 0; i < 15000; ++i) refs += "&a;";
  return {
      {"sound document", pidfNote("Talk 1234")},
      {"billion laughs", pidfNote("&l10;", laughs)},
      {"8 KB entity x 15000", pidfNote(refs, "<!DOCTYPE presence [<!ENTITY a \"" + std::string(8000, 'a') + "\">]>\n")},
      {"external entity", pidfNote("x&e;", "<!DOCTYPE presence [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n")},
      {tcp ? "1 MiB note" : "60 KB note", pidfNote(std::string(tcp ? (1 << 20) : 60000, 'n'))},
  };
}

class Buddy : public sipstack::Buddy {
 public:
  ~Buddy() override { shutdown(); }
};

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: {1, 2, 3, 4} gives 3.
int median(std::vector<int> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(bool tcp, int rounds) {
  sipstack::Endpoint ep;
  ep.libCreate();
  sipstack::EpConfig cfg;
  cfg.logConfig.level = 0;
  cfg.logConfig.consoleLevel = 0;
  ep.libInit(cfg);
  sipstack::TransportConfig tc;
  tc.boundAddress = "127.0.0.1";
  // Port 0 lets the system pick a free port, so the real one is read back from the transport
  // below.
  tc.port = 0;
  ep.transportCreate(tcp ? sipstack::PJSIP_TRANSPORT_TCP : sipstack::PJSIP_TRANSPORT_UDP, tc);
  ep.libStart();
  const std::string local = ep.transportGetInfo(0).localName;
  const int port = std::atoi(local.c_str() + local.rfind(':') + 1);

  sipstack::Account acc;
  sipstack::AccountConfig ac;
  ac.idUri = "<sip:1001@127.0.0.1>";
  acc.create(ac);
  RawNotifier notifier(tcp ? RawSipPeer::Transport::kTcp : RawSipPeer::Transport::kUdp, port);
  auto buddy = std::make_shared<Buddy>();
  sipstack::BuddyConfig bc;
  bc.uri = notifier.uri();
  bc.subscribe = true;
  buddy->create(acc, bc);
  if (!notifier.takeSubscription()) {
    std::printf("%s: no SUBSCRIBE came\n", tcp ? "TCP" : "UDP");
    return;
  }
  OptionsProbe probe(tcp ? RawSipPeer::Transport::kTcp : RawSipPeer::Transport::kUdp, port);
  // The results are dropped, so first-use costs don't count against the first document.
  for (int i = 0; i < 5; ++i) probe.roundTripMs(2000);  // warm-up

  for (const Kind& k : kinds(tcp)) {
    std::vector<int> options, answers;
    int lost = 0;
    // Reset once per kind, not per round: the peak printed is the highest over all its rounds.
    resetPeakRss();
    const long before = statusKb("VmRSS:");
    for (int r = 0; r < rounds; ++r) {
      const int cseq = notifier.notify(k.body);
      const auto sent = Clock::now();
      // Sent right behind the document, so time the stack spends busy with it shows up in this
      // answer.
      const int ms = probe.roundTripMs(30000);
      if (ms < 0)
        ++lost;
      else
        options.push_back(ms);
      // A zero cseq skips the wait of up to 30 s, and the round counts as unanswered.
      if (cseq && notifier.waitAnswer(cseq, 30000))
        answers.push_back(
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
    }
    const long peak = statusKb("VmHWM:");
    const std::string notifyText = answers.empty() ? std::string("NOTIFY refused (connection closed by the stack)")
                                                   : "NOTIFY answered " + std::to_string(answers.size()) + "/" +
                                                         std::to_string(rounds) + " (" +
                                                         std::to_string(median(answers)) + " ms median)";
    // The temporary string behind c_str() lives until the end of this full expression, so printf
    // can still read it.
    std::printf("%-4s %-22s OPTIONS answered in %4d ms median, %4d ms worst%s; %s; peak RSS +%ld KB\n",
                tcp ? "TCP" : "UDP", k.name, median(options),
                options.empty() ? -1 : *std::max_element(options.begin(), options.end()),
                lost ? (" (" + std::to_string(lost) + " unanswered)").c_str() : "", notifyText.c_str(), peak - before);
    std::fflush(stdout);
  }
  // Buddy, then account, then library: the buddy's destructor calls shutdown(), which would
  // otherwise run at scope end, after libDestroy().
  buddy.reset();
  acc.shutdown();
  ep.libDestroy();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, so "abc" and "-5" both run one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::printf("Hostile presence documents, %d rounds each (an OPTIONS sent right behind each NOTIFY)\n", rounds);
  run(false, rounds);
  run(true, rounds);
  return 0;
}
