// The SIP core's engine: one process-wide object that owns the SIP stack's
// endpoint, the account, its copy of the configuration, the 32 call channels,
// the sound devices and the ring tone.
//
// Threads and locks (taken in this order, never the reverse):
//   lifecycleMutex (recursive)           start, stop, the account and the
//                                         JavaScript-facing device calls: the
//                                         engine is one per process, and the
//                                         add-on may be used from several
//                                         JavaScript threads (workers)
//     → audio_.audioDeviceMutex (recursive)  sound devices; see media/audio_devices.h
//       → channelMutex (recursive)       the channel table, pendingDelete;
//                                         held for the whole of initialize()
//         → outboundLegsMutex            the placed calls' records
//         → trackedThreadsMutex          the counted background threads
// The logger, the event emitter and the stack's own locks are leaves below
// these. The call-control entries, the stack's call callbacks and the call
// threads take channelMutex. Registration and unregistration take it only to
// withdraw the old account from new calls (and to hand the new one over);
// they never hold it while an account goes, since the stack waits then for
// an incoming-call callback of that account that may wait for channelMutex.
// Forced re-registration takes it not at all; the registration callback
// takes no engine lock. No account operation waits for the registrar. initialized, shuttingDown
// and registered are atomics, read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_builder.h"
#include "common/sip_config.h"
#include "common/thread_annotations.h"
#include "engine/call_channel.h"
#include "engine/codec_priorities.h"
#include "engine/thread_registration.h"
#include "media/audio_devices.h"
#include "media/ring_tone.h"
#include "sipstack/account.h"
#include "sipstack/endpoint.h"

namespace engine {

class SipAccount;
struct EndedCall;

// One placed call, from makeCall until its teardown (guarded by
// SipManager::outboundLegsMutex).
struct OutboundLeg {
  std::string localUuid;
  std::string sessionUuid;
  std::string number;
};

// A contact-centre queue whose name ends in "_av" (any case, blanks and line
// ends around it ignored; at least 3 characters) carries VIP calls.
bool isVipQueue(const std::string& queue);

// Whether number can be dialled: the user part of a SIP URI as it is
// (letters, digits, -_.!~*'()&=+$,;?/ and %HH escapes) or once its '#' are
// escaped (feature codes such as *72#2001); CR, LF, blanks, quotes, '@', ':'
// and '<' '>' cannot.
bool isDialableNumber(const std::string& number);

// A dialable number as the user part of a SIP URI: '#' becomes %23.
std::string sipUserPart(const std::string& number);

// A random version-4 UUID, 36 lower-case characters. Callers hold
// channelMutex (the generator is one process-wide object).
std::string generateUuid();

// "omit" unless given; the decimal value otherwise.
std::string formatOptionalInt(bool given, int32_t value);

// The echo-canceller algorithm code for an echoCanceller setting; unknown
// texts give 4 (WebRTC AEC3) and set *unknown.
unsigned echoCancellerCode(const std::string& name, bool* unknown);

// The OpRunner's deadline and waits. The product runs with these values; the
// C++ tests shorten them (SipManager::setOpRunnerTimingsForTest).
struct OpRunnerTimings {
  int64_t holdOpTimeoutMs = 8000;         // a HOLD or UNHOLD after its start
  int64_t keyframeFollowUpDelayMs = 900;  // a resume's remote key-frame request
};

// One camera of the video device list.
struct VideoDeviceEntry {
  int32_t id = 0;
  std::string name;
  std::string driver;
};

class SipManager : private media::CallAudioHooks {
 public:
  static SipManager& getInstance();

  // --- Start and stop (JavaScript threads; lifecycleMutex inside) ---
  // One at a time: a shutdown that finds the engine already stopped by a
  // concurrent one is the "already shut down" no-op.
  bool initialize(const common::SipConfig& config);
  bool shutdown();
  bool probeEchoCanceller(unsigned algorithm, unsigned clockRate, unsigned channelCount, unsigned samplesPerFrame,
                          unsigned tailMs);

  // --- Account (JavaScript threads, lifecycleMutex inside; callbacks on stack threads) ---
  // Both send what they have to send (REGISTER, un-REGISTER) and return
  // without waiting for an answer; outcomes arrive through onRegState.
  bool registerAccount(const common::SipConfig& config);
  void unregister();
  void forceReRegistration();
  void onRegState(bool registered, int statusCode);
  // The account's incoming-call callback (stack thread): admits the call or
  // answers the INVITE with a final refusal (500 when account is not the
  // current one: none, or one being replaced). account is the callback's own.
  void onIncomingCall(sipstack::Account& account, int callId, const std::string& rawInvite);

