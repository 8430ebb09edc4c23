// Transfers: blind (REFER to a number) and attended (REFER with Replaces
// naming the second call's dialog), the two closing entries of the user
// interface, and the REFER's outcome. The outcome is the final NOTIFY's
// sipfrag (2xx: done, else failed; the stack waits a few seconds for it
// after the far end's BYE) or a refused REFER; without a final NOTIFY, a
// REFER the far end took and a call it then ended count as done.
#include <exception>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/call_events.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";

common::Logger& logger() { return common::Logger::getInstance(); }

void emit(const char* name, const common::JsonBuilder& data) { common::EventSystem::getInstance().emit(name, data); }

void emitTransferCompleted(const std::string& callId, const CallChannelInfo& info) {
  common::JsonBuilder b;
  b.set("CallId", callId).set("SessionUuid", info.sessionUuid).set("Status", "success");
  SipManager::appendVipFields(b, info);
  emit("transfer-completed", b);
}

// A null info means that no channel was found for the call; the event then goes out without the
// VIP fields.
void emitTransferFailed(const std::string& callId, const std::string& message, const CallChannelInfo* info) {
  common::JsonBuilder b;
  b.set("CallId", callId).set("Message", message);
  if (info) SipManager::appendVipFields(b, *info);
  emit("transfer-failed", b);
}

// The CallId member carries the comma-separated pair just as the caller passed it; the VIP fields
// are those of the first call.
void emitAttendedCompleted(const std::string& callIds, const CallChannelInfo& first) {
  common::JsonBuilder b;
  b.set("CallId", callIds).set("Status", "success");
  SipManager::appendVipFields(b, first);
  emit("attended-transfer-completed", b);
}

void emitAttendedFailed(const std::string& callIds, const std::string& message, const CallChannelInfo* first) {
  common::JsonBuilder b;
  b.set("CallId", callIds).set("Message", message);
  if (first) SipManager::appendVipFields(b, *first);
  emit("attended-transfer-failed", b);
}

void emitParkFailed(const std::string& callId, const std::string& message, const CallChannelInfo& info) {
  common::JsonBuilder b;
  b.set("CallId", callId).set("Message", message);
  SipManager::appendVipFields(b, info);
  emit("park-failed", b);
}

// 503 with "Service Unavailable" gives "503 Service Unavailable"; an empty reason gives the bare
// code, without a trailing blank.
std::string statusText(int code, const std::string& reason) {
  return std::to_string(code) + (reason.empty() ? "" : " " + reason);
}

// The REFER's final outcome for a channel whose REFER awaited it; clears the
// wait. Park keeps its flags: the far end's BYE ends a parked call.
void finishRefer(CallChannelInfo& info, bool success, const std::string& detail) {
  const std::string id = info.referEventId;
  switch (info.referPurpose) {
    case kReferBlind:
      if (success) {
        logger().info(kComponent, "Blind transfer completed: " + id);
        emitTransferCompleted(id, info);
      } else {
        logger().warn(kComponent, "Blind transfer failed: " + id + " (" + detail + ")");
        emitTransferFailed(id, "Transfer failed: " + detail, &info);
      }
      break;
    case kReferAttended:
      if (success) {
        logger().info(kComponent, "Attended transfer completed: " + id);
        emitAttendedCompleted(id, info);
      } else {
        logger().warn(kComponent, "Attended transfer failed: " + id + " (" + detail + ")");
        emitAttendedFailed(id, "Attended transfer failed: " + detail, &info);
      }
      break;
    case kReferPark:
      if (success) {
        // Returning here skips the clearing below: referPurpose stays kReferPark, by which
        // finishReferAtTeardown later recognises the park and returns true for it.
        info.referSucceeded = true;
        logger().info(kComponent, "Park accepted by orbit " + info.parkSlot + ": " + id);
        return;  // "call-parked" comes with the end of the call
      }
      logger().warn(kComponent, "Park failed: " + id + " (" + detail + ")");
      // A failed park reports two events, "transfer-failed" before "park-failed", and the order is
      // tested. The park flags are dropped because the call was not parked, so its later end must
      // not count as one.
      emitTransferFailed(id, "Transfer failed: " + detail, &info);
      info.isParked = false;
      info.parkSlot.clear();
      emitParkFailed(id, "Park failed: blind transfer error", info);
      break;
    default:
      return;
  }
  // Clearing the purpose makes the outcome a one-time report: a later NOTIFY, or the teardown of
  // the call, finds kReferNone and does nothing.
  info.referPurpose = kReferNone;
  info.referEventId.clear();
  info.referAccepted = false;
}

}  // namespace

