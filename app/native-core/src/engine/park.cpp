// Park and retrieve: a connected call is referred to a park orbit of the
// exchange, and a parked caller is fetched back by a call whose INVITE names
// the parked session (X-valto-connect-uuid). A park counts only when the
// orbit took the REFER; the end of the call then reports "call-parked" and
// the call still goes to the call history.
#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/call_events.h"
#include "engine/sip_manager.h"
#include "store/cdr_manager.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";

common::Logger& logger() { return common::Logger::getInstance(); }

void emit(const char* name, const common::JsonBuilder& data) { common::EventSystem::getInstance().emit(name, data); }

// info is null while no channel has been found for the call; the VIP fields are then left out of
// the event.
void emitParkFailed(const std::string& callId, const std::string& message, const CallChannelInfo* info) {
  common::JsonBuilder b;
  b.set("CallId", callId).set("Message", message);
  if (info) SipManager::appendVipFields(b, *info);
  emit("park-failed", b);
}

// The early "retrieve-parked-failed": Number and SessionUuid only when given.
void emitRetrieveFailed(const std::string* number, const std::string* sessionUuid, const std::string& message) {
  common::JsonBuilder b;
  if (number) b.set("Number", *number);
  if (sessionUuid) b.set("SessionUuid", *sessionUuid);
  b.set("Message", message);
  emit("retrieve-parked-failed", b);
}

}  // namespace

// A true result means only that the transfer was started. Whether the orbit took the call is
// settled in finishSpecialCall, when the call ends. Each refusal here emits "park-failed" and
// returns false with the channel unchanged.
bool SipManager::parkCall(const std::string& callId, const std::string& parkTarget) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  logger().info(kComponent, "Park call: " + callId + " to orbit " + parkTarget);
  if (callId.empty()) {
    logger().error(kComponent, "Park failed: empty callId");
    emitParkFailed("", "Park failed: missing call ID", nullptr);
    return false;
  }
  if (parkTarget.empty()) {
    logger().error(kComponent, "Park failed: empty park target for call " + callId);
    emitParkFailed(callId, "Park failed: missing park orbit number", nullptr);
    return false;
  }
  if (!initialized.load() || !callAccount_) {
    logger().error(kComponent, "Park failed: Please Check Your Extention Configuration");
    emitParkFailed(callId, "Park failed: Please Check Your Extention Configuration", nullptr);
    return false;
  }
  const int index = findChannelIndex(callId);
  if (index < 0) {
    logger().error(kComponent, "Park failed: call not found: " + callId);
    emitParkFailed(callId, "Park failed: call not found or already ended", nullptr);
    return false;
  }
  CallChannel& ch = channels[index];
  // isParked is set as soon as a park is requested, not when it has succeeded, so it also marks a
  // park still under way and keeps a second REFER from being started.
  if (ch.info.isParked) {
    logger().warn(kComponent, "Park already pending for call: " + callId);
    emitParkFailed(callId, "Park already in progress", &ch.info);
    return false;
  }
  const int32_t state = ch.info.callState;
  if (state == kChannelDisconnected) {
    logger().warn(kComponent, "Park failed: call already disconnected: " + callId);
    emitParkFailed(callId, "Park failed: call already ended", &ch.info);
    return false;
  }
  // A REFER needs an established call, so the states before the answer are refused. The hold state
  // is not looked at here.
  if (state == kChannelOutgoing || state == kChannelReceiving || state == kChannelRinging) {
    logger().warn(kComponent,
                  "Park failed: call not yet connected (state=" + std::to_string(state) + "): " + callId);
    emitParkFailed(callId, "Park failed: call is not yet connected", &ch.info);
    return false;
  }
  if (!ch.call) {
    logger().error(kComponent, "Park failed: call object is null: " + callId);
    emitParkFailed(callId, "Park failed: internal error (null call object)", &ch.info);
    return false;
  }
  // Flag and slot are set before blindTransfer, so that whatever runs inside it already sees this
  // call as a park. A failed transfer takes both back.
  ch.info.isParked = true;
  ch.info.parkSlot = parkTarget;
  if (blindTransfer(callId, parkTarget, true)) return true;
  // Looks the channel up afresh and undoes the mark only while the slot is still active, since the
  // call may have ended during the transfer.
  if (channels[index].active) {
    channels[index].info.isParked = false;
    channels[index].info.parkSlot.clear();
  }
  emitParkFailed(callId, "Park failed: blind transfer error", &channels[index].info);
  return false;
}

