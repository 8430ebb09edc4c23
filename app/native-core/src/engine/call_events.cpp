/*
 * Turns call state into named JSON events. Each emit function fills a JsonBuilder from a
 * CallChannelInfo, an EndedCall or loose arguments and hands it to the local emit, which passes it
 * to the EventSystem singleton. Most envelopes get their VIP and queue members from the
 * appendVipFields overloads. Nothing is kept between calls and no channel lock is taken here, so a
 * caller passing a channel's info must hold channelMutex until the function returns.
 */
#include "engine/call_events.h"

#include "common/event_system.h"
#include "common/json_builder.h"
#include "engine/sip_manager.h"

namespace engine {

namespace {

void emit(const char* name, const common::JsonBuilder& data) { common::EventSystem::getInstance().emit(name, data); }

}  // namespace

// Any value but kDirectionIn gives "OUT", kDirectionNone included.
const char* directionText(int32_t direction) { return direction == kDirectionIn ? "IN" : "OUT"; }

void SipManager::appendVipFields(common::JsonBuilder& builder, const CallChannelInfo& info) {
  appendVipFields(builder, info.isVip, info.vipLevel, info.ccQueue);
}

// Takes loose values because an ended call has only its EndedCall copy left. IsVIP and VipLevel
// are written even for an ordinary call (false and 0), while CcQueue is left out when empty.
void SipManager::appendVipFields(common::JsonBuilder& builder, bool isVip, int32_t vipLevel,
                                 const std::string& ccQueue) {
  builder.set("IsVIP", isVip).set("VipLevel", vipLevel);
  if (!ccQueue.empty()) builder.set("CcQueue", ccQueue);
}

// Number, name and session come separately because onCallState chooses them from the stack's
// report, the channel and the outbound leg; info supplies just the VIP fields.
void emitDial(const std::string& callId, const std::string& number, const std::string& name,
              const std::string& sessionUuid, const CallChannelInfo& info) {
  common::JsonBuilder b;
  b.set("CallId", callId).set("Number", number).set("Name", name).set("SessionUuid", sessionUuid);
  SipManager::appendVipFields(b, info);
  emit("dial", b);
}

void emitCallRinging(const CallChannelInfo& info) {
  common::JsonBuilder b;
  b.set("CallId", info.callId);
  SipManager::appendVipFields(b, info);
  emit("call-ringing", b);
}

void emitCallConnected(const CallChannelInfo& info) {
  common::JsonBuilder b;
  b.set("CallId", info.callId)
      .set("Number", info.remoteNumber)
      .set("Name", info.remoteName)
      .set("SessionUuid", info.sessionUuid)
      .set("Status", "connected")
      .set("Direction", directionText(info.direction))
      .set("CallEpoch", info.callEpoch)
      .set("AnswerEpoch", info.answerEpoch);
  SipManager::appendVipFields(b, info);
  emit("call-connected", b);
}

// An AnswerEpoch of 0 is the channel's default, left when no answer was stamped. Message is sent
// even when empty.
void emitCallDisconnected(const EndedCall& call, const std::string& message) {
  common::JsonBuilder b;
  b.set("CallId", call.callId)
      .set("Number", call.number)
      .set("Name", call.name)
      .set("SessionUuid", call.sessionUuid)
      .set("Status", "disconnected")
      .set("Direction", call.direction)
      .set("CallEpoch", call.callEpoch)
      .set("AnswerEpoch", call.answerEpoch)
      .set("Message", message);
  SipManager::appendVipFields(b, call.isVip, call.vipLevel, call.ccQueue);
  emit("call-disconnected", b);
}

// Writes its VIP members itself, so unlike the other envelopes it has no IsVIP, and CcQueue is
// present even when empty.
void emitVipCallIncoming(const CallChannelInfo& info) {
  common::JsonBuilder b;
  b.set("CallId", info.callId)
      .set("Number", info.remoteNumber)
      .set("Name", info.remoteName)
      .set("VipLevel", info.vipLevel)
      .set("CcQueue", info.ccQueue);
  emit("vip-call-incoming", b);
}

void emitIncomingCall(const CallChannelInfo& info) {
  common::JsonBuilder b;
  b.set("CallId", info.callId)
      .set("Number", info.remoteNumber)
      .set("Name", info.remoteName)
      .set("SessionUuid", info.sessionUuid)
      .set("isVideoCall", info.isVideoCall);
  SipManager::appendVipFields(b, info);
  emit("incoming-call", b);
}

void emitCallError(const std::string& message) { emit("error", common::JsonBuilder().set("Message", message)); }

void emitMuteChange(bool mute, const CallChannelInfo* info) {
  common::JsonBuilder b;
  // A global mute that finds no active channel with a call ID passes null here.
  if (info) {
    b.set("CallId", info->callId);
    SipManager::appendVipFields(b, *info);
  }
  emit(mute ? "call-muted" : "call-unmuted", b);
}

void emitHoldChange(const char* name, const CallChannelInfo& info) {
  common::JsonBuilder b;
  b.set("CallId", info.callId).set("SessionUuid", info.sessionUuid);
  SipManager::appendVipFields(b, info);
  emit(name, b);
}

// The want members are the wishes in op, the other two the state reached in info. Right after
// requestHold(true) on an unheld call, wantHeld is true while isHeld is still false.
void emitCallControl(const CallChannelInfo& info, const OpRunnerState& op, const std::string& phase,
                     const std::string& opText, const std::string& reason) {
  common::JsonBuilder b;
  b.set("CallId", info.callId)
      .set("SessionUuid", info.sessionUuid)
      .set("phase", phase)
      .set("op", opText)
      .set("wantHeld", op.wantHold)
      .set("wantVideoTx", op.wantVideoTx)
      .set("isHeld", info.isOnHold)
      .set("videoTxEnabled", info.videoTxEnabled);
  if (!reason.empty()) b.set("reason", reason);
  SipManager::appendVipFields(b, info);
  emit("call-control", b);
}

void SipManager::emitVideoUnavailable(const std::string& callId, const std::string& sessionUuid,
                                      const std::string& number, const std::string& reason) {
  emit("video-unavailable", common::JsonBuilder()
                                .set("CallId", callId)
                                .set("SessionUuid", sessionUuid)
                                .set("Number", number)
                                .set("Reason", reason.empty() ? std::string("video-unavailable") : reason));
}

}  // namespace engine