// Runs on the call object, which looks up its channel under the lock. With no channel left the
// status is only logged. onTransferStatus takes the same mutex again, which works because it is
// recursive.
void ActiveCall::onCallTransferStatus(sipstack::OnCallTransferStatusParam& prm) {
  if (!owner) return;
  common::LockGuard<common::RecursiveMutex> lock(owner->channelMutex);
  const int index = findOwnChannel();
  logger().info("ActiveCall", "Transfer status " + statusText(prm.statusCode, prm.reason) +
                                  (prm.finalNotify ? " (final)" : "") + " uuid=" + localUuid);
  if (index >= 0) owner->onTransferStatus(index, prm.statusCode, prm.reason, prm.finalNotify);
}

void SipManager::onTransferStatus(int index, int statusCode, const std::string& reason, bool final) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (index < 0 || index >= MAX_CHANNELS || !channels[index].active) return;
  CallChannelInfo& info = channels[index].info;
  if (info.referPurpose == kReferNone) return;
  // A status that is not final never settles the outcome. A 202 is remembered for a call that ends
  // without a final NOTIFY; a 100 after it leaves the mark standing.
  if (!final) {
    if (statusCode >= 200 && statusCode < 300) info.referAccepted = true;
    return;
  }
  // A final 200 completes the transfer. A final 503 fails it, and its text ends up in the event,
  // as in "Transfer failed: 503 Service Unavailable".
  finishRefer(info, statusCode >= 200 && statusCode < 300, statusText(statusCode, reason));
}

// Settles a REFER still open when its call ends. Takes no lock and does not check the index, so
// the caller has to hold channelMutex and pass a valid channel. True only for a park that
// succeeded.
bool SipManager::finishReferAtTeardown(int index, bool localHangup) {
  CallChannelInfo& info = channels[index].info;
  if (info.referPurpose == kReferNone) return false;
  // Reached without a final NOTIFY (a failing one has ended the wait
  // already): the far end that took the REFER and then ended the call has
  // done it. The agent's own hang-up never completes a transfer.
  const bool success = info.referSucceeded || (info.referAccepted && !localHangup);
  // A park is only settled here, with no event sent and its purpose kept: the return value tells
  // the caller how it went. For example, 202 and then the far end's BYE gives true, 202 and then
  // the agent's hang-up gives false, unless a final 2xx had already set referSucceeded.
  if (info.referPurpose == kReferPark) {
    info.referSucceeded = success;
    return success;
  }
  // The detail is used only on failure, giving "Transfer failed: call ended".
  finishRefer(info, success, "call ended");
  return false;
}

// True means that the REFER was sent, not that the transfer succeeded; that follows as an event.
// The early refusals below only log and return false, while an exception while sending also emits
// "transfer-failed". With suppressCompletion the REFER is tracked as a park, so its success emits
// no "transfer-completed".
bool SipManager::blindTransfer(const std::string& callId, const std::string& target, bool suppressCompletion) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (callId.empty() || target.empty()) {
    logger().error(kComponent, "Blind transfer failed: empty callId or target");
    return false;
  }
  const int index = findChannelIndex(callId);
  if (index < 0) {
    logger().warn(kComponent, "Blind transfer: call not found: " + callId);
    return false;
  }
  CallChannel& ch = channels[index];
  if (!ch.call) {
    logger().warn(kComponent, "Call object null for blind transfer: " + callId);
    return false;
  }
  if (ch.call->terminated.load() == 1) {
    logger().warn(kComponent, "Call already disconnected for blind transfer: " + callId);
    return false;
  }
  if (ch.info.callState == kChannelDisconnected) {
    logger().warn(kComponent, "Call state is DISCONNECTED for blind transfer: " + callId);
    return false;
  }
  std::string description;
  try {
    const std::string host = config.domain.empty() ? config.server : config.domain;
    // The target is a user part: its '#' (feature codes such as *72#2001)
    // escaped as for a call.
    const std::string uri = "sip:" + sipUserPart(target) + "@" + host;
    logger().info(kComponent, "Blind transfer: sending REFER for " + callId + " \u2192 " + uri);
    sipstack::CallOpParam prm;
    prm.opt.audioCount = 1;
    prm.opt.videoCount = 0;
    ch.call->xfer(uri, prm);
    logger().info(kComponent, "Blind transfer: REFER sent " + callId + " \u2192 " + target);
    // The outcome arrives with the REFER's answer and NOTIFYs.
    ch.info.referPurpose = suppressCompletion ? kReferPark : kReferBlind;
    // The wait is recorded only after xfer returned, so an exception starts none. The lock held
    // since the top keeps a status arriving on another thread from being looked at before these
    // fields are set.
    ch.info.referEventId = callId;
    // Reset for each REFER, or a 202 left from an earlier one would let this one count as accepted
    // when the call ends.
    ch.info.referAccepted = false;
    ch.info.referSucceeded = false;
    return true;
  } catch (const sipstack::Error& e) {
    description = e.info();
    logger().error(kComponent, "Blind transfer error: " + description);
  } catch (const std::exception& e) {
    description = e.what();
    logger().error(kComponent, "Blind transfer unexpected error: " + description);
  }
  emitTransferFailed(callId, "Transfer failed: " + description, &ch.info);
  return false;
}