// Dials the parked caller with an audio-only call and marks its channel as a retrieve. The result
// is the new call's localUuid, or an empty string after "retrieve-parked-failed". channelMutex is
// taken in separate stretches, so the session is reserved in pendingRetrieveSessions to cover the
// gaps between them.
std::string SipManager::retrieveParkedCall(const std::string& number, const std::string& sessionUuid,
                                           const std::string& parkSlot, const std::string& name) {
  logger().info(kComponent, "Retrieve parked call: number=" + number + " sessionUuid=" + sessionUuid +
                                " trackSlot=" + parkSlot);
  if (number.empty()) {
    logger().error(kComponent, "Retrieve parked call failed: empty remote number");
    emitRetrieveFailed(nullptr, nullptr, "Missing caller number for unpark");
    return "";
  }
  if (sessionUuid.empty()) {
    logger().error(kComponent, "Retrieve parked call failed: empty session UUID");
    emitRetrieveFailed(&number, nullptr, "Missing session UUID for unpark (X-valto-connect-uuid)");
    return "";
  }
  bool ready = initialized.load();
  if (ready) {
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    ready = callAccount_ != nullptr;
  }
  if (!ready) {
    logger().error(kComponent, "Retrieve parked call failed: not initialized");
    emitRetrieveFailed(&number, &sessionUuid, "Please Check Your Extention Configuration");
    return "";
  }
  {
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    // Two places can show a retrieve under way: the set, from the reservation on, and a channel
    // marked isRetrieving, once the call has been placed.
    bool busy = pendingRetrieveSessions.count(sessionUuid) > 0;
    for (const CallChannel& ch : channels)
      if (ch.active && ch.info.isRetrieving && ch.info.sessionUuid == sessionUuid) busy = true;
    if (busy) {
      logger().warn(kComponent, "Retrieve already in progress for session: " + sessionUuid);
      emitRetrieveFailed(&number, &sessionUuid, "Retrieve already in progress for this parked call");
      return "";
    }
    // Reserved before makeCall, because the lock is released at the end of this block and a second
    // request for the same session could otherwise dial too. The entry goes when dialling fails,
    // when the call is answered, or when it ends unanswered.
    pendingRetrieveSessions.insert(sessionUuid);
  }
  // The session UUID is passed twice: as the new channel's own session and as the connect UUID
  // that startOutgoingCall writes into the INVITE header.
  const std::string localUuid = makeCall(number, name.empty() ? "Parked Call" : name, false, sessionUuid, sessionUuid);
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  // makeCall has already emitted its own call error by now, so a failed dial produces two events:
  // that one and "retrieve-parked-failed".
  if (localUuid.empty()) {
    pendingRetrieveSessions.erase(sessionUuid);
    logger().error(kComponent, "Retrieve parked call failed: makeCall returned empty");
    emitRetrieveFailed(&number, &sessionUuid, "Failed to dial parked caller for retrieval");
    return "";
  }
  // makeCall returns no index, so the channel is found again by its localUuid. If the call has
  // gone in the meantime, nothing is marked.
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    CallChannel& ch = channels[i];
    if (!ch.active || ch.info.localUuid != localUuid) continue;
    ch.info.isRetrieving = true;
    // Without a slot the dialled number stands in for it: number "701" with an empty parkSlot
    // gives retrieveSlot "701".
    ch.info.retrieveSlot = parkSlot.empty() ? number : parkSlot;
    logger().info(kComponent, "Retrieve-pending channel [" + std::to_string(i) + "] number=" + number);
    break;
  }
  return localUuid;
}

