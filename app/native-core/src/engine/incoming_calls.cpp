// Incoming calls: admission or refusal of an INVITE, the channel it takes,
// the 180, the ring tone, the announcement and the automatic answer.
#include <chrono>
#include <thread>

#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/call_events.h"
#include "engine/sip_account.h"
#include "engine/sip_headers.h"
#include "engine/sip_manager.h"
#include "engine/thread_registration.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";
constexpr auto AUTO_ANSWER_DELAY = std::chrono::seconds(1);
// The final response to an INVITE that cannot be taken on.
constexpr int kServerErrorCode = 500;

common::Logger& logger() { return common::Logger::getInstance(); }

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool isVipQueue(const std::string& queue) {
  const size_t first = queue.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const size_t last = queue.find_last_not_of(" \t\r\n");
  std::string q = queue.substr(first, last - first + 1);
  if (q.size() < 3) return false;
  for (char& c : q)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return q.compare(q.size() - 3, 3, "_av") == 0;
}

void SipManager::refuseIncomingCall(sipstack::Account& account, int callId, int statusCode) {
  // A stack object of its own for the one response; it gets no report but
  // the DISCONNECTED of its refusal, which it ignores.
  sipstack::Call refusal(account, callId);
  sipstack::CallOpParam prm;
  prm.statusCode = statusCode;
  refusal.hangup(prm);
}

void SipManager::onIncomingCall(sipstack::Account& acc, int callId, const std::string& rawInvite) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  try {
    if (!callAccount_) {
      // The account is being replaced or removed: the INVITE still gets a
      // final response.
      logger().warn(kComponent, "Rejecting incoming call — no account");
      refuseIncomingCall(acc, callId, kServerErrorCode);
      return;
    }
    if (&acc != callAccount_) {
      // An INVITE that reached an account on its way out (replaced while
      // this delivery waited): that account may be gone by the time the call
      // would use it.
      logger().warn(kComponent, "Rejecting incoming call — its account has been replaced");
      refuseIncomingCall(acc, callId, kServerErrorCode);
      return;
    }
    if (shuttingDown.load()) {
      logger().warn(kComponent, "Rejecting incoming call — SIP engine is shutting down");
      try {
        refuseIncomingCall(acc, callId, 503);
      } catch (...) {
      }
      return;
    }
    const int index = freeChannelIndex();
    if (index < 0) {
      logger().error(kComponent, "No free channel for incoming call, rejecting");
      refuseIncomingCall(acc, callId, 486);
      return;
    }
    if (config.singleCallMode && anyChannelActive()) {
      logger().warn(kComponent, "Single call mode: rejecting additional call");
      refuseIncomingCall(acc, callId, 486);
      return;
    }

    auto* call = new ActiveCall(acc, callId);
    call->owner = this;
    call->localUuid = generateUuid();
    sipstack::CallInfo ci;
    try {
      ci = call->getInfo();
    } catch (const sipstack::Error& e) {
      // Not attached to a channel: answer the INVITE and let the object go.
      logger().error(kComponent, "Error handling incoming call: " + e.info());
      try {
        sipstack::CallOpParam prm;
        prm.statusCode = kServerErrorCode;
        call->hangup(prm);
      } catch (const sipstack::Error& refusal) {
        logger().error(kComponent, "Error handling incoming call: " + refusal.info());
      }
      pendingDelete.push_back(call);
      spawnDeleteThread();
      return;
    }
    const std::string remoteNumber = userFromUri(ci.remoteUri);
    const std::string remoteName = displayNameFromUri(ci.remoteUri);
    const bool videoOffered = ci.remVideoCount > 0;
    call->remoteName = remoteName;
    call->remoteNumber = remoteNumber;
    call->isVideoCall = videoOffered;

    CallChannel& ch = channels[index];
    ch.call = call;
    ch.active = true;
    ch.op = OpRunnerState{};
    ch.info = CallChannelInfo{};
    CallChannelInfo& info = ch.info;
    info.index = index;
    info.callId = ci.callIdString;
    info.localUuid = call->localUuid;

    const std::string fsUuid = headerValue(rawInvite, "X-FSUUID");
    info.sessionUuid = fsUuid.empty() ? call->localUuid : fsUuid;
    if (!fsUuid.empty())
      logger().info(kComponent, "Incoming call FS session uuid=" + fsUuid + " callId=" + info.callId);

    info.remoteNumber = remoteNumber;
    info.remoteName = remoteName;
    info.localNumber = userFromUri(ci.localUri);
    info.localName = displayNameFromUri(ci.localUri);
    info.direction = kDirectionIn;
    info.callState = kChannelReceiving;
    info.isVideoCall = videoOffered;
    info.callEpoch = unixSeconds();

    info.ccQueue = headerValue(rawInvite, "CC_Q");
    info.isVip = isVipQueue(info.ccQueue);
    info.vipLevel = info.isVip ? 10 : 0;
    if (info.isVip) info.callType = "AV";

    logger().info(kComponent, "Incoming call [" + std::to_string(index) + "] from " + info.remoteNumber +
                                  " callId=" + info.callId + (info.isVip ? " queueVIP=1 CC_Q=" + info.ccQueue : ""));

    try {
      sipstack::CallOpParam prm;
      prm.statusCode = 180;
      call->answer(prm);  // its EARLY report ("call-ringing") runs on this thread
    } catch (const sipstack::Error& e) {
      logger().error(kComponent, "Error sending ringing: " + e.info());
    }

    if (config.autoAnswer) {
      std::thread([this, id = info.callId] { autoAnswerThread(id); }).detach();
    }
    startRingTone();

    // The call may have ended while its 180 went out.
    if (!ch.active || ch.call != call) return;
    if (ch.info.isVip) emitVipCallIncoming(ch.info);
    emitIncomingCall(ch.info);
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error handling incoming call: " + e.info());
  }
}

void SipManager::autoAnswerThread(const std::string& callId) {
  registerPjThread();
  std::this_thread::sleep_for(AUTO_ANSWER_DELAY);
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (shuttingDown.load() || !initialized.load()) return;
  const int index = findChannelByCallId(callId);
  if (index < 0) return;
  ActiveCall* call = channels[index].call;
  if (!call || call->terminated.load() == 1) return;
  try {
    // The agent talks to one party at a time: the others go on hold first.
    autoHoldOtherCalls(callId);
    sipstack::CallOpParam prm;
    prm.statusCode = 200;
    prm.opt.audioCount = 1;
    prm.opt.videoCount = 0;
    prm.opt.textCount = 0;
    call->answer(prm);
    logger().info(kComponent, "Auto-answered call: " + callId);
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Auto-answer failed: " + e.info());
  } catch (...) {
    logger().error(kComponent, "Auto-answer failed with unknown error");
  }
}

}  // namespace engine
