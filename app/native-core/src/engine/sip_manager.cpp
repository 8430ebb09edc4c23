/*
 * Keeps the fixed table of call channels, carries calls through an audio device switch and runs
 * counted background threads. A channel is in use while its active flag is set; the find, claim
 * and release helpers take no lock, so the caller has to keep the table steady around them. For a
 * device switch, snapshotChannels lists index and call pairs, and unwireCallAudio and
 * rewireCallAudio then act on a pair only if that channel still holds the same call.
 */
#include "engine/sip_manager.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <random>

#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_account.h"
#include "sipstack/audio_device.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";

common::Logger& logger() { return common::Logger::getInstance(); }

// Asks the endpoint on each call instead of keeping a reference.
sipstack::AudioMedia& playbackDeviceMedia() {
  return sipstack::Endpoint::instance().audDevManager().getPlaybackDevMedia();
}

}  // namespace

SipManager& SipManager::getInstance() {
  // Never destroyed: engine threads may still run while the process exits.
  static SipManager* const instance = new SipManager();
  return *instance;
}

SipManager::SipManager() : ring_(playbackDeviceMedia) {}

std::string generateUuid() {
  static std::mt19937 generator{std::random_device{}()};
  const uint32_t d1 = generator();
  const uint32_t d2 = generator();
  const uint32_t d3 = generator();
  const uint32_t d4 = generator();
  // d2 fills groups two and three, d3 group four and the start of group five. With d2 = 0x12345678
  // they read 1234 and 4678, the 4 being the UUID version. The masks on d3 keep group four within
  // 8000..bfff, the variant bits. The text has 36 characters and its terminator, so 40 bytes
  // suffice.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08" PRIx32 "-%04" PRIx32 "-%04" PRIx32 "-%04" PRIx32 "-%04" PRIx32 "%08" PRIx32, d1,
                d2 >> 16, (d2 & 0x0FFFu) | 0x4000u, ((d3 >> 16) & 0x3FFFu) | 0x8000u, d3 & 0xFFFFu, d4);
  return buf;
}

std::string formatOptionalInt(bool given, int32_t value) { return given ? std::to_string(value) : "omit"; }

int SipManager::findChannelIndex(const std::string& id) {
  if (id.empty()) return -1;
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    const CallChannel& ch = channels[i];
    if (!ch.active) continue;
    if (ch.info.callId == id || ch.info.localUuid == id) return i;
  }
  return -1;
}

int SipManager::findChannelByCallId(const std::string& callId) {
  // A newly claimed channel has a localUuid but no callId assigned yet, so an empty id must not
  // reach the comparison.
  if (callId.empty()) return -1;
  for (int i = 0; i < MAX_CHANNELS; ++i)
    if (channels[i].active && channels[i].info.callId == callId) return i;
  return -1;
}

// Reserves nothing: the same index comes back until active is set, so search and claim belong
// under one hold of the lock.
int SipManager::freeChannelIndex() {
  for (int i = 0; i < MAX_CHANNELS; ++i)
    if (!channels[i].active) return i;
  return -1;
}

// callAccount_ must not be null and index must name a free channel; neither is checked here.
ActiveCall* SipManager::claimAudioOnlyChannel(int index, const std::string& number, const std::string& remoteName,
                                              const std::string& callType) {
  auto* call = new ActiveCall(*callAccount_, -1);
  call->owner = this;
  call->localUuid = generateUuid();
  call->remoteName = remoteName;
  call->remoteNumber = number;
  call->callType = callType;
  call->isVideoCall = false;
  call->videoTxActive.exchange(false);

  CallChannel& ch = channels[index];
  ch.call = call;
  ch.active = true;
  // releaseUnplacedChannel and resetChannels leave op alone, so an earlier call's operation state
  // is dropped here.
  ch.op = OpRunnerState{};
  ch.info = CallChannelInfo{};
  ch.info.index = index;
  ch.info.localUuid = call->localUuid;
  ch.info.remoteNumber = number;
  ch.info.remoteName = remoteName;
  ch.info.direction = kDirectionOut;
  ch.info.callState = kChannelOutgoing;
  ch.info.callType = callType;
  return call;
}

void SipManager::releaseUnplacedChannel(int index, ActiveCall* call) {
  CallChannel& ch = channels[index];
  // The channel is cleared only while it still holds this call, but the call is deleted in either
  // case; the caller's pointer is dead afterwards.
  if (ch.call == call) {
    ch.call = nullptr;
    ch.active = false;
    ch.info = CallChannelInfo{};
  }
  delete call;  // the stack holds no call for it
}

