// Live listen and call replacement through the engine on the real stack (null
// sound device), with sipp as the exchange and as callers: the live-listen
// INVITE (audio only, X-LiveCallSession) and its events, the one-at-a-time
// rule, and an incoming INVITE with Replaces that takes a call over with its
// queue and VIP data, or names no dialog of ours, or one that has ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_peer_fixture.h"

namespace {

using engine::SipManager;
using enginetest::member;

std::string envelope(const std::string& type, const std::string& data) {
  return "{\"EventType\":\"" + type + "\",\"Data\":" + data + "}";
}

class LiveListenReplacesTest : public enginetest::EngineFixture {
 protected:
  common::SipConfig engineConfig() override {
    common::SipConfig c = EngineFixture::engineConfig();
    c.videoEnabled = true;
    return c;
  }
  // Starts the exchange and registers with it, with video.
  sipstack::testing::SippPeer& registerWith(const std::string& domain = "") {
    return EngineFixture::registerWith(std::string(CALL_PEERS_DIR) + "/call_exchange.xml",
                                       [&](common::SipConfig& account) {
                                         account.domain = domain;
                                         account.videoEnabled = true;
                                       });
  }
};

TEST_F(LiveListenReplacesTest, RefusedStartsSayWhyAndTakeNoChannel) {
  SipManager& m = SipManager::getInstance();
  // No account yet.
  EXPECT_EQ(m.liveListen("2001", "s1"), "");
  registerWith();
  EXPECT_EQ(m.liveListen("", "s1"), "");
  EXPECT_EQ(m.liveListen("2001", ""), "");
  // A session value that would break the header line: the stack refuses it.
  EXPECT_EQ(m.liveListen("2001", "s1\r\nX-Evil: 1"), "");
  const std::vector<std::string> errors = sink_->all("live-listen-error");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], envelope("live-listen-error", "{\"Message\":\"Please Check Your Extention Configuration\"}"));
  EXPECT_EQ(errors[1], envelope("live-listen-error", "{\"Message\":\"Missing user extension for live listen\"}"));
  EXPECT_EQ(errors[2],
            envelope("live-listen-error", "{\"Message\":\"Missing live session identifier for live listen\"}"));
  EXPECT_EQ(member(errors[3], "Message").rfind("Live listen failed: ", 0), 0u) << errors[3];
  EXPECT_NE(m.getStateSnapshot().find("\"activeCalls\":[]"), std::string::npos);
  EXPECT_TRUE(sink_->all("live-listen-started").empty());
  // Stopping what is not there: false and no event.
  EXPECT_FALSE(m.stopLiveListen("no-such-call"));
  EXPECT_FALSE(m.stopLiveListen(""));
  EXPECT_TRUE(sink_->all("live-listen-ended").empty());
  const std::string logs = engineLogs();
  EXPECT_NE(logs.find("Cannot start live listen: not initialized or no account"), std::string::npos);
  EXPECT_NE(logs.find("Cannot start live listen: user extension is empty"), std::string::npos);
  EXPECT_NE(logs.find("Cannot start live listen: live session id is empty"), std::string::npos);
  EXPECT_NE(logs.find("Live listen error: "), std::string::npos);
}

