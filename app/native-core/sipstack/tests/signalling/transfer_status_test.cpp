// A transfer's progress as the stack reports it to the call: the REFER's
// acceptance (not final), each NOTIFY's sipfrag status (final from 200 up), or
// the REFER's refusal (final); nothing after the final report.
#include <mutex>
#include <utility>
#include <vector>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

// Records the transfer reports of a call and compares the whole sequence with a table of
// scenarios. onCallTransferStatus() appends under w.mu and wakes waitFinal(), which returns once a
// final report is in the list. The test connects, sends the REFER, waits for that report, sees the
// call end and only then compares.
class TransferCall : public TestCall {
 public:
  using TestCall::TestCall;
  void onCallTransferStatus(OnCallTransferStatusParam& prm) override {
    std::lock_guard<std::mutex> lock(w.mu);
    // Code and reason are appended in step, so reasons.back() belongs to the last status.
    status.emplace_back(prm.statusCode, prm.finalNotify);
    reasons.push_back(prm.reason);
    w.notify();
  }
  bool waitFinal() {
    return w.waitFor([&] {
      for (auto& s : status)
        if (s.second) return true;
      return false;
    });
  }
  std::vector<std::pair<int, bool>> status;  // code, final
  std::vector<std::string> reasons;
};

class TransferStatusTest : public StackFixture {
 protected:
  void connect(TestCall& call, int sp) {
    call.makeCall("sip:2000@127.0.0.1:" + std::to_string(sp), CallOpParam(true));
    ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_CONFIRMED));
  }
};

TEST_F(TransferStatusTest, TheReferAndItsNotifiesAreReportedUntilTheFinalOne) {
  startStack();
  struct Case {
    const char* scenario;
    std::vector<std::pair<int, bool>> want;
    const char* finalReason;
    // After a refused or failed transfer our side ends the call; after a successful one the peer
    // does.
    bool weHangUp;
  };
  const Case cases[] = {
      {"uas_refer.xml", {{202, false}, {200, true}}, "OK", false},
      {"uas_refer_refused.xml", {{603, true}}, "Decline", true},
      {"uas_refer_failed.xml", {{202, false}, {100, false}, {503, true}}, "Service Unavailable", true},
  };
  auto acc = makeAccount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Sipp sipp(scenario(c.scenario), {"-t", "u1"});
    TransferCall call(*acc);
    connect(call, sipp.port());
    call.xfer("sip:3000@example.com", CallOpParam(true));
    ASSERT_TRUE(call.waitFinal());
    if (c.weHangUp) {
      call.hangup(CallOpParam());
    }
    ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
    EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
    // Compared after the disconnect, so a report arriving after the final one would show up as an
    // extra entry.
    std::lock_guard<std::mutex> lock(call.w.mu);
    EXPECT_EQ(call.status, c.want);
    EXPECT_EQ(call.reasons.back(), c.finalReason);
  }
}

}  // namespace
