// The call events: every call envelope's members, in their order, are built
// here. Emitting takes only the event emitter's own lock.
#pragma once

#include <cstdint>
#include <string>

#include "engine/call_channel.h"

namespace engine {

// What the teardown saved of a channel before releasing it.
struct EndedCall {
  std::string callId;
  std::string number;
  std::string name;
  std::string sessionUuid;
  std::string direction;  // "IN" or "OUT"
  int64_t callEpoch = 0;
  int64_t answerEpoch = 0;
  bool isVip = false;
  int32_t vipLevel = 0;
  std::string ccQueue;
};

const char* directionText(int32_t direction);

void emitDial(const std::string& callId, const std::string& number, const std::string& name,
              const std::string& sessionUuid, const CallChannelInfo& info);
void emitCallRinging(const CallChannelInfo& info);
void emitCallConnected(const CallChannelInfo& info);
void emitCallDisconnected(const EndedCall& call, const std::string& message);
void emitVipCallIncoming(const CallChannelInfo& info);
void emitIncomingCall(const CallChannelInfo& info);
// "error" with Message.
void emitCallError(const std::string& message);
// "call-muted" / "call-unmuted": CallId and the VIP fields of the channel, an
// empty object without one.
void emitMuteChange(bool mute, const CallChannelInfo* info);
// "call-hold" / "call-unhold".
void emitHoldChange(const char* name, const CallChannelInfo& info);
void emitCallControl(const CallChannelInfo& info, const OpRunnerState& op, const std::string& phase,
                     const std::string& opText, const std::string& reason);

}  // namespace engine
