// The outcome of a blind transfer and of a park in every order in which an
// exchange (sipp) answers the REFER, sends its NOTIFYs and ends the call: the
// final NOTIFY decides, also when it comes after the BYE (the REFER's
// subscription outlives the call by a few seconds); without one, a REFER the
// exchange took and a call it then ended count as done. On the running engine
// (null sound device).
#include <chrono>
#include <string>
#include <vector>

#include "engine_call_fixture.h"

namespace {

using engine_test::Clock;
using engine_test::EngineCallTest;
using engine_test::member;

const std::string kPeers = OP_PEERS_DIR;

class TransferOutcomeTest : public EngineCallTest {};

struct Order {
  const char* number;
  const char* what;
  bool done;             // the outcome
  bool waitsForTheBound;  // no final NOTIFY: decided when the wait after the BYE ends
};

const Order kOrders[] = {
    {"6101", "202, NOTIFY 100, BYE, NOTIFY 200", true, false},
    {"6102", "202, BYE, NOTIFY 503", false, false},
    {"6103", "202, BYE", true, true},
    {"6104", "202, NOTIFY 100, BYE", true, true},
    {"6105", "202, NOTIFY 100, NOTIFY 200, BYE", true, false},
};

// The outcome events that name the call, in order.
std::vector<std::string> outcomeOrder(engine_test::EventLog& events, const std::string& callId) {
  std::vector<std::string> out;
  for (const std::string& t : events.typesWith(callId))
    if (t == "transfer-completed" || t == "transfer-failed" || t == "park-failed" || t == "call-parked" ||
        t == "call-disconnected")
      out.push_back(t);
  return out;
}

TEST_F(TransferOutcomeTest, ABlindTransferIsDecidedByTheFinalNotifyEvenAfterTheBye) {
  registerAt(kPeers + "/refer_outcome_exchange.xml");
  for (const Order& o : kOrders) {
    SCOPED_TRACE(std::string(o.number) + ": " + o.what);
    const std::string callId = talkingCall(o.number);
    ASSERT_FALSE(callId.empty());
    const auto asked = Clock::now();
    ASSERT_TRUE(m().blindTransfer(callId, "7000", false));
    const std::string ended = events_->waitFor("call-disconnected", callId, 10000);
    ASSERT_NE(ended, "") << exchange_->logs();
    if (o.done) {
      EXPECT_EQ(outcomeOrder(*events_, callId), (std::vector<std::string>{"transfer-completed", "call-disconnected"}));
      EXPECT_EQ(member(events_->waitFor("transfer-completed", callId, 0), "Status"), "success");
    } else {
      EXPECT_EQ(outcomeOrder(*events_, callId), (std::vector<std::string>{"transfer-failed", "call-disconnected"}));
      EXPECT_EQ(member(events_->waitFor("transfer-failed", callId, 0), "Message"),
                "Transfer failed: 503 Service Unavailable");
    }
    // Without a final NOTIFY the call's end waits for it a few seconds.
    if (o.waitsForTheBound) {
      EXPECT_GE(events_->all("call-disconnected", callId).front().at - asked, std::chrono::milliseconds(4000));
    }
  }
}

TEST_F(TransferOutcomeTest, AParkIsDecidedByTheFinalNotifyEvenAfterTheBye) {
  registerAt(kPeers + "/refer_outcome_exchange.xml");
  for (const Order& o : kOrders) {
    SCOPED_TRACE(std::string(o.number) + ": " + o.what);
    const std::string callId = talkingCall(o.number);
    ASSERT_FALSE(callId.empty());
    ASSERT_TRUE(m().parkCall(callId, "701"));
    if (o.done) {
      const std::string parked = events_->waitFor("call-parked", callId, 10000);
      ASSERT_NE(parked, "") << exchange_->logs();
      EXPECT_EQ(member(parked, "ParkSlot"), "701");
      EXPECT_EQ(outcomeOrder(*events_, callId), (std::vector<std::string>{"call-parked"}));
    } else {
      ASSERT_NE(events_->waitFor("call-disconnected", callId, 10000), "") << exchange_->logs();
      EXPECT_EQ(outcomeOrder(*events_, callId),
                (std::vector<std::string>{"transfer-failed", "park-failed", "call-disconnected"}));
      EXPECT_EQ(member(events_->waitFor("park-failed", callId, 0), "Message"), "Park failed: blind transfer error");
    }
  }
  EXPECT_NE(exchange_->logs().find("REFER number=6101 Refer-To: <sip:701@"), std::string::npos) << exchange_->logs();
}

}  // namespace
