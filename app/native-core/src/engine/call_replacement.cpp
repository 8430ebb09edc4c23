// Call replacement: an incoming INVITE with Replaces takes over one of our
// calls. The stack answers it and ends the old call; the old call's object
// hands the new call over here, and it continues in a free channel as an
// answered incoming call with the old call's queue and VIP data, and muted
// when the old call was.
#include <chrono>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/call_events.h"
#include "engine/sip_account.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";

common::Logger& logger() { return common::Logger::getInstance(); }

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void SipManager::onCallReplaced(int oldIndex, int newCallId, const std::string& number, const std::string& name) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  const int index = freeChannelIndex();
  if (index < 0 || !callAccount_) return;

  std::string oldCallId;
  bool haveOld = false;
  CallChannelInfo old;
  if (oldIndex >= 0 && oldIndex < MAX_CHANNELS && channels[oldIndex].active) {
    oldCallId = channels[oldIndex].info.callId;
    old = channels[oldIndex].info;
    haveOld = true;
  }

  ActiveCall* call = nullptr;
  CallChannel& ch = channels[index];
  try {
    // From here on the new call's reports go to this object.
    call = new ActiveCall(*callAccount_, newCallId);
    call->owner = this;
    call->localUuid = generateUuid();
    call->remoteName = name;
    call->remoteNumber = number;
    const sipstack::CallInfo ci = call->getInfo();

    ch.call = call;
    ch.active = true;
    ch.op = OpRunnerState{};
    ch.info = CallChannelInfo{};
    CallChannelInfo& info = ch.info;
    info.index = index;
    info.callId = ci.callIdString;
    info.localUuid = call->localUuid;
    info.remoteNumber = number;
    info.remoteName = name;
    info.direction = kDirectionIn;
    info.callState = kChannelTalking;
    info.callEpoch = unixSeconds();
    info.answerEpoch = info.callEpoch;
    if (haveOld) {
      info.ccQueue = old.ccQueue;
      info.isVip = old.isVip;
      info.vipLevel = old.vipLevel;
      if (!old.callType.empty()) info.callType = old.callType;
      // The agent's mute goes on with the conversation: the new call is
      // wired without the microphone (its first media report comes after
      // this hand-over).
      if (old.isMuted) {
        info.isMuted = true;
        call->muted.exchange(true);
      }
    }

    common::JsonBuilder b;
    b.set("oldCallId", oldCallId)
        .set("newCallId", info.callId)
        .set("Number", number)
        .set("Name", name)
        .set("channelIndex", static_cast<int32_t>(index));
    appendVipFields(b, info);
    common::EventSystem::getInstance().emit("call-replaced", b);
    if (info.isMuted) {
      logger().info(kComponent, "Replacement call keeps the mute: " + info.callId);
      emitMuteChange(true, &info);
    }
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error creating replacement call: " + e.info());
    if (call && ch.call != call) {
      // Never reached a channel: let the object go off this stack thread.
      pendingDelete.push_back(call);
      spawnDeleteThread();
    }
  }
}

}  // namespace engine