TEST_F(LiveListenReplacesTest, LiveListenIsAnAudioOnlyCallWithTheSessionHeaderAndOneAtATime) {
  SipManager& m = SipManager::getInstance();
  sipstack::testing::SippPeer& exchange = registerWith("pbx.example");

  const std::string first = m.liveListen("2001", "sess-A1");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(sink_->all("live-listen-started").at(0),
            envelope("live-listen-started", "{\"CallId\":\"" + first +
                                                "\",\"Extension\":\"2001\",\"SessionId\":\"sess-A1\",\"IsVIP\":false,"
                                                "\"VipLevel\":0}"));
  const std::string dial = sink_->waitFor("dial", "2001");
  const std::string firstCallId = member(dial, "CallId");
  EXPECT_EQ(member(dial, "Name"), "Live Listen: sess-A1");
  ASSERT_NE(sink_->waitFor("call-connected", firstCallId), "");
  // On the wire: to the extension at the domain, the session header, audio
  // only although video is enabled.
  const std::string invite = exchange.message("INVITE sip:2001@pbx.example");
  ASSERT_FALSE(invite.empty()) << exchange.messages();
  EXPECT_NE(invite.find("X-LiveCallSession: sess-A1\r\n"), std::string::npos) << invite;
  EXPECT_NE(exchange.messages().find("m=audio"), std::string::npos);
  EXPECT_EQ(exchange.messages().find("m=video"), std::string::npos) << exchange.messages();
  const std::string snapshot = m.getStateSnapshot();
  EXPECT_NE(snapshot.find("\"callDirection\":\"OUT\",\"callState\":\"Talking\""), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\"remotePartyName\":\"Live Listen: sess-A1\""), std::string::npos) << snapshot;

  // A second live listen hangs the first up and takes another channel.
  const std::string second = m.liveListen("2001", "sess-B2");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  ASSERT_NE(sink_->waitFor("call-disconnected", firstCallId), "");
  EXPECT_NE(sink_->waitFor("live-listen-started", second), "");
  const std::string secondCallId = member(sink_->waitFor("dial", "Live Listen: sess-B2"), "CallId");
  ASSERT_NE(sink_->waitFor("call-connected", secondCallId), "");
  EXPECT_NE(engineLogs().find("Disconnecting existing Live Listen call before starting new one: " + firstCallId),
            std::string::npos);

  // Stopping by the local identifier.
  EXPECT_TRUE(m.stopLiveListen(second));
  EXPECT_EQ(sink_->all("live-listen-ended").at(0),
            envelope("live-listen-ended", "{\"CallId\":\"" + second + "\",\"IsVIP\":false,\"VipLevel\":0}"));
  ASSERT_NE(sink_->waitFor("call-disconnected", secondCallId), "");
  EXPECT_NE(m.getStateSnapshot().find("\"activeCalls\":[]"), std::string::npos);
}

TEST_F(LiveListenReplacesTest, InviteWithReplacesTakesOverTheCallWithItsVipData) {
  SipManager& m = SipManager::getInstance();
  registerWith();
  sipstack::testing::SippPeer caller(std::string(CALL_PEERS_DIR) + "/call_caller.xml",
                                     {address(), "-key", "caller", "5550902", "-key", "fromname", "", "-key", "hdr1",
                                      "X-FSUUID: abc", "-key", "hdr2", "CC_Q: q_av"},
                                     1, 30);
  const std::string oldCallId = member(sink_->waitFor("incoming-call", "5550902"), "CallId");
  ASSERT_FALSE(oldCallId.empty()) << caller.messages() << engineLogs();
  ASSERT_TRUE(m.answerCall(oldCallId, false));
  ASSERT_NE(sink_->waitFor("call-connected", oldCallId), "");
  ASSERT_TRUE(caller.waitForMessage("SIP/2.0 200 OK"));
  const std::string ourTag = caller.tag("SIP/2.0 200 OK", "To:");
  const std::string theirTag = caller.tag("INVITE sip:", "From:");
  ASSERT_FALSE(ourTag.empty());
  ASSERT_FALSE(theirTag.empty());
  const std::string dialog = oldCallId + ";to-tag=" + ourTag + ";from-tag=" + theirTag;

  // Naming no dialog of ours (a wrong tag): 481, nothing changes.
  {
    sipstack::testing::SippPeer stranger(
        std::string(CALL_PEERS_DIR) + "/replaces_caller.xml",
        {address(), "-key", "caller", "5550903", "-key", "replaces", oldCallId + ";to-tag=" + ourTag + ";from-tag=x"});
    EXPECT_TRUE(stranger.waitForMessage("SIP/2.0 481", 8000)) << stranger.messages();
    EXPECT_EQ(stranger.wait(), 0) << stranger.logs();
  }
  EXPECT_TRUE(sink_->all("call-replaced").empty());
  EXPECT_TRUE(sink_->all("incoming-call").size() == 1u);

  sipstack::testing::SippPeer transferee(std::string(CALL_PEERS_DIR) + "/replaces_caller.xml",
                                         {address(), "-key", "caller", "5550904", "-key", "replaces", dialog}, 1, 30);
  const std::string replaced = sink_->waitFor("call-replaced");
  ASSERT_FALSE(replaced.empty());
  const std::string newCallId = member(replaced, "newCallId");
  ASSERT_FALSE(newCallId.empty());
  EXPECT_NE(newCallId, oldCallId);
  EXPECT_EQ(replaced, envelope("call-replaced", "{\"oldCallId\":\"" + oldCallId + "\",\"newCallId\":\"" + newCallId +
                                                    "\",\"Number\":\"5550902\",\"Name\":\"5550902\",\"channelIndex\":1,"
                                                    "\"IsVIP\":true,\"VipLevel\":10,\"CcQueue\":\"q_av\"}"));
  // The new dialog is answered, the old one ended by our BYE.
  EXPECT_TRUE(transferee.waitForMessage("SIP/2.0 200 OK", 8000)) << transferee.messages();
  ASSERT_NE(sink_->waitFor("call-disconnected", oldCallId), "");
  // The new call lives in its channel with the carried-over data until the
  // transferee hangs up (3 s after its ACK).
  const std::string snapshot = m.getStateSnapshot();
  EXPECT_NE(snapshot.find(newCallId), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\"callId\":\"" + newCallId + "\",\"callDirection\":\"IN\",\"callState\":\"Talking\""),
            std::string::npos)
      << snapshot;
  EXPECT_NE(snapshot.find("\"isVipCall\":true,\"vipLevel\":10,\"ccQueue\":\"q_av\""), std::string::npos) << snapshot;
  EXPECT_EQ(caller.wait(), 0) << caller.logs();
  EXPECT_NE(caller.messages().find("BYE sip:"), std::string::npos);
  // The old dialog has ended: a second Replaces of it is declined.
  {
    sipstack::testing::SippPeer late(std::string(CALL_PEERS_DIR) + "/replaces_caller.xml",
                                     {address(), "-key", "caller", "5550905", "-key", "replaces", dialog});
    EXPECT_TRUE(late.waitForMessage("SIP/2.0 603 Declined", 8000)) << late.messages();
    EXPECT_EQ(late.wait(), 0) << late.logs();
  }
  EXPECT_EQ(sink_->all("call-replaced").size(), 1u);
  const std::string ended = sink_->waitFor("call-disconnected", newCallId);
  ASSERT_FALSE(ended.empty());
  EXPECT_NE(ended.find("\"IsVIP\":true,\"VipLevel\":10,\"CcQueue\":\"q_av\""), std::string::npos) << ended;
  EXPECT_EQ(transferee.wait(), 0) << transferee.logs();
  EXPECT_TRUE(sink_->all("incoming-call").size() == 1u);  // the replacing INVITE is no new incoming call
  EXPECT_NE(m.getStateSnapshot().find("\"activeCalls\":[]"), std::string::npos);
}

