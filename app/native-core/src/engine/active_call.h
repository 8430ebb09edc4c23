// The engine's object for one call, on the stack's call class. The stack
// reports everything that happens to the call through the overridden
// handlers (on its callback threads); each logs, updates this object and
// hands the change to the engine, which owns the call channels and emits the
// events. The object also carries the call's audio wiring (mic -> call ->
// speaker on the current sound device), its local recording and its hang-up.
//
// Lifetime: made by the engine entry that admits or places the call, put into
// a call channel, and deleted about 100 ms after its channel was released, on
// the engine's deferred-deletion thread, never inside a stack callback. The
// destructor first detaches the object from the stack (waiting for a
// callback that still runs), then unwires and releases what it holds.
//
// Locks: the wiring fields (audioWired, wiredSlot, audioMedia) and the
// recorders are changed only with SipManager::channelMutex held (the
// media-state and call-state handlers hold it; the device switch and the mute
// entries hold it when they call in). terminated, muted, videoTxActive and
// mediaOpActive are atomics read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/thread_annotations.h"
#include "engine/sip_manager.h"
#include "sipstack/call.h"
#include "sipstack/media.h"


namespace engine {

class SipManager;

// Bytes A-Z a-z 0-9 - _ . are kept, every other byte becomes '_'; the result
// is cut to its first RECORDING_NAME_MAX bytes.
std::string sanitizeFileComponent(const std::string& text);

constexpr size_t RECORDING_NAME_MAX = 80;
constexpr int64_t LOCAL_KEYFRAME_MIN_INTERVAL_MS = 5000;
constexpr int HANGUP_STATUS_CODE = 603;

class ActiveCall : public sipstack::Call {
 public:
  // callId -1 for a call still to be placed (startOutgoingCall).
  ActiveCall(sipstack::Account& account, int callId);
  ~ActiveCall() override;

  // --- Stack callbacks (stack threads) ---
  void onCallState(sipstack::OnCallStateParam& prm) override;
  void onCallTsxState(sipstack::OnCallTsxStateParam& prm) override;
  void onCallMediaState(sipstack::OnCallMediaStateParam& prm) override;
  void onCallReplaced(sipstack::OnCallReplacedParam& prm) override;
  void onCallRxReinvite(sipstack::OnCallRxReinviteParam& prm) override;
  void onCallMediaEvent(sipstack::OnCallMediaEventParam& prm) override;
  // The progress of this call's REFER, handed to the engine (transfers.cpp).
  void onCallTransferStatus(sipstack::OnCallTransferStatusParam& prm) override;

  // Hangs the call up with 603 (CANCEL, BYE or a final response as its state
  // requires). 0 when hung up or already gone, -1 on any other failure.
  // Caller holds channelMutex.
  int terminate();

  // Sends the INVITE to <sip:number@domain-or-server>; with secondTag
  // "connectcall" and a firstTag, one X-valto-connect-uuid header. Stack
  // errors reach the caller. Caller holds channelMutex.
  void startOutgoingCall(const std::string& number, bool withVideo, const std::string& firstTag,
                         const std::string& secondTag);

  // --- Audio wiring (caller holds channelMutex) ---
  // mic -> medium -> speaker for media index slot. true when it connected,
  // false when refused (shutting down) or already connected on that slot.
  // Stack errors reach the caller.
  bool wireAudio(sipstack::AudioMedia& medium, int slot);
  // Removes both connections; never throws.
  void unwireAudio();
  // The first active or held audio medium (of index slot, -1 for any), or
  // nullptr; never throws.
  sipstack::AudioMedia* findActiveAudioMedia(int slot);
  // Wires the call again after a device switch; never throws.
  void reconnectAudioForDeviceSwitch();
  // Stops the microphone's transmission again for a muted call; never throws.
  void reapplyMuteAfterRewire();
  // Camera on or off; true when applied. Never throws.
  bool applyVideoTxIntent(bool on);

  // --- Key-frame requests (caller holds channelMutex) ---
  // One INFO in the call's dialog asking the remote party for a key frame
  // (picture fast update); true when the stack sent it. Never throws.
  bool sendRemoteKeyframeRequest();
  // Moves the key-frame quiet deadline to at least now + delayMs (a negative
  // delay counts as 0); it never moves back.
  void extendKeyframeQuietPeriod(int64_t delayMs);

  // --- Local recording (caller holds channelMutex, or the destructor) ---
  void startLocalRecording(sipstack::AudioMedia& callMedium, sipstack::AudioMedia& captureMedium,
                           const sipstack::CallInfo& info);
  void stopLocalRecording();

  // --- Fields (declaration order is the documented one) ---
  std::string remoteName;    // set by the creator
  std::string remoteNumber;  // set by the creator
  std::string localUuid;     // set by the creator
  std::string callType;      // "BARGE", "LIVELISTEN" or empty
  std::atomic<int32_t> terminated{0};
  bool isVideoCall = false;
  sipstack::AudioMedia* audioMedia = nullptr;  // the stack call's (valid while this object lives)
  std::atomic<bool> muted{false};
  std::atomic<bool> videoTxActive{true};
  std::atomic<bool> mediaOpActive{false};
  std::atomic<int64_t> keyframeQuietUntilMs{0};
  bool hadVideo = false;
  int videoWindowId = -1;
  SipManager* owner = nullptr;  // not owned; set by the creator
  std::unique_ptr<sipstack::AudioMediaRecorder> remoteRecorder;
  std::unique_ptr<sipstack::AudioMediaRecorder> agentRecorder;
  std::string remoteRecordingPath;
  std::string agentRecordingPath;
  int wiredSlot = -1;
  bool audioWired = false;
  int lastVideoStatus = 0;
  std::atomic<int64_t> lastLocalKeyframeMs{0};

 private:
  // The index of the channel holding this object, -1 when none.
  int findOwnChannel() REQUIRES(owner->channelMutex);
};

}  // namespace engine