// Does nothing for a call that is not a retrieve. Clearing isRetrieving at the end makes the event
// go out once per call and keeps finishSpecialCall from treating a later hang-up as a failed
// retrieve. The index must be valid, and the answer time must already be in info, as the event
// takes it from there.
void SipManager::onRetrieveAnswered(int index) {
  CallChannelInfo& info = channels[index].info;
  if (!info.isRetrieving) return;
  logger().info(kComponent, "Parked call retrieved from orbit " + info.retrieveSlot + " callId=" + info.callId);
  common::JsonBuilder b;
  b.set("CallId", info.callId)
      .set("ParkSlot", info.retrieveSlot)
      .set("Number", info.remoteNumber)
      .set("Name", info.remoteName)
      .set("SessionUuid", info.sessionUuid)
      .set("Status", "retrieved")
      .set("Direction", "OUT")
      .set("CallEpoch", info.callEpoch)
      .set("AnswerEpoch", info.answerEpoch);
  appendVipFields(b, info);
  emit("parked-call-retrieved", b);
  pendingRetrieveSessions.erase(info.sessionUuid);
  info.isRetrieving = false;
}

// Returns true when the end of the call has been reported here as a park or a failed retrieve, and
// false when it is still to be treated as an ordinary end. The channel's info must still be
// intact, because the slots and the local identity are read from it, not from ended.
bool SipManager::finishSpecialCall(int index, const EndedCall& ended, bool localHangup) {
  CallChannelInfo& info = channels[index].info;
  // Runs for every call that gets here, parked or not, before any branch can return. Its result is
  // used only when the call was being parked.
  const bool parked = finishReferAtTeardown(index, localHangup);
  if (info.isParked) {
    if (parked) {
      logger().info(kComponent, "Call parked successfully: " + ended.callId + " \u2192 orbit " + info.parkSlot);
      common::JsonBuilder b;
      b.set("CallId", ended.callId)
          .set("ParkSlot", info.parkSlot)
          .set("Status", "parked")
          .set("SessionUuid", ended.sessionUuid)
          .set("Number", ended.number)
          .set("Name", ended.name)
          .set("Direction", ended.direction)
          .set("CallEpoch", ended.callEpoch)
          .set("AnswerEpoch", ended.answerEpoch);
      appendVipFields(b, ended.isVip, ended.vipLevel, ended.ccQueue);
      emit("call-parked", b);
      // Caller data comes from ended, while the agent's own number and name come from the channel.
      store::CdrManager::getInstance().onCallEnded(ended.callId, ended.number, ended.name, ended.direction,
                                                   ended.callEpoch, ended.answerEpoch, info.localNumber,
                                                   info.localName);
      return true;
    }
    // The orbit never took the call (REFER unanswered, caller gone first):
    // an ordinary end after the park's failure.
    logger().warn(kComponent, "Park failed: call ended before the orbit took it: " + ended.callId);
    common::JsonBuilder b;
    b.set("CallId", ended.callId).set("Message", "Park failed: call already ended");
    appendVipFields(b, ended.isVip, ended.vipLevel, ended.ccQueue);
    emit("park-failed", b);
    return false;
  }
  // An answerEpoch of 0 means the call was never answered. An answered retrieve has had its flag
  // cleared by onRetrieveAnswered and ends like any other call.
  if (info.isRetrieving && info.answerEpoch == 0) {
    // Frees the session, so that the same parked caller can be tried again.
    pendingRetrieveSessions.erase(info.sessionUuid);
    logger().warn(kComponent, "Retrieve failed: call to park orbit " + info.retrieveSlot +
                                  " disconnected before answer. callId=" + ended.callId);
    common::JsonBuilder b;
    b.set("CallId", ended.callId)
        .set("ParkSlot", info.retrieveSlot)
        .set("Status", "failed")
        .set("Message", "Park slot empty or call already retrieved");
    appendVipFields(b, ended.isVip, ended.vipLevel, ended.ccQueue);
    emit("retrieve-parked-failed", b);
    // This branch reports the disconnect itself, after the retrieve failure, whereas the
    // successful park above sends "call-parked" and no disconnect from here.
    emitCallDisconnected(ended, "Park retrieve failed");
    return true;
  }
  return false;
}

}  // namespace engine