// With every channel taken, neither a live listen nor a replacement takes
// one; a replacing call the stack does not know is logged and dropped.
TEST_F(LiveListenReplacesTest, NoFreeChannelOrNoStackCallLeavesTheTableAlone) {
  SipManager& m = SipManager::getInstance();
  registerWith();
  m.onCallReplaced(-1, 4242, "5550999", "Nobody");
  EXPECT_NE(m.getStateSnapshot().find("\"activeCalls\":[]"), std::string::npos);
  {
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    for (engine::CallChannel& ch : m.channels) ch.active = true;
  }
  EXPECT_EQ(m.liveListen("2001", "sess-full"), "");
  m.onCallReplaced(-1, 4243, "5550998", "Nobody");
  {
    common::LockGuard<common::RecursiveMutex> lock(m.channelMutex);
    for (engine::CallChannel& ch : m.channels) {
      EXPECT_EQ(ch.call, nullptr);
      EXPECT_EQ(ch.info.index, -1);
      ch.active = false;
    }
  }
  EXPECT_EQ(sink_->all("live-listen-error"),
            std::vector<std::string>{envelope("live-listen-error", "{\"Message\":\"Maximum calls reached\"}")});
  EXPECT_TRUE(sink_->all("call-replaced").empty());
  EXPECT_TRUE(sink_->all("live-listen-started").empty());
  const std::string logs = engineLogs();
  EXPECT_NE(logs.find("No free channel for live listen"), std::string::npos);
  size_t errors = 0;
  for (size_t at = logs.find("Error creating replacement call: "); at != std::string::npos;
       at = logs.find("Error creating replacement call: ", at + 1))
    ++errors;
  EXPECT_EQ(errors, 1u) << logs;  // the first one only: the second found no channel
}

}  // namespace