  // --- Call reports from ActiveCall (stack threads; channelMutex inside) ---
  void onCallState(int index, const std::string& callId, int state, int lastStatusCode,
                   const std::string& remoteNumber, const std::string& remoteName, const std::string& rawMessage);
  void onInviteTsxTerminal(int index, int statusCode);
  void onCallMediaState(int index, int audioStatus);
  void handleVideoMediaState(int index, bool started, int windowId);
  // An INVITE with Replaces took over the call of channel index (-1 when
  // unknown): the new call takes a free channel (call_replacement.cpp).
  void onCallReplaced(int index, int newCallId, const std::string& remoteNumber, const std::string& remoteName);

  // --- Call control (JavaScript thread; channelMutex inside) ---
  // The new call's local identifier, or "" when refused (an "error" event
  // says why).
  std::string makeCall(const std::string& number, const std::string& name, bool isVideo,
                       const std::string& sessionUuid, const std::string& connectUuid);
  bool answerCall(const std::string& callId, bool withVideo);
  bool rejectCall(const std::string& callId);
  bool hangupCall(const std::string& callId);
  // Every live call is hung up with 603; each is released by its own
  // DISCONNECTED report.
  void hangupAll();
  std::string getStateSnapshot();
  // Live listen (live_listen.cpp): an audio-only call to extension naming
  // the exchange's session; its local identifier, or "" when refused (a
  // "live-listen-error" event says why). stopLiveListen hangs up any call.
  std::string liveListen(const std::string& extension, const std::string& sessionId);
  bool stopLiveListen(const std::string& callId);

  // --- Mute and DTMF (JavaScript thread; channelMutex inside) ---
  // Cuts (or restores) the microphone's path into one call, or into every
  // call when callId is empty. A call whose audio is not wired yet keeps the
  // choice and gets it when it is wired.
  bool setMute(const std::string& callId, bool mute);
  // The digits as RFC 4733 telephone events in the call's audio stream.
  bool sendDTMF(const std::string& callId, const std::string& digits);

  // --- Barge-in (JavaScript thread) ---
  // Places the barge-in call to target; its local identifier, or "" (a
  // "barging-error" event says why).
  std::string bargeIn(const std::string& target);
  // Sends the mode's digit (0 silent .. 3 conference) on the call.
  bool switchBargeMode(const std::string& callId, uint32_t mode);
  // Hangs the call up; "barging-ended" when the hang-up was accepted.
  bool disconnectBarge(const std::string& callId);
  // Hold and unhold requests (also from the conference and transfer code):
  // record the wish and advance the OpRunner. true when the call was found;
  // the outcome comes later as "call-control", "call-hold" and "call-unhold".
  bool holdCall(const std::string& callId);
  bool unholdCall(const std::string& callId);
  // Switches the camera of a video call on or off (the OpRunner applies it,
  // at once or after the hold or the running operation). false for an
  // unknown, audio-only or ending call.
  bool setVideoEnabled(const std::string& callId, bool enabled);

  // --- Transfers, park and the three-party conference (JavaScript thread;
  // channelMutex inside; transfers.cpp, park.cpp, conference.cpp) ---
  // A REFER's outcome arrives later: "transfer-completed" /
  // "attended-transfer-completed" on a final 2xx sipfrag (or, without a
  // final NOTIFY, the far end's BYE after it took the REFER), the failure
  // events on a refusal or a failing final sipfrag.
  bool blindTransfer(const std::string& callId, const std::string& target, bool suppressCompletion);
  bool attendedTransfer(const std::string& callIds, const std::string& number);
  bool completeTransfer(const std::string& callId);
  bool cancelTransfer(const std::string& callId);
  bool parkCall(const std::string& callId, const std::string& parkTarget);
  std::string retrieveParkedCall(const std::string& number, const std::string& sessionUuid,
                                 const std::string& parkSlot, const std::string& name);
  bool mergeCalls(const std::string& callId, const std::string& callIdList);
  bool startThreePartyConference(const std::string& activeCallId, const std::string& heldCallId);
  bool cleanupThreePartyConference();
  bool startConference(const std::string& callId, const std::string& number);
  void emitConferenceEnded(const std::string& callId, const std::string& partnerCallId);
  // The REFER progress of a call (stack thread; channelMutex inside).
  void onTransferStatus(int index, int statusCode, const std::string& reason, bool final);