void SipManager::resumeCallsHeldFor(const std::vector<int>& held) {
  for (int index : held) {
    if (index < 0 || index >= MAX_CHANNELS) continue;
    CallChannel& other = channels[index];
    if (!other.active || !other.call) continue;
    other.op.requestHold(false);
    advanceOp(index);
  }
}

ActiveCall* SipManager::callAtChannel(int index) {
  if (index < 0 || index >= MAX_CHANNELS || !channels[index].active) return nullptr;
  return channels[index].call;
}

// Clears one side only; the partner's channel needs its own call.
void SipManager::clearConferenceState(int index) {
  if (index < 0 || index >= MAX_CHANNELS) return;
  CallChannelInfo& info = channels[index].info;
  info.inConference = false;
  info.partnerCallId.clear();
  info.partnerNumber.clear();
}

void SipManager::resetChannels() {
  // Drops the pointers without deleting the calls.
  for (CallChannel& ch : channels) {
    ch.call = nullptr;
    ch.active = false;
    ch.info = CallChannelInfo{};
  }
}

bool SipManager::anyChannelActive() {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  for (const CallChannel& ch : channels)
    if (ch.active) return true;
  return false;
}

// ---- Device switch steps ----

std::vector<media::CallRef> SipManager::snapshotChannels() {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  std::vector<media::CallRef> out;
  for (int i = 0; i < MAX_CHANNELS; ++i)
    if (channels[i].active && channels[i].call) out.push_back({i, channels[i].call});
  return out;
}

void SipManager::unwireCallAudio(const std::vector<media::CallRef>& calls) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  for (const media::CallRef& c : calls) {
    if (c.index < 0 || c.index >= MAX_CHANNELS) continue;
    const CallChannel& ch = channels[c.index];
    // The call in the snapshot may be gone by now, so its pointer is compared and not
    // dereferenced.
    if (ch.active && ch.call == c.call) ch.call->unwireAudio();
  }
}

void SipManager::rewireCallAudio(const std::vector<media::CallRef>& calls) {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  for (const media::CallRef& c : calls) {
    if (c.index < 0 || c.index >= MAX_CHANNELS) continue;
    const CallChannel& ch = channels[c.index];
    if (!ch.active || ch.call != c.call) continue;
    ch.call->reconnectAudioForDeviceSwitch();
    // Comes after the reconnect, which could otherwise link the microphone of a muted call again.
    reapplyMuteToCall(c.index);
  }
}

void SipManager::reapplyMuteToCall(int index) {
  // The mutex is recursive, so rewireCallAudio can call this while holding it.
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  if (index < 0 || index >= MAX_CHANNELS) return;
  CallChannel& ch = channels[index];
  if (!ch.active || !ch.call || !ch.info.isMuted) return;
  sipstack::AudioMedia* media = ch.call->findActiveAudioMedia(-1);
  if (!media) return;
  try {
    // Mute cuts only the link from the capture device to the call.
    endpoint.audDevManager().getCaptureDevMedia().stopTransmit(*media);
    logger().info(kComponent, "Re-applied mute after audio rewire, channel=" + std::to_string(index));
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "Failed to re-apply mute after audio rewire: " + e.info());
  }
}

// ---- Counted background threads ----

void SipManager::startTrackedThread(std::function<void()> body) {
  // Counted before the thread exists, so the count already covers a thread that has not begun to
  // run.
  trackedThreadCount.fetch_add(1);
  // The registry entry is added under trackedThreadsMutex before the thread
  // can take that lock at its end, so the thread always finds its own entry.
  auto self = std::make_shared<const std::thread*>(nullptr);
  common::LockGuard<common::Mutex> lock(trackedThreadsMutex);
  auto handle = std::make_shared<std::thread>([this, self, body = std::move(body)] {
    registerPjThread();
    // An exception leaving body would end the process, so body has to handle its own.
    body();
    {
      common::LockGuard<common::Mutex> done(trackedThreadsMutex);
      trackedThreads.remove_if([&](const std::shared_ptr<std::thread>& t) { return t.get() == *self; });
      trackedThreadCount.fetch_sub(1);
    }
    trackedThreadsCv.notify_all();
  });
  *self = handle.get();
  trackedThreads.push_back(handle);
  // Detached while the lock is still held: the thread's own cleanup may destroy the last handle,
  // and destroying a joinable std::thread terminates the process.
  handle->detach();
}

}  // namespace engine
