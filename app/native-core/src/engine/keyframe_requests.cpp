// Key-frame requests toward the remote party: the one INFO with a picture
// fast update (RFC 5168) that a resumed video call sends once it has settled,
// the follow-up thread that sends it, and the call's key-frame quiet period,
// during which its media events ask the local encoder for nothing.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr int64_t FOLLOW_UP_KEYFRAME_QUIET_MS = 8000;
// How often the sleeping follow-up looks whether shutdown has begun.
constexpr int64_t FOLLOW_UP_POLL_MS = 50;

constexpr const char kMediaControlType[] = "application/media_control+xml";
constexpr const char kPictureFastUpdate[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
    "<media_control>\r\n"
    " <vc_primitive>\r\n"
    "  <to_encoder>\r\n"
    "   <picture_fast_update/>\r\n"
    "  </to_encoder>\r\n"
    " </vc_primitive>\r\n"
    "</media_control>\r\n";

common::Logger& logger() { return common::Logger::getInstance(); }

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ActiveCall::extendKeyframeQuietPeriod(int64_t delayMs) {
  const int64_t target = steadyMs() + std::max<int64_t>(delayMs, 0);
  int64_t current = keyframeQuietUntilMs.load();
  while (current < target && !keyframeQuietUntilMs.compare_exchange_weak(current, target)) {
  }
}

bool ActiveCall::sendRemoteKeyframeRequest() {
  try {
    if (getId() < 0) return false;
    sipstack::CallSendRequestParam prm;
    prm.method = "INFO";
    prm.txOption.contentType = kMediaControlType;
    prm.txOption.msgBody.assign(kPictureFastUpdate, sizeof kPictureFastUpdate - 1);
    sendRequest(prm);
    logger().info("ActiveCall", "Sent one-shot remote keyframe INFO (FIR), uuid=" + localUuid);
    return true;
  } catch (const sipstack::Error& e) {
    // The stack refuses the request by throwing; its status is the refusal's.
    logger().warn("ActiveCall", "One-shot remote keyframe INFO failed status=" + std::to_string(e.status) +
                                    " uuid=" + localUuid);
  } catch (...) {
    logger().warn("ActiveCall", "One-shot remote keyframe INFO unknown error, uuid=" + localUuid);
  }
  return false;
}

void SipManager::spawnKeyframeFollowUp(int index) {
  const int64_t delayMs = opTimings_.keyframeFollowUpDelayMs;
  startTrackedThread([this, index, delayMs] { keyframeFollowUpThread(index, delayMs); });
}

void SipManager::keyframeFollowUpThread(int index, int64_t delayMs) {
  // The wait holds no lock; it ends early when shutdown begins.
  const int64_t wakeAt = steadyMs() + delayMs;
  for (int64_t now = steadyMs(); now < wakeAt; now = steadyMs()) {
    if (shuttingDown.load() || !initialized.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(FOLLOW_UP_POLL_MS, wakeAt - now)));
  }
  if (shuttingDown.load() || !initialized.load()) return;
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (index < 0 || index >= MAX_CHANNELS) return;
  CallChannel& ch = channels[index];
  // Nothing is retried: a call held again, busy with another operation or
  // gone by now gets no request.
  if (!ch.active || !ch.call || ch.op.tearingDown || ch.info.isOnHold || !ch.info.isVideoCall ||
      ch.op.opInFlight != kOpNone)
    return;
  ch.call->extendKeyframeQuietPeriod(FOLLOW_UP_KEYFRAME_QUIET_MS);
  ch.call->sendRemoteKeyframeRequest();
}

}  // namespace engine
