// The OpRunner's tests share this set-up: the running engine (null sound
// device) registered at a sipp registrar, sipp far ends calling the agent,
// and the texts of the "call-control", "call-hold" and "call-unhold" events
// of the answered call. The deadlines are shortened through the engine's
// test timings.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/active_call.h"
#include "engine/sip_manager.h"
#include "engine_call_fixture.h"
#include "sipp_peer.h"

namespace engine_test {

inline const std::string kPeers = OP_PEERS_DIR;
inline const std::string kCallPeers = CALL_PEERS_DIR;

inline std::vector<std::string> dataOf(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.data);
  return out;
}

// The directions of the re-INVITEs a far-end scenario received, in order.
inline std::vector<std::string> reinviteDirections(const sipstack::testing::SippPeer& peer) {
  std::vector<std::string> out;
  const std::string logs = peer.logs();
  static const std::regex re("re-INVITE dir=([a-z]*) ");
  for (auto it = std::sregex_iterator(logs.begin(), logs.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The re-INVITEs of the agent a far-end scenario received (as traced), in
// order.
inline std::vector<std::string> reinvitesOnTheWire(const sipstack::testing::SippPeer& peer) {
  std::vector<std::string> out;
  const std::string trace = peer.messages();
  const std::string start = "\nINVITE sip:5550901@";
  for (size_t p = trace.find(start); p != std::string::npos; p = trace.find(start, p + 1)) {
    const size_t end = trace.find("\n\n", p + 1);
    out.push_back(trace.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1));
  }
  return out;
}

// The engine's call fixture with the OpRunner's deadlines shortened (a hold
// times out after 2 s, the key-frame follow-up waits 100 ms).
class OpRunnerTest : public EngineCallTest {
 protected:
  void SetUp() override {
    EngineCallTest::SetUp();
    if (!HasFatalFailure()) setTimings(2000, 100);
  }

  static void setTimings(int64_t holdTimeoutMs, int64_t followUpDelayMs) {
    engine::OpRunnerTimings t;
    t.holdOpTimeoutMs = holdTimeoutMs;
    t.keyframeFollowUpDelayMs = followUpDelayMs;
    m().setOpRunnerTimingsForTest(t);
  }

  // Starts `scenario` as a caller of the agent (its further sipp arguments in
  // `sippArgs`) and answers its call; the SIP Call-ID, or "" on failure.
  std::string answerCallOf(std::unique_ptr<sipstack::testing::SippPeer>& caller, const std::string& scenario,
                           const std::vector<std::string>& sippArgs = {}) {
    const std::string address = m().endpoint.transportGetInfo(0).localName;
    const size_t earlier = events_->all("incoming-call").size();
    std::vector<std::string> args{address};
    args.insert(args.end(), sippArgs.begin(), sippArgs.end());
    caller = std::make_unique<sipstack::testing::SippPeer>(scenario, args, 1, 60);
    if (!events_->waitCount("incoming-call", "5550901", earlier + 1)) return "";
    const std::string incoming = events_->all("incoming-call").back().data;
    const std::string callId = member(incoming, "CallId");
    sessionUuid_ = member(incoming, "SessionUuid");
    if (callId.empty() || !m().answerCall(callId, false)) return "";
    if (events_->waitFor("call-connected", callId).empty()) return "";
    return callId;
  }

  // The Data of a "call-control" event of the answered audio call.
  std::string control(const std::string& callId, const std::string& phase, const std::string& op, bool wantHeld,
                      bool isHeld, const std::string& reason = "") const {
    return "{\"CallId\":\"" + callId + "\",\"SessionUuid\":\"" + sessionUuid_ + "\",\"phase\":\"" + phase +
           "\",\"op\":\"" + op + "\",\"wantHeld\":" + (wantHeld ? "true" : "false") +
           ",\"wantVideoTx\":true,\"isHeld\":" + (isHeld ? "true" : "false") + ",\"videoTxEnabled\":true" +
           (reason.empty() ? "" : ",\"reason\":\"" + reason + "\"") + ",\"IsVIP\":false,\"VipLevel\":0}";
  }
  // The Data of "call-hold" / "call-unhold".
  std::string holdChange(const std::string& callId) const {
    return "{\"CallId\":\"" + callId + "\",\"SessionUuid\":\"" + sessionUuid_ + "\",\"IsVIP\":false,\"VipLevel\":0}";
  }

  std::string sessionUuid_;  // of the call answerCallOf() answered last
};

}  // namespace engine_test