  // --- Call helpers (caller holds channelMutex) ---
  // Asks every other talking call (confirmed, not held by this side) to go on
  // hold; the indexes asked are added to *asked when given.
  void autoHoldOtherCalls(const std::string& keepId, std::vector<int>* asked = nullptr) REQUIRES(channelMutex);
  void emitVideoUnavailable(const std::string& callId, const std::string& sessionUuid, const std::string& number,
                            const std::string& reason);
  // The one teardown of a call channel; a second one of the same channel
  // does nothing.
  void onCallDisconnected(int index, const std::string& callId, const std::string& remoteNumber)
      REQUIRES(channelMutex);
  void spawnDeleteThread() REQUIRES(channelMutex);
  void spawnHangupWatchdog(int index, const std::string& callId, const std::string& remoteNumber)
      REQUIRES(channelMutex);
  // The teardown's part for transfers, park, retrieve and conference legs
  // (localHangup: the agent's own hang-up ended the call). Returns true when
  // it emitted the call's final events itself, false for an ordinary end.
  bool finishSpecialCall(int index, const EndedCall& ended, bool localHangup) REQUIRES(channelMutex);
  // A REFER still awaiting its outcome when its call ends: true when the
  // call counts as parked.
  bool finishReferAtTeardown(int index, bool localHangup) REQUIRES(channelMutex);
  // The teardown of a conference leg: "conference-participant-left" or
  // "conference-ended"; both legs leave the conference.
  void conferenceLegEnded(int index, const std::string& callId) REQUIRES(channelMutex);
  // The agent hangs up a conference leg: the active leg takes the held one
  // with it ("conference-ended"), the held leg leaves alone.
  void hangupConferenceLeg(int index, const std::string& callId) REQUIRES(channelMutex);
  // A retrieve call answered: "parked-call-retrieved".
  void onRetrieveAnswered(int index) REQUIRES(channelMutex);
  // Connects two calls' audio both ways on the conference bridge.
  bool bridgeConferenceAudio(ActiveCall* first, ActiveCall* second) REQUIRES(channelMutex);
  static void appendVipFields(common::JsonBuilder& builder, const CallChannelInfo& info);
  static void appendVipFields(common::JsonBuilder& builder, bool isVip, int32_t vipLevel, const std::string& ccQueue);

  // --- OpRunner: hold and unhold, one operation per channel at a time ---
  void advanceOp(int index) REQUIRES(channelMutex);
  // Once the camera state of a resumed video call is applied: one remote
  // key-frame request a short while later, on a counted thread.
  void spawnKeyframeFollowUp(int index) REQUIRES(channelMutex);
  void setOpRunnerTimingsForTest(const OpRunnerTimings& timings);  // takes channelMutex
  static void copyAccountSettings(common::SipConfig& target, const common::SipConfig& source);
  bool isRegistered() const { return registered.load(); }
  // The username of the last initialize or registerAccount. Any thread.
  std::string getExtension() { return eventExtension(); }

  // --- Channels (caller holds channelMutex) ---
  int findChannelIndex(const std::string& id) REQUIRES(channelMutex);
  // The lowest active channel whose SIP Call-ID is callId; -1 when none.
  int findChannelByCallId(const std::string& callId) REQUIRES(channelMutex);
  ActiveCall* callAtChannel(int index) REQUIRES(channelMutex);
  void clearConferenceState(int index) REQUIRES(channelMutex);

  // --- Sound devices (JavaScript threads; lifecycleMutex, then audioDeviceMutex inside) ---
  std::vector<media::AudioDeviceEntry> getAudioDevices() {
    common::LockGuard<common::RecursiveMutex> lock(lifecycleMutex);
    return audio_.getAudioDevices();
  }
  media::ActiveAudioDevices getActiveAudioDevices() {
    common::LockGuard<common::RecursiveMutex> lock(lifecycleMutex);
    return audio_.getActiveAudioDevices();
  }
  media::AudioSubsystemStatus getAudioSubsystemStatus() {
    common::LockGuard<common::RecursiveMutex> lock(lifecycleMutex);
    return audio_.getAudioSubsystemStatus();
  }
  bool setAudioDevice(const std::string& kind, const std::string& deviceId) {
    common::LockGuard<common::RecursiveMutex> lock(lifecycleMutex);
    return audio_.setAudioDevice(kind, deviceId);
  }
  bool setAudioVolume(const std::string& kind, int level) {
    common::LockGuard<common::RecursiveMutex> lock(lifecycleMutex);
    return audio_.setAudioVolume(kind, level);
  }
  bool setMicrophoneTxLevel(float level) {
    common::LockGuard<common::RecursiveMutex> lock(lifecycleMutex);
    return audio_.setMicrophoneTxLevel(level);
  }
  bool resetMicrophoneTxLevel() {
    common::LockGuard<common::RecursiveMutex> lock(lifecycleMutex);
    return audio_.resetMicrophoneTxLevel();
  }
  bool applyPreferredDevices() {
    common::LockGuard<common::RecursiveMutex> lock(lifecycleMutex);
    return audio_.applyPreferredDevices();
  }
  // Engine-internal (start, stop, stack threads): no lifecycleMutex.
  void ensureSoundDevice() { audio_.ensureSoundDevice(); }
  void useNullSoundDevice() { audio_.useNullSoundDevice(); }
  bool usingNullSoundDevice() const { return audio_.usingNullSoundDevice(); }

