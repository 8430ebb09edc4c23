// The state snapshot: every live call and the agent's state as one JSON text.
#include "common/json_builder.h"
#include "engine/call_events.h"
#include "engine/sip_manager.h"

namespace engine {

// Builds the text in one pass over the channel table, turning each active channel into a JSON
// object and counting it by state. channelMutex is held to the end, so the call list and the
// counts describe the same moment.
std::string SipManager::getStateSnapshot() {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  int32_t calling = 0;
  int32_t ringing = 0;
  int32_t answered = 0;
  int32_t onHold = 0;
  std::vector<std::string> calls;
  for (const CallChannel& ch : channels) {
    if (!ch.active) continue;
    const CallChannelInfo& info = ch.info;
    // Stays for an active channel in a state the switch doesn't name; such a call is listed and
    // adds to activeCalls but to none of the four state counters.
    const char* state = "disconnected";
    switch (info.callState) {
      case kChannelOutgoing: state = "Outgoing"; ++calling; break;
      case kChannelReceiving: state = "Receiving"; ++ringing; break;
      case kChannelRinging: state = "Ringing"; ++ringing; break;
      case kChannelConnecting: state = "Connecting"; ++answered; break;
      case kChannelTalking:
        // Hold becomes the callState only while talking. A connecting call with isOnHold set reads
        // "Connecting" with callStatus "Hold" and counts as answered.
        if (info.isOnHold) {
          state = "Hold";
          ++onHold;
        } else {
          state = "Talking";
          ++answered;
        }
        break;
      default: break;
    }
    common::JsonBuilder call;
    call.set("callId", info.callId)
        .set("callDirection", directionText(info.direction))
        .set("callState", state)
        .set("callStatus", info.isOnHold ? "Hold" : "Active")
        .set("remotePartyNumber", info.remoteNumber)
        .set("remotePartyName", info.remoteName)
        .set("sessionUuid", info.sessionUuid)
        .set("isOnHold", info.isOnHold)
        .set("isMuted", info.isMuted)
        .set("isParked", info.isParked)
        .set("isRetrieving", info.isRetrieving)
        .set("retrieveSlot", info.retrieveSlot)
        .set("callEpoch", info.callEpoch)
        .set("answerEpoch", info.answerEpoch)
        .set("isVipCall", info.isVip)
        .set("vipLevel", info.vipLevel);
    // The key is absent, not empty, for a call without a queue.
    if (!info.ccQueue.empty()) call.set("ccQueue", info.ccQueue);
    calls.push_back(call.build());
  }
  // One talking, one held and one ringing call give activeCalls and inProgress 3, with answered,
  // onHold and ringing 1 each.
  const auto count = static_cast<int32_t>(calls.size());
  common::JsonBuilder summary;
  summary.set("activeCalls", count)
      .set("ringing", ringing)
      .set("answered", answered)
      .set("onHold", onHold)
      .set("inProgress", count)
      .set("calling", calling)
      .set("isMuted", false);
  // The extension comes from the mutex-guarded copy, as config.username may change on another
  // thread; its lock is a leaf, so taking it under channelMutex keeps the lock order.
  common::JsonBuilder snapshot;
  snapshot.setRaw("activeCalls", common::arrayToJson(calls))
      .setRaw("summary", summary.build())
      .set("registrationStatus", registered.load() ? "Registered" : "Unregistered")
      .set("agentStatus", "Available")
      .set("extension", eventExtension())
      .set("isMuted", false);
  return snapshot.build();
}

}  // namespace engine
