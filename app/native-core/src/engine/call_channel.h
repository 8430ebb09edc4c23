// One slot of the engine's call table: the call object, its information
// record and its hold/video operation state. Every field is guarded by
// SipManager::channelMutex.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

class ActiveCall;

constexpr int MAX_CHANNELS = 32;

enum CallDirection : int32_t { kDirectionNone = 0, kDirectionIn = 1, kDirectionOut = 2 };

// 1-5 are the stack's invite-session states CALLING..CONFIRMED.
enum ChannelCallState : int32_t {
  kChannelIdle = 0,
  kChannelOutgoing = 1,
  kChannelReceiving = 2,
  kChannelRinging = 3,
  kChannelConnecting = 4,
  kChannelTalking = 5,
  kChannelDisconnected = 7,
};

// What a REFER sent in a call's dialog is for, while its outcome is awaited.
enum ReferPurpose : int32_t { kReferNone = 0, kReferBlind = 1, kReferAttended = 2, kReferPark = 3 };

enum OpRunnerOp : int32_t { kOpNone = 0, kOpHold = 1, kOpUnhold = 2, kOpApplyTx = 3 };

struct OpRunnerState {
  bool wantHold = false;
  bool wantVideoTx = true;
  bool tearingDown = false;
  int32_t opInFlight = kOpNone;
  bool reinvitePending = false;
  bool mediaConfirmed = false;
  bool tsxDone = false;
  bool appliedVideoTx = true;
  int32_t opRetries = 0;
  int64_t opStartMs = 0;
  int64_t opDeadlineMs = 0;
  bool keyframeFollowUpPending = false;
  int64_t lastHoldReplayMs = 0;
  // The HOLD or UNHOLD whose restarts ran out: not started again until the
  // next hold or unhold request (kOpNone otherwise).
  int32_t gaveUpOp = kOpNone;
  // wantHold stands only because the remote party holds the call; its
  // resume clears it again.
  bool wantHoldFromRemote = false;
  // A HOLD or UNHOLD met an INVITE transaction of the stack's own under way
  // (its resend of a re-INVITE refused for a crossing or challenged): the
  // next step waits for that transaction to end, then acts on the wish; at
  // inviteWaitDeadlineMs the start is tried once more and a refusal then
  // fails it.
  bool awaitingInviteEnd = false;
  int64_t inviteWaitDeadlineMs = 0;
  // Set while that last try runs: a refusal is a failure, not a new wait.
  bool inviteWaitOver = false;

  // A hold or unhold request (of the user or the engine): records the wish
  // and lets a given-up operation start again.
  void requestHold(bool want) {
    wantHold = want;
    wantHoldFromRemote = false;
    gaveUpOp = kOpNone;
  }

  // Clears the operation in flight; the wishes, retries and replay marks stay.
  void resetOp() {
    opInFlight = kOpNone;
    reinvitePending = false;
    mediaConfirmed = false;
    tsxDone = false;
    opStartMs = 0;
    opDeadlineMs = 0;
  }
};

struct CallChannelInfo {
  int32_t index = -1;
  std::string callId;       // SIP Call-ID, once known
  std::string localUuid;    // the engine's own identifier (generateUuid)
  std::string sessionUuid;  // the exchange's X-FSUUID, else localUuid
  std::string remoteNumber;
  std::string remoteName;
  int32_t direction = kDirectionNone;
  int32_t callState = kChannelIdle;
  int32_t holdState = 0;
  std::string callType;
  std::string ccQueue;
  bool isVip = false;
  int32_t vipLevel = 0;
  bool isVideoCall = false;
  bool isMuted = false;
  bool isOnHold = false;
  bool videoTxEnabled = true;
  bool isParked = false;
  std::string parkSlot;
  bool isRetrieving = false;
  std::string retrieveSlot;
  bool inConference = false;
  std::string partnerCallId;
  std::string partnerNumber;
  // The other leg of a merge under way (its callId), from the merge request
  // until the bridge thread ends: the resumes of the merge spare it.
  std::string mergePartnerId;
  std::string localNumber;
  std::string localName;
  int64_t callEpoch = 0;
  int64_t ringEpoch = 0;
  int64_t answerEpoch = 0;
  int64_t holdEpoch = 0;
  // A REFER of this call awaiting its outcome (transfers.cpp): what it is
  // for, the CallId its outcome event names, whether the far end took it
  // (2xx) and whether its final sipfrag was a 2xx.
  int32_t referPurpose = kReferNone;
  std::string referEventId;
  bool referAccepted = false;
  bool referSucceeded = false;
};

struct CallChannel {
  ActiveCall* call = nullptr;  // owned until the channel is released
  CallChannelInfo info;
  bool active = false;
  OpRunnerState op;
};

}  // namespace engine