  // --- Ring tone (serialised by channelMutex, or run during shutdown) ---
  void startRingTone() { ring_.startRingTone(config); }
  void stopRingTone() { ring_.stopRingTone(); }

  // --- Device switch steps (take channelMutex) ---
  std::vector<media::CallRef> snapshotChannels() override;
  void unwireCallAudio(const std::vector<media::CallRef>& calls) override;
  void rewireCallAudio(const std::vector<media::CallRef>& calls) override;
  void reapplyMuteToCall(int index);

  // --- Counted background threads ---
  // Starts body on a counted, detached thread (caller holds channelMutex);
  // shutdown waits for it. body runs after the thread registered itself.
  void startTrackedThread(std::function<void()> body) REQUIRES(channelMutex);
  int32_t trackedThreadCountForTest() const { return trackedThreadCount.load(); }

  // --- Video devices (video_devices.cpp) ---
  // Start-up (channelMutex held): registers the in-page video device, scans
  // the video devices and picks camera, render and self-view devices.
  void enumerateVideoDevices();
  void selectDefaultVideoDevices();
  void runVideoPreflight();
  // The cameras (no colour-bar sources) as the start-up scan found them;
  // empty unless video is enabled and the scan worked. audioDeviceMutex inside.
  std::vector<VideoDeviceEntry> getVideoDevices();
  // Stops the camera's self-view once no live call has video.
  void releaseIdleVideoCapture() REQUIRES(channelMutex);
  // The stack's account settings for a registration with these settings; the
  // video switch is the engine's own from initialize.
  sipstack::AccountConfig accountConfigFor(const common::SipConfig& settings) const;
  // A colour-bar test source (not a camera).
  static bool isColorbarDevice(const std::string& name, const std::string& driver);

  sipstack::Endpoint endpoint;
  std::unique_ptr<SipAccount> account GUARDED_BY(lifecycleMutex);
  common::SipConfig config;             // JavaScript thread writes; others read settings fixed at start

  bool videoEnabledConfig = false;
  bool videoAvailable = false;
  bool captureProbeOk = false;
  int32_t activeVideoCodecCount = 0;
  int32_t cameraCount = 0;
  std::string activeVideoCodec;
  std::string videoUnavailableReason;
  int32_t captureDeviceId = -3;
  int32_t renderDeviceId = -3;
  int32_t previewDeviceId = -3;

  // Serialises start, stop, the account and the JavaScript-facing device
  // calls of every JavaScript thread. Never taken on a stack or engine thread.
  common::RecursiveMutex lifecycleMutex ACQUIRED_BEFORE(channelMutex);
  common::RecursiveMutex channelMutex ACQUIRED_BEFORE(trackedThreadsMutex);
  std::array<CallChannel, MAX_CHANNELS> channels GUARDED_BY(channelMutex);
  std::vector<ActiveCall*> pendingDelete GUARDED_BY(channelMutex);

  // Park sessions whose retrieve call is being placed or rings.
  std::set<std::string> pendingRetrieveSessions GUARDED_BY(channelMutex);

  common::Mutex outboundLegsMutex;  // taken after channelMutex
  std::list<OutboundLeg> outboundLegs GUARDED_BY(outboundLegsMutex);

  common::Mutex trackedThreadsMutex;
  std::list<std::shared_ptr<std::thread>> trackedThreads GUARDED_BY(trackedThreadsMutex);
  std::condition_variable trackedThreadsCv;
  std::atomic<int32_t> trackedThreadCount{0};

  std::atomic<bool> initialized{false};
  std::atomic<bool> registered{false};
  std::atomic<bool> shuttingDown{false};