// The first call is sent the REFER, and the second is the one whose dialog it names. As with a
// blind transfer, true only means sent. Each failure here emits "attended-transfer-failed" with
// callIds unchanged.
bool SipManager::attendedTransfer(const std::string& callIds, const std::string& number) {
  (void)number;
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  const size_t comma = callIds.find(',');
  if (callIds.empty() || comma == std::string::npos) {
    emitAttendedFailed(callIds, "Missing comma-separated call IDs for attended transfer", nullptr);
    return false;
  }
  // Split at the first comma without trimming: "a,b" gives "a" and "b", but in "a, b" the blank
  // stays in the second ID and the lookup misses.
  const std::string first = callIds.substr(0, comma);
  const std::string second = callIds.substr(comma + 1);
  int firstIndex = -1;
  int secondIndex = -1;
  // One pass finds both calls, each by its call ID or its local UUID. Free channels are skipped,
  // as they may still hold the data of an earlier call.
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    const CallChannel& ch = channels[i];
    if (!ch.active) continue;
    if (ch.info.callId == first || ch.info.localUuid == first) firstIndex = i;
    if (ch.info.callId == second || ch.info.localUuid == second) secondIndex = i;
  }
  ActiveCall* firstCall = firstIndex >= 0 ? channels[firstIndex].call : nullptr;
  ActiveCall* secondCall = secondIndex >= 0 ? channels[secondIndex].call : nullptr;
  // A channel without a call object counts as not found. If the first channel exists, its VIP
  // fields still go into the failure event.
  if (!firstCall || !secondCall) {
    emitAttendedFailed(callIds, "One or both calls not found for attended transfer",
                       firstIndex >= 0 ? &channels[firstIndex].info : nullptr);
    return false;
  }
  CallChannelInfo& info = channels[firstIndex].info;
  try {
    logger().info(kComponent, "Attended transfer: sending REFER with Replaces for " + first + " \u2192 " + second);
    sipstack::CallOpParam prm;
    prm.opt.audioCount = 1;
    prm.opt.videoCount = 0;
    firstCall->xferReplaces(*secondCall, prm);
    logger().info(kComponent, "Attended transfer: REFER sent " + first + " \u2192 " + second);
    // Only the first call's channel waits for the outcome, since the REFER went out on it. The
    // event ID is the whole pair, so that the outcome names both calls.
    info.referPurpose = kReferAttended;
    info.referEventId = callIds;
    info.referAccepted = false;
    info.referSucceeded = false;
    return true;
  } catch (const std::exception& e) {
    const std::string description = e.what();
    logger().error(kComponent, "Attended transfer error: " + description);
    emitAttendedFailed(callIds, "Attended transfer failed: " + description, &info);
    return false;
  }
}

// Sends no REFER and checks no state: it only emits the closing event. An unknown call gets the
// event too, without VIP fields, and the result is true either way.
bool SipManager::completeTransfer(const std::string& callId) {
  common::JsonBuilder b;
  b.set("CallId", callId).set("Status", "success");
  {
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    const int index = findChannelIndex(callId);
    if (index >= 0) appendVipFields(b, channels[index].info);
  }
  emit("transfer-completed", b);
  return true;
}

bool SipManager::cancelTransfer(const std::string& callId) {
  CallChannelInfo found;
  bool haveChannel = false;
  {
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    const int index = findChannelIndex(callId);
    if (index >= 0) {
      // Copied, because the event below is built after the lock is released, when the channel may
      // already have changed.
      found = channels[index].info;
      haveChannel = true;
    }
  }
  // The call is taken off hold before the event goes out. The result is not looked at:
  // "transfer-failed" with the message "cancelled" follows in either case, also for an unknown
  // call.
  unholdCall(callId);
  emitTransferFailed(callId, "cancelled", haveChannel ? &found : nullptr);
  return true;
}

}  // namespace engine
