// Call-control requests on the running engine (null sound device) with a
// sipp exchange: a barge-in or live listen that the stack refuses gives the
// agent's talking call back; feature codes with '#' are dialled; the SIP
// messages of a call's reports keep their lines in the log.
#include <functional>
#include <string>
#include <vector>

#include "engine/active_call.h"
#include "engine_call_fixture.h"

namespace {

using engine_test::EngineCallTest;
using engine_test::member;
using engine_test::waitUntil;

const std::string kPeers = OP_PEERS_DIR;

class CallRequestsTest : public EngineCallTest {};

// Four calls are all the stack takes: a barge-in or a live listen then fails
// in the stack after it asked the talking call to hold. That call is
// resumed, as for a call that makeCall could not place.
TEST_F(CallRequestsTest, ABargeInOrLiveListenTheStackRefusesResumesTheTalkingCall) {
  registerAt(kPeers + "/races_exchange.xml");
  std::vector<std::string> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(talkingCall("6002"));
    ASSERT_FALSE(calls.back().empty()) << i;
  }
  const std::string talking = calls.back();
  for (const std::string& held : {calls[0], calls[1], calls[2]})
    ASSERT_TRUE(waitUntil([&] { return channelInfo(held).isOnHold; }, 8000)) << held;

  struct Case {
    const char* what;
    std::function<std::string()> start;
    const char* errorEvent;
    const char* failure;  // the start of its Message
  };
  const Case cases[] = {
      {"barge-in", [] { return m().bargeIn("5000"); }, "barging-error", "Barge-in failed: "},
      {"live listen", [] { return m().liveListen("5000", "sess-1"); }, "live-listen-error", "Live listen failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t holds = events_->count("call-hold", talking);
    const size_t resumes = events_->count("call-unhold", talking);
    EXPECT_EQ(c.start(), "");
    const std::string error = events_->waitFor(c.errorEvent, "", 2000);
    EXPECT_EQ(member(error, "Message").rfind(c.failure, 0), 0u) << error;
    EXPECT_FALSE(opState(talking).wantHold);
    // The hold it asked for ends, and the call talks again.
    EXPECT_TRUE(events_->waitCount("call-unhold", talking, resumes + 1, 8000)) << sipLog();
    EXPECT_EQ(events_->count("call-hold", talking), holds + 1);
    EXPECT_TRUE(waitUntil([&] { return !channelInfo(talking).isOnHold && opState(talking).opInFlight == 0; }, 8000));
    for (const std::string& held : {calls[0], calls[1], calls[2]}) EXPECT_TRUE(channelInfo(held).isOnHold);
  }
  {
    common::LockGuard<common::RecursiveMutex> lock(m().channelMutex);
    int active = 0;
    for (const engine::CallChannel& ch : m().channels) active += ch.active ? 1 : 0;
    EXPECT_EQ(active, 4);
  }
}

// Feature codes with '#' are dialled with it escaped in the Request-URI; the
// events name the number as it was given.
TEST_F(CallRequestsTest, NumbersWithAHashAreDialledWithItEscaped) {
  registerAt(kPeers + "/races_exchange.xml");
  const std::string code = "*72#2001";
  struct Case {
    const char* what;
    std::function<std::string()> start;
  };
  const Case cases[] = {
      {"call", [&] { return m().makeCall(code, "", false, "", ""); }},
      {"barge-in", [&] { return m().bargeIn(code); }},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.start(), "");
    ++n;
    EXPECT_TRUE(events_->waitCount("call-connected", "\"Number\":\"" + code + "\"", n));
    ASSERT_TRUE(waitUntil([&] { return engine_test::loggedValues(*exchange_, "INVITE ruri=").size() == n; }, 5000));
    EXPECT_EQ(engine_test::loggedValues(*exchange_, "INVITE ruri=").back().rfind("sip:*72%232001@", 0), 0u)
        << exchange_->logs();
  }
  EXPECT_EQ(events_->count("error"), 0u);
  EXPECT_EQ(events_->count("barging-error"), 0u);
  EXPECT_EQ(member(events_->waitFor("barge-started"), "Number"), code);
  EXPECT_NE(exchange_->messages().find("X-operatordialinbargin: " + code), std::string::npos);
}

// The SIP messages of a call's reports are logged in one entry each, the
// message on the lines below it (indented), not escaped onto one line.
TEST_F(CallRequestsTest, RawSipMessagesAreLoggedOnTheLinesBelowTheirEntry) {
  registerAt(kPeers + "/races_exchange.xml");
  const std::string callId = talkingCall("6002");
  ASSERT_FALSE(callId.empty());
  EXPECT_TRUE(m().hangupCall(callId));
  ASSERT_NE(events_->waitFor("call-disconnected", callId), "");
  const std::string log = sipLog();
  for (const char* entry : {"[RAW-SIP] RX (onCallState):\n\tSIP/2.0 200 OK\n\tVia: ",
                            "[RAW-SIP] RX INVITE:\n\tSIP/2.0 200 OK\n\tVia: ", "[RAW-SIP] TX INVITE:\n\tINVITE sip:6002@"})
    EXPECT_NE(log.find(std::string("ActiveCall - ") + entry), std::string::npos) << entry << "\n" << log;
  for (size_t p = log.find("[RAW-SIP]"); p != std::string::npos; p = log.find("[RAW-SIP]", p + 1))
    EXPECT_EQ(log.substr(p, log.find('\n', p) - p).find("\\r\\n"), std::string::npos);
}

}  // namespace
