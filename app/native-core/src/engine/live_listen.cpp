// Live listen: an audio-only call to an extension of the exchange that names
// the session to listen to in X-LiveCallSession. Once placed it is an
// ordinary outgoing call; its channel is marked by callType "LIVELISTEN".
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

// Places and ends the listening call. liveListen checks its input, hangs up an older listen, finds
// a free channel, puts the other calls on hold and then dials; a stack error after that point
// releases the channel and resumes the calls it held. Failures it handles are reported as
// "live-listen-error" and return an empty string, while success returns the channel's localUuid.
// stopLiveListen hangs up by id and reports the end.
constexpr const char* kComponent = "SipManager";
// Also the search key by which liveListen finds an older listen, so the channel has to be claimed
// with this same value.
constexpr const char* kLiveListenType = "LIVELISTEN";
constexpr const char* kSessionHeader = "X-LiveCallSession";

common::Logger& logger() { return common::Logger::getInstance(); }

void emitLiveListenError(const std::string& message) {
  common::EventSystem::getInstance().emit("live-listen-error", common::JsonBuilder().set("Message", message));
}

}  // namespace

std::string SipManager::liveListen(const std::string& extension, const std::string& sessionId) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  // These three checks come before anything is changed, so a refused request leaves a running
  // listen and the other calls as they are.
  if (!callAccount_ || !initialized.load()) {
    logger().error(kComponent, "Cannot start live listen: not initialized or no account");
    emitLiveListenError("Please Check Your Extention Configuration");
    return "";
  }
  if (extension.empty()) {
    logger().error(kComponent, "Cannot start live listen: user extension is empty");
    emitLiveListenError("Missing user extension for live listen");
    return "";
  }
  if (sessionId.empty()) {
    logger().error(kComponent, "Cannot start live listen: live session id is empty");
    emitLiveListenError("Missing live session identifier for live listen");
    return "";
  }

  // One live listen at a time: the older one is hung up; its channel stays
  // taken until its own teardown.
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    const CallChannel& old = channels[i];
    if (!old.active || old.info.callType != kLiveListenType) continue;
    // The localUuid stands in while the channel has no callId yet.
    const std::string id = old.info.callId.empty() ? old.info.localUuid : old.info.callId;
    logger().info(kComponent, "Disconnecting existing Live Listen call before starting new one: " + id);
    // channelMutex is recursive, so it may stay locked here even if the hangup takes it again.
    hangupCall(id);
  }

  // Looked up before the other calls are held, so a full channel table puts nobody on hold. The
  // older listen has been hung up by then, even if this fails.
  const int index = freeChannelIndex();
  if (index < 0) {
    logger().error(kComponent, "No free channel for live listen");
    emitLiveListenError("Maximum calls reached");
    return "";
  }
  std::vector<int> heldForThisCall;
  autoHoldOtherCalls("", &heldForThisCall);

  CallChannel& ch = channels[index];
  // Stays null if claiming the channel throws, and the cleanup in the catch block is handed that
  // null.
  ActiveCall* call = nullptr;
  try {
    call = claimAudioOnlyChannel(index, extension, "Live Listen: " + sessionId, kLiveListenType);
    // The configured domain takes precedence; the server is used only when the domain is empty.
    const std::string host = config.domain.empty() ? config.server : config.domain;
    const std::string uri = "<sip:" + sipUserPart(extension) + "@" + host + ">";
    sipstack::CallOpParam prm;
    prm.opt.audioCount = 1;
    prm.opt.videoCount = 0;
    prm.opt.textCount = 0;
    prm.txOption.headers.push_back({kSessionHeader, sessionId});
    call->makeCall(uri, prm);

    logger().info(kComponent, "Live Listen call [" + std::to_string(index) + "] to " + uri + " session=" + sessionId);
    common::JsonBuilder b;
    // The same id that is returned, so the caller can match this event to its request.
    b.set("CallId", ch.info.localUuid).set("Extension", extension).set("SessionId", sessionId);
    appendVipFields(b, ch.info);
    common::EventSystem::getInstance().emit("live-listen-started", b);
    return ch.info.localUuid;
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Live listen error: " + e.info());
    releaseUnplacedChannel(index, call);
    resumeCallsHeldFor(heldForThisCall);  // the agent's talking call goes on
    emitLiveListenError("Live listen failed: " + e.info());
    return "";
  }
}

bool SipManager::stopLiveListen(const std::string& callId) {
  // Copied before the hangup, because the "live-listen-ended" event is built after it, when the
  // channel may no longer hold this call's data. For an unknown id the defaults stay, and
  // hangupCall decides the result.
  bool isVip = false;
  int32_t vipLevel = 0;
  std::string ccQueue;
  {
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    const int index = findChannelIndex(callId);
    if (index >= 0) {
      isVip = channels[index].info.isVip;
      vipLevel = channels[index].info.vipLevel;
      ccQueue = channels[index].info.ccQueue;
    }
  }
  // A failed hangup reports no end.
  if (!hangupCall(callId)) return false;
  common::JsonBuilder b;
  b.set("CallId", callId);
  appendVipFields(b, isVip, vipLevel, ccQueue);
  common::EventSystem::getInstance().emit("live-listen-ended", b);
  return true;
}

}  // namespace engine
