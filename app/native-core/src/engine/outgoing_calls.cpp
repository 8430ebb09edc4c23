// Outgoing calls: makeCall with its checks, the INVITE and its headers, the
// null-device retry, and the auto-hold of the agent's other talking calls.
#include <cctype>
#include <cstdio>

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

// A refused number as a log can show it: control bytes as \xHH.
std::string printable(const std::string& text) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up compare as 128 to 255 and pass
  // through unchanged. As a signed char they would be negative, count as control bytes and break
  // up UTF-8 text. A newline comes out as the four characters \x0A.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Accepts ASCII letters and digits, the marks in kMarks and complete %HH escapes; the first other
// character refuses the whole number. That keeps "@", ":", "<", spaces and line breaks out of the
// URI that startOutgoingCall puts together by plain concatenation.
bool isDialableNumber(const std::string& number) {
  if (number.empty()) return false;
  static const std::string kMarks = "-_.!~*'()&=+$,;?/#";
  for (size_t i = 0; i < number.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(number[i]);
    if (std::isalnum(c) || kMarks.find(static_cast<char>(c)) != std::string::npos) continue;
    // Both hex digits must lie inside the string: in "12%23" the "%" is at 2 and 4 < 5 holds,
    // while "12%2" fails with 4 < 4 and is refused.
    if (c == '%' && i + 2 < number.size() && std::isxdigit(static_cast<unsigned char>(number[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(number[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// A "#" passes isDialableNumber but may not stand unescaped in the user part of a SIP URI, so
// "*21#" becomes "*21%23". A "%" is copied as it is, because the check lets it through only as
// part of an escape, and escaping it again would change the number.
std::string sipUserPart(const std::string& number) {
  std::string user;
  for (char c : number) user += c == '#' ? std::string("%23") : std::string(1, c);
  return user;
}

// Sends the INVITE through the stack and catches nothing: a sipstack::Error reaches
// SipManager::makeCall, which decides on the retry and the clean-up.
void ActiveCall::startOutgoingCall(const std::string& number, bool withVideo, const std::string& firstTag,
                                   const std::string& secondTag) {
  const common::SipConfig& c = owner->config;
  const std::string host = c.domain.empty() ? c.server : c.domain;
  const std::string destination = "<sip:" + sipUserPart(number) + "@" + host + ">";
  sipstack::CallOpParam prm;
  prm.opt.audioCount = 1;
  prm.opt.videoCount = withVideo ? 1 : 0;
  prm.opt.textCount = 0;
  prm.opt.reqKeyframeMethod = sipstack::PJSUA_VID_REQ_KEYFRAME_RTCP_PLI;
  // The header goes out only when secondTag is the literal "connectcall" and firstTag holds the
  // session's UUID; an ordinary call passes two empty strings.
  if (secondTag == "connectcall" && !firstTag.empty()) {
    prm.txOption.headers.push_back({"X-valto-connect-uuid", firstTag});
    common::Logger::getInstance().info("ActiveCall", "Unpark connect header X-valto-connect-uuid=" + firstTag);
  }
  common::Logger::getInstance().info("ActiveCall", "Creating call to: " + destination);
  makeCall(destination, prm);
}

// Returns the new call's localUuid, or an empty string after an error event. channelMutex stays
// locked throughout, so no other thread that takes it can claim the slot between freeChannelIndex
// and ch.active = true.
std::string SipManager::makeCall(const std::string& number, const std::string& name, bool isVideo,
                                 const std::string& sessionUuid, const std::string& connectUuid) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (!callAccount_ || !initialized.load()) {
    logger().error(kComponent, "Cannot make call: not initialized or no account");
    emitCallError("Please Check Your Extention Configuration");
    return "";
  }
  // The number becomes the user part of the Request-URI and of the To
  // header: anything that would need escaping there (or could end a header
  // line) is refused before a channel is taken or another call is held.
  if (!isDialableNumber(number)) {
    logger().error(kComponent, "Error making call to " + printable(number) + ": invalid number");
    emitCallError("Call failed: invalid number");
    return "";
  }
  const int index = freeChannelIndex();
  if (index < 0) {
    logger().error(kComponent, "No free channel for outgoing call");
    emitCallError("Maximum calls reached");
    return "";
  }
  // Collects just the channels whose hold wish is new, so that a failed call does not resume one
  // that was already meant to be held.
  std::vector<int> heldForThisCall;
  autoHoldOtherCalls("", &heldForThisCall);

  // From here on the local flag counts, not isVideo: the call object, the channel and the INVITE's
  // video count must agree after a downgrade to audio.
  bool video = isVideo;
  if (video && !videoAvailable) {
    logger().info(kComponent, "Video call to " + number + " downgraded to audio-only (" + videoUnavailableReason + ")");
    emitVideoUnavailable("", sessionUuid, number, videoUnavailableReason);
    video = false;
  }

  auto* call = new ActiveCall(*callAccount_, -1);
  call->owner = this;
  call->localUuid = generateUuid();
  call->remoteName = name.empty() ? number : name;
  call->remoteNumber = number;
  call->isVideoCall = video;
  call->videoTxActive.exchange(video);
  {
    // The leg is listed before the INVITE goes out, and in a scope of its own so that
    // outboundLegsMutex is not held while the stack works. The failure path takes it out again by
    // localUuid.
    common::LockGuard<common::Mutex> legs(outboundLegsMutex);
    outboundLegs.push_back({call->localUuid, sessionUuid, number});
  }

  CallChannel& ch = channels[index];
  ch.call = call;
  ch.active = true;
  // A fresh state drops the hold wish, retry count and deadlines of the slot's previous call.
  ch.op = OpRunnerState{};
  ch.op.wantVideoTx = video;
  // Wish and applied state start out equal, so advanceOp sees no difference and starts no APPLY_TX
  // for a camera state the call already begins with.
  ch.op.appliedVideoTx = video;
  ch.info = CallChannelInfo{};
  CallChannelInfo& info = ch.info;
  info.index = index;
  info.localUuid = call->localUuid;
  info.sessionUuid = sessionUuid;
  info.remoteNumber = call->remoteNumber;
  info.remoteName = call->remoteName;
  info.localNumber = config.username;
  info.localName = config.displayName.empty() ? config.username : config.displayName;
  info.isVideoCall = video;
  info.videoTxEnabled = video;
  info.direction = kDirectionOut;
  info.callState = kChannelOutgoing;
  // A copy, because the failure path still needs the value after it has cleared info and deleted
  // the call object.
  const std::string localUuid = call->localUuid;

  try {
    if (!connectUuid.empty()) {
      call->startOutgoingCall(number, video, connectUuid, "connectcall");
      logger().info(kComponent, "Outbound connectcall to " + number + " uuid=" + connectUuid);
    } else {
      call->startOutgoingCall(number, video, "", "");
    }
    logger().info(kComponent,
                  "Outbound call [" + std::to_string(index) + "] to " + number + " sessionUuid=" + sessionUuid);
    return localUuid;
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error making call to " + number + ": " + e.info());
    const std::string firstFailure = e.info();
    // Only these two audio device errors are worth a second try, and only if the null device is
    // not in use yet. If the retry fails as well, its error is just logged; the event reports
    // firstFailure.
    if ((e.status == sipstack::kEAudNoDefaultDev || e.status == sipstack::kEAudRecOpenFailed) &&
        !usingNullSoundDevice()) {
      logger().warn(kComponent, "Audio device error during call — switching to null device and retrying");
      useNullSoundDevice();
      try {
        call->startOutgoingCall(number, video, "", "");
        logger().info(kComponent, "Outbound call [" + std::to_string(index) + "] to " + number +
                                      " succeeded after null device fallback");
        return localUuid;
      } catch (const sipstack::Error& retry) {
        logger().error(kComponent, "Retry also failed: " + retry.info());
      }
    }
    // Not placed: the channel is free again, the object never reached the
    // stack, and the calls held for this one are resumed.
    if (ch.call == call) {
      // The slot lets go of the pointer before the delete below, so that the channel does not
      // refer to a freed object.
      ch.call = nullptr;
      ch.active = false;
      ch.info = CallChannelInfo{};
    }
    delete call;
    {
      common::LockGuard<common::Mutex> legs(outboundLegsMutex);
      outboundLegs.remove_if([&](const OutboundLeg& leg) { return leg.localUuid == localUuid; });
    }
    resumeCallsHeldFor(heldForThisCall);
    emitCallError("Call failed: " + firstFailure);
    return "";
  }
}

// Sets a hold wish on the other talking calls and lets advanceOp start the re-INVITE, without
// waiting for the hold to complete. The call named by keepId and its conference or merge partner
// are left alone.
void SipManager::autoHoldOtherCalls(const std::string& keepId, std::vector<int>* asked) {
  std::string partner;
  const int keep = findChannelIndex(keepId);
  if (keep >= 0 && channels[keep].info.inConference) partner = channels[keep].info.partnerCallId;
  // A leg of a merge under way keeps its partner too.
  if (keep >= 0 && partner.empty()) partner = channels[keep].info.mergePartnerId;
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    CallChannel& ch = channels[i];
    if (!ch.active) continue;
    if (ch.info.callId == keepId || (!keepId.empty() && ch.info.localUuid == keepId)) continue;
    if (!partner.empty() && (ch.info.callId == partner || ch.info.localUuid == partner)) continue;
    if (!ch.call || ch.call->terminated.load() == 1 || ch.info.callState != kChannelTalking || ch.info.holdState == 2)
      continue;
    // Read before requestHold changes the wish. A call held by the remote party has holdState 3
    // and so gets this far, but onCallMediaState has set wantHold for it, so it normally does not
    // enter the list.
    const bool newlyAsked = !ch.op.wantHold;
    ch.op.requestHold(true);
    advanceOp(i);
    logger().info(kComponent, "Auto-hold requested [" + std::to_string(i) + "] callId=" + ch.info.callId +
                                  " (switching to " + keepId + ")");
    if (asked && newlyAsked) asked->push_back(i);
  }
}

}  // namespace engine
