// baresip as the far-end phone: a call with hold and resume, UDP and TCP.
#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

// Calls a baresip peer and takes the call through answer, hold, resume and hangup, once over UDP
// and once over TCP. Results arrive as reports, so each step waits for the state or media status
// it needs before the next one starts.
class BaresipTest : public StackFixture, public ::testing::WithParamInterface<pjsip_transport_type_e> {};

TEST_P(BaresipTest, CallHoldResumeHangup) {
  startStack(GetParam());
  Baresip far;
  ASSERT_NE(far.output().find("baresip is ready"), std::string::npos) << far.output();
  auto acc = makeAccount();
  TestCall call(*acc);
  call.makeCall("sip:far@127.0.0.1:" + std::to_string(far.sipPort()) + tpParam(), CallOpParam(true));
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_CONFIRMED, 8000)) << far.output();
  ASSERT_TRUE(call.w.waitFor([&] { return !call.mediaStatus.empty() && call.mediaStatus.back() == PJSUA_CALL_MEDIA_ACTIVE; }));
  call.setHold(CallOpParam());
  ASSERT_TRUE(call.w.waitFor([&] { return !call.mediaStatus.empty() && call.mediaStatus.back() == PJSUA_CALL_MEDIA_LOCAL_HOLD; }));
  // The INVITE transaction may still be finishing: retry like the engine does.
  CallOpParam un(true);
  un.opt.flag = PJSUA_CALL_UNHOLD;
  ASSERT_TRUE(call.w.waitFor(
      [&] {
        // The predicate does the work itself: an Error becomes false, which asks for another try
        // until 3000 ms are over.
        try {
          call.reinvite(un);
          return true;
        } catch (const Error&) {
          return false;
        }
      },
      3000));
  // Only the newest status counts, since the ACTIVE from before the hold is still in the list.
  ASSERT_TRUE(call.w.waitFor([&] { return !call.mediaStatus.empty() && call.mediaStatus.back() == PJSUA_CALL_MEDIA_ACTIVE; }));
  call.hangup(CallOpParam());
  ASSERT_TRUE(call.waitState(PJSIP_INV_STATE_DISCONNECTED));
  EXPECT_EQ(call.getInfo().state, PJSIP_INV_STATE_DISCONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Transports, BaresipTest, ::testing::Values(PJSIP_TRANSPORT_UDP, PJSIP_TRANSPORT_TCP));

}  // namespace
