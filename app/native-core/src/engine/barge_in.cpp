// Barge-in: a supervisor's call to the exchange that names the extension to
// join (header X-operatordialinbargin), the barge mode sent as one DTMF digit
// on that call, and its hang-up. Apart from its set-up a barge-in call is an
// ordinary outgoing call: its progress and teardown are the usual ones.
#include <array>
#include <vector>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_account.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";
constexpr const char* kBargeHeader = "X-operatordialinbargin";
constexpr const char* kBargeType = "BARGE";

// The names of barge modes 0..3, as the events carry them.
constexpr std::array<const char*, 4> kModeNames = {"silent", "agent-only", "customer-only", "conference"};

common::Logger& logger() { return common::Logger::getInstance(); }

void emitBargeError(const std::string& message) {
  common::JsonBuilder b;
  b.set("Message", message);
  common::EventSystem::getInstance().emit("barging-error", b);
}

void emitBargeError(const std::string& callId, const std::string& message) {
  common::JsonBuilder b;
  b.set("CallId", callId).set("Message", message);
  common::EventSystem::getInstance().emit("barging-error", b);
}

}  // namespace

std::string SipManager::bargeIn(const std::string& target) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (!callAccount_ || !initialized.load()) {
    logger().error(kComponent, "Cannot barge: not initialized or no account");
    emitBargeError("Please Check Your Extention Configuration");
    return "";
  }
  if (target.empty()) {
    logger().error(kComponent, "Cannot barge: target number is empty");
    emitBargeError("Missing target number for barge-in");
    return "";
  }
  // The target becomes the user part of the Request-URI and a header value:
  // anything that would need escaping there is refused before a channel is
  // taken or another call is held.
  if (!isDialableNumber(target)) {
    logger().error(kComponent, "Cannot barge: invalid target number");
    emitBargeError("Barge-in failed: invalid number");
    return "";
  }
  const int index = freeChannelIndex();
  if (index < 0) {
    logger().error(kComponent, "No free channel for barge-in");
    emitBargeError("Maximum calls reached");
    return "";
  }
  std::vector<int> heldForThisCall;
  autoHoldOtherCalls("", &heldForThisCall);

  CallChannel& ch = channels[index];
  ActiveCall* call = nullptr;
  try {
    call = claimAudioOnlyChannel(index, target, "Barge: " + target, kBargeType);
    const std::string host = config.domain.empty() ? config.server : config.domain;
    sipstack::CallOpParam prm(false);  // no default call setting: flags and key-frame methods zero
    prm.opt.audioCount = 1;
    prm.opt.videoCount = 0;
    prm.opt.textCount = 0;
    prm.txOption.headers.push_back({kBargeHeader, target});
    const std::string localUuid = call->localUuid;
    call->makeCall("<sip:" + sipUserPart(target) + "@" + host + ">", prm);
    logger().info(kComponent, "Barge-in call [" + std::to_string(index) + "] to " + target);

    common::JsonBuilder b;
    b.set("CallId", localUuid).set("Number", target);
    appendVipFields(b, ch.info);
    common::EventSystem::getInstance().emit("barge-started", b);
    return localUuid;
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Barge-in error: " + e.info());
    releaseUnplacedChannel(index, call);
    resumeCallsHeldFor(heldForThisCall);  // the agent's talking call goes on
    emitBargeError("Barge-in failed: " + e.info());
    return "";
  }
}

bool SipManager::switchBargeMode(const std::string& callId, uint32_t mode) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (mode >= kModeNames.size()) {
    logger().error(kComponent, "Invalid barge mode: " + std::to_string(static_cast<int32_t>(mode)));
    emitBargeError(callId, "Invalid barge mode (must be 0-3)");
    return false;
  }
  const int index = findChannelIndex(callId);
  if (index < 0) {
    logger().warn(kComponent, "Barge call not found: " + callId);
    return false;
  }
  CallChannel& ch = channels[index];
  if (!ch.call) {
    logger().warn(kComponent, "Call object null for barge mode switch: " + callId);
    return false;
  }
  const std::string digit = std::to_string(mode);
  try {
    ch.call->dialDtmf(digit);
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error switching barge mode: " + e.info());
    emitBargeError(callId, "Barge mode switch failed: " + e.info());
    return false;
  }
  logger().info(kComponent, "Barge mode switched to " + digit + " on call: " + callId);
  const int32_t m = static_cast<int32_t>(mode);
  common::JsonBuilder b;
  b.set("CallId", callId)
      .set("Mode", m)
      .set("ModeName", kModeNames[mode])
      .set("mode", m)
      .set("modeName", kModeNames[mode]);
  appendVipFields(b, ch.info);
  common::EventSystem::getInstance().emit("barge-mode-changed", b);
  return true;
}

bool SipManager::disconnectBarge(const std::string& callId) {
  bool isVip = false;
  int32_t vipLevel = 0;
  std::string ccQueue;
  {
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    const int index = findChannelIndex(callId);
    if (index >= 0) {
      const CallChannelInfo& info = channels[index].info;
      isVip = info.isVip;
      vipLevel = info.vipLevel;
      ccQueue = info.ccQueue;
    }
  }
  const bool result = hangupCall(callId);
  if (result) {
    common::JsonBuilder b;
    b.set("CallId", callId);
    appendVipFields(b, isVip, vipLevel, ccQueue);
    common::EventSystem::getInstance().emit("barging-ended", b);
  }
  return result;
}

}  // namespace engine