 private:
  SipManager();
  ~SipManager() override = default;
  SipManager(const SipManager&) = delete;
  SipManager& operator=(const SipManager&) = delete;

  // Start-up steps (channelMutex held).
  void buildEndpointConfig(sipstack::EpConfig& ep) REQUIRES(channelMutex);
  void chooseEchoCanceller(sipstack::EpConfig& ep) REQUIRES(channelMutex);
  void logMediaConfig() REQUIRES(channelMutex);
  void reportRingSettings() REQUIRES(channelMutex);
  void resetChannels() REQUIRES(channelMutex);
  void logIgnoredSettings(const common::SipConfig& offered) REQUIRES(channelMutex);
  bool anyChannelActive();
  int freeChannelIndex() REQUIRES(channelMutex);
  // Channel `index` for an outgoing audio-only call of callType ("BARGE",
  // "LIVELISTEN") to number: a new ActiveCall (not placed yet) and the
  // channel's record. Throws what the call's creation throws.
  ActiveCall* claimAudioOnlyChannel(int index, const std::string& number, const std::string& remoteName,
                                    const std::string& callType) REQUIRES(channelMutex);
  // Frees channel `index` again when its call never reached the stack, and
  // deletes the call.
  void releaseUnplacedChannel(int index, ActiveCall* call) REQUIRES(channelMutex);
  // Takes back the hold that a call start asked of the calls `held`
  // (autoHoldOtherCalls' list) when that start failed.
  void resumeCallsHeldFor(const std::vector<int>& held) REQUIRES(channelMutex);
  void refuseIncomingCall(sipstack::Account& account, int callId, int statusCode);
  void autoAnswerThread(const std::string& callId);
  void deferredDeleteThread(std::vector<ActiveCall*> calls);
  void hangupWatchdogThread(int index, const std::string& callId, const std::string& remoteNumber);
  bool placeCall(int index, ActiveCall* call, const std::string& number, bool isVideo, const std::string& connectUuid,
                 std::string* failure) REQUIRES(channelMutex);

  // OpRunner steps (channelMutex held).
  bool startHoldOp(int index) REQUIRES(channelMutex);
  bool startUnholdOp(int index, bool autoHoldOthers) REQUIRES(channelMutex);
  bool applyVideoTxOp(int index) REQUIRES(channelMutex);
  void completeHoldOp(int index) REQUIRES(channelMutex);
  void failOp(int index, const std::string& reason) REQUIRES(channelMutex);
  // The wait for the stack's INVITE transaction under way reached its
  // deadline: the start is tried once more, and a refusal now fails it.
  void endInviteWait(int index) REQUIRES(channelMutex);
  // Watches the deadline of the operation in flight, or of the wait for an
  // INVITE transaction under way, on a counted thread.
  void spawnOpTimeout(int index, int64_t deadlineMs) REQUIRES(channelMutex);
  void emitCallControl(int index, const std::string& phase, int32_t op, const std::string& reason)
      REQUIRES(channelMutex);
  void emitHoldEvent(const char* name, int index) REQUIRES(channelMutex);
  void keyframeFollowUpThread(int index, int64_t delayMs);
  OpRunnerTimings opTimings_ GUARDED_BY(channelMutex);

  // Transfer and conference steps.
  void conferenceBridgeThread(int activeIndex, int heldIndex, const std::string& activeId, const std::string& heldId,
                              const std::string& activeNumber, const std::string& heldNumber);
  void conferenceCleanupThread(const std::string& first, const std::string& second);
  // Whether the two legs of a merge still hold their channels.
  bool mergeLegsLive(int activeIndex, int heldIndex, const std::string& activeId, const std::string& heldId)
      REQUIRES(channelMutex);
  // The per-channel step of setMute.
  bool applyMuteToCall(int index, bool mute) REQUIRES(channelMutex);

  // The account calls are made on: set by registerAccount once the account
  // exists, cleared (under channelMutex) before it is shut down.
  SipAccount* callAccount_ GUARDED_BY(channelMutex) = nullptr;

  // The username for events from stack threads; the JavaScript thread
  // changes config.username, so stack threads read this copy.
  void setEventExtension(const std::string& extension);
  std::string eventExtension();

  bool engineInitialized() override { return initialized.load(); }
  void registerThread() override { registerPjThread(); }

  common::Mutex extensionMutex_;  // leaf
  std::string eventExtension_ GUARDED_BY(extensionMutex_);

  media::AudioDevices audio_{*this};
  media::RingTone ring_;
};

}  // namespace engine
