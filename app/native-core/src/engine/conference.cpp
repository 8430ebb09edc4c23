// The three-party conference: two calls of the agent resumed and their audio
// connected to each other on our conference bridge (the agent's microphone and
// speaker are already wired to each call), so each remote party hears the
// other and the agent. The exchange sees two ordinary calls. A merge while a
// conference exists hands the two remote parties to each other instead.
//
// Waiting happens on a counted background thread without channelMutex: the
// lock is taken only for each short check and bridging attempt.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"
#include "sipstack/media.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";
// 20 steps of 100 ms give the resumes about 2 s. The wait is cut into steps so that a shutdown is
// noticed after one step at the latest.
constexpr int CONFERENCE_SETTLE_STEPS = 20;
constexpr auto CONFERENCE_SETTLE_STEP = std::chrono::milliseconds(100);
// 20 attempts with 19 pauses of 400 ms between them span about 7.6 s, so with the settling time a
// merge that never succeeds is reported after roughly 9.6 s.
constexpr int CONFERENCE_BRIDGE_ATTEMPTS = 20;
constexpr auto CONFERENCE_BRIDGE_PAUSE = std::chrono::milliseconds(400);
constexpr int64_t CONFERENCE_CLEANUP_PAUSE_MS = 1500;
constexpr auto CONFERENCE_CLEANUP_POLL = std::chrono::milliseconds(50);

common::Logger& logger() { return common::Logger::getInstance(); }

void emit(const char* name, const common::JsonBuilder& data) { common::EventSystem::getInstance().emit(name, data); }

void emitConferenceFailed(const std::string& message) {
  common::JsonBuilder b;
  b.set("Message", message);
  emit("conference-failed", b);
}

// Either sign is enough for a leg to count as held. Merging, bridging and the clean-up wait all
// decide by this one test.
bool legHeld(const CallChannel& ch) { return ch.info.isOnHold || ch.info.holdState == 2; }

// A leg the bridge may join: resumed, with no hold or resume still to come.
bool legTalking(const CallChannel& ch) {
  return !legHeld(ch) && ch.info.holdState != 3 && !ch.op.wantHold && ch.op.opInFlight == kOpNone &&
         !ch.op.awaitingInviteEnd;
}

// Text of blanks only gives an empty string. Once a first non-blank is found the search for the
// last one cannot fail: " 12 " has start 1 and last 2, so two characters are kept.
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t start = text.find_first_not_of(blanks);
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

}  // namespace

// Splits the list into two ids and decides which leg counts as the active one. If exactly one leg
// is held, the other is active: for "7,9" with 7 held and 9 talking, active is 9 and held is 7. If
// both are in the same state, callId names the active one when it is given; otherwise the order of
// the list stands.
bool SipManager::mergeCalls(const std::string& callId, const std::string& callIdList) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t comma = callIdList.find(',', start);
    // With no comma left, comma is npos and substr takes the rest of the text. Blank pieces are
    // dropped, so "7, ,9," still yields exactly 7 and 9.
    const std::string piece = trimmed(callIdList.substr(start, comma == std::string::npos ? comma : comma - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (pieces.size() != 2) {
    logger().error(kComponent, "mergeCalls requires exactly 2 call IDs, got " + std::to_string(pieces.size()));
    emitConferenceFailed("3-party conference requires exactly 2 calls");
    return false;
  }
  const std::string& a = pieces[0];
  const std::string& b = pieces[1];
  std::string active = a;
  std::string held = b;
  {
    // The lock covers only the choice of roles. startThreePartyConference locks again and looks
    // both calls up afresh, because one may have ended in between.
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    const int ia = findChannelIndex(a);
    const int ib = findChannelIndex(b);
    // If a call is not found the list order is kept, and reporting it is left to
    // startThreePartyConference.
    if (ia >= 0 && ib >= 0) {
      const bool aHeld = legHeld(channels[ia]);
      const bool bHeld = legHeld(channels[ib]);
      if (aHeld && !bHeld) {
        active = b;
        held = a;
      } else if (aHeld == bHeld && !callId.empty()) {
        active = callId;
        held = callId == a ? b : a;
      }
    }
  }
  return startThreePartyConference(active, held);
}

// Checks both calls, asks for both to be resumed and leaves the bridging to a background thread.
// True means only that the work was started: the result follows as conference-started or
// conference-failed, or not at all when the engine goes down meanwhile.
bool SipManager::startThreePartyConference(const std::string& activeCallId, const std::string& heldCallId) {
  if (activeCallId.empty() || heldCallId.empty()) {
    logger().error(kComponent, "3-party conference: missing call IDs");
    emitConferenceFailed("3-party conference requires active and held call IDs");
    return false;
  }
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  int legs = 0;
  for (const CallChannel& ch : channels)
    if (ch.active && ch.info.inConference) ++legs;
  // With two legs already in a conference the ids passed in are not used; the clean-up picks its
  // legs from the channel table. It locks channelMutex again, which works because the mutex is
  // recursive.
  if (legs >= 2) {
    logger().info(kComponent, "3-party conference: existing conference \u2014 running cleanup");
    return cleanupThreePartyConference();
  }
  const int activeIndex = findChannelIndex(activeCallId);
  const int heldIndex = findChannelIndex(heldCallId);
  if (activeIndex < 0 || heldIndex < 0) {
    logger().error(kComponent, "3-party conference: call not found active=" + activeCallId + " held=" + heldCallId);
    emitConferenceFailed("One or both calls not found for 3-party conference");
    return false;
  }
  if (!channels[activeIndex].call || !channels[heldIndex].call) {
    emitConferenceFailed("Call objects not ready for 3-party conference");
    return false;
  }
  // Only the active leg must be talking at this point. The held leg is judged later, by the bridge
  // thread, after its resume has had time to run.
  if (channels[activeIndex].info.callState != kChannelTalking) {
    emitConferenceFailed("Active call must be connected for 3-party conference");
    return false;
  }
  logger().info(kComponent, "3-party conference: unhold both legs then bridge " + activeCallId + " + " + heldCallId);
  // Each leg spares the other from here on: a resume (this one, or one that
  // an operation already in flight leads to) holds the agent's other calls,
  // never the merge partner.
  CallChannelInfo& a = channels[activeIndex].info;
  CallChannelInfo& h = channels[heldIndex].info;
  a.mergePartnerId = h.callId;
  h.mergePartnerId = a.callId;
  for (int index : {heldIndex, activeIndex}) {
    if (!channels[index].active) continue;
    channels[index].op.requestHold(false);
    advanceOp(index);
  }
  // Ids and numbers are copied into the closure because a and h refer into the channel table,
  // where a slot can belong to another call by the time they are needed. The thread is a counted
  // one, so shutdown can wait for it.
  startTrackedThread([this, activeIndex, heldIndex, activeId = a.callId, heldId = h.callId,
                      activeNumber = a.remoteNumber, heldNumber = h.remoteNumber] {
    conferenceBridgeThread(activeIndex, heldIndex, activeId, heldId, activeNumber, heldNumber);
  });
  return true;
}

// Gives the resumes time, then makes up to 20 attempts to join the audio. Each attempt checks
// everything again under a fresh lock, since calls may end or change state during the pauses. A
// lost call ends the merge at once; a leg that is not talking yet, or has no usable media yet,
// only costs an attempt.
void SipManager::conferenceBridgeThread(int activeIndex, int heldIndex, const std::string& activeId,
                                        const std::string& heldId, const std::string& activeNumber,
                                        const std::string& heldNumber) {
  // Reads two atomics without channelMutex, so that the thread can notice a shutdown without
  // waiting for the lock.
  auto goingDown = [this] { return shuttingDown.load() || !initialized.load(); };
  // However the thread ends, the legs stop sparing each other as merge
  // partners (a bridged pair is a conference from then on, marked so before
  // it is reported).
  struct OnExit {
    std::function<void()> run;
    ~OnExit() { run(); }
  } onExit{[this, activeIndex, heldIndex, activeId, heldId] {
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    // If a slot has passed to another call, its mergePartnerId belongs to that call and must not
    // be cleared here.
    if (!mergeLegsLive(activeIndex, heldIndex, activeId, heldId)) return;
    channels[activeIndex].info.mergePartnerId.clear();
    channels[heldIndex].info.mergePartnerId.clear();
  }};
  // Let the resumes run before the media is looked at.
  for (int i = 0; i < CONFERENCE_SETTLE_STEPS; ++i) {
    if (goingDown()) return;
    std::this_thread::sleep_for(CONFERENCE_SETTLE_STEP);
  }
  if (goingDown()) return;
  for (int attempt = 0; attempt < CONFERENCE_BRIDGE_ATTEMPTS; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(CONFERENCE_BRIDGE_PAUSE);
    if (goingDown()) {
      logger().warn(kComponent, "3-party bridge cancelled: shutdown in progress");
      return;
    }
    // The guard lives for one pass of the loop, so the lock is released before the pause that
    // opens the next pass.
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    // The same two calls must still hold their channels.
    if (!mergeLegsLive(activeIndex, heldIndex, activeId, heldId)) {
      logger().warn(kComponent, "3-party bridge aborted: channel no longer active");
      emitConferenceFailed("3-party conference aborted: call ended");
      return;
    }
    CallChannel& active = channels[activeIndex];
    CallChannel& held = channels[heldIndex];
    if (!active.call || !held.call) {
      logger().warn(kComponent, "3-party bridge failed: call objects missing");
      emitConferenceFailed("3-party conference failed: call not ready");
      return;
    }
    // Both legs talking first: a hold or resume still in flight (asked
    // before the merge) has to end, and a leg it left held without anyone
    // wanting it held is resumed again.
    if (!legTalking(active) || !legTalking(held)) {
      for (int index : {activeIndex, heldIndex}) {
        const CallChannel& ch = channels[index];
        if (!ch.op.wantHold && legHeld(ch) && ch.op.opInFlight == kOpNone && !ch.op.awaitingInviteEnd)
          advanceOp(index);
      }
      logger().debug(kComponent, "3-party bridge waits for both legs to talk");
      // Waiting uses up an attempt too, so a leg that never comes out of hold ends in the timeout
      // below.
      continue;
    }
    if (!bridgeConferenceAudio(held.call, active.call)) continue;
    logger().info(kComponent, "3-party media bridge: " + activeNumber + " <-> " + heldNumber);
    for (CallChannel* ch : {&active, &held}) {
      ch->info.inConference = true;
      // Both legs store the active leg's call id here, not a phone number. hangupConferenceLeg
      // compares it with call ids to tell the active leg from the held one.
      ch->info.partnerNumber = activeId;
      ch->info.callType = "Conference";
      ch->info.mergePartnerId.clear();
    }
    // Each leg names the other. conferenceLegEnded and hangupConferenceLeg find the partner
    // through this link and do nothing while it is empty.
    active.info.partnerCallId = heldId;
    held.info.partnerCallId = activeId;
    common::JsonBuilder b;
    b.set("CallId", activeId)
        .set("UserList", activeNumber + "," + heldNumber)
        .set("ParticipantCallIds", activeId + "," + heldId)
        .set("Number", activeNumber + " && " + heldNumber);
    appendVipFields(b, active.info);
    emit("conference-started", b);
    return;
  }
  // Reached only when all attempts are used up; the other endings return from inside the loops.
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  logger().error(kComponent, "3-party startTransmit failed after retries");
  emitConferenceFailed("3-party conference failed: audio not ready on both calls (bridge timeout)");
}

// Needs channelMutex held. The index alone is not enough, because a slot can be taken by a new
// call: it would be active again but carry a different callId.
bool SipManager::mergeLegsLive(int activeIndex, int heldIndex, const std::string& activeId,
                               const std::string& heldId) {
  return channels[activeIndex].active && channels[heldIndex].active &&
         channels[activeIndex].info.callId == activeId && channels[heldIndex].info.callId == heldId;
}

// Takes each leg's stored audio media, or searches for an active one when none is stored. False
// means that the audio could not be joined now; conferenceBridgeThread then tries again after its
// pause.
bool SipManager::bridgeConferenceAudio(ActiveCall* first, ActiveCall* second) {
  if (!first || !second) return false;
  sipstack::AudioMedia* a = first->audioMedia ? first->audioMedia : first->findActiveAudioMedia(-1);
  sipstack::AudioMedia* b = second->audioMedia ? second->audioMedia : second->findActiveAudioMedia(-1);
  if (!a || !b) {
    logger().warn(kComponent, "3-party bridge: audio media not available on one or both legs");
    return false;
  }
  try {
    const int pa = a->getPortId();
    const int pb = b->getPortId();
    logger().info(kComponent, "3-party bridge ports " + std::to_string(pa) + " <-> " + std::to_string(pb));
    // Equal ports would connect a leg to itself, so this counts as not ready.
    if (pa == pb) {
      logger().warn(kComponent, "3-party bridge: identical conference ports");
      return false;
    }
    // startTransmit works in one direction only, so two calls are needed for both parties to hear
    // each other.
    b->startTransmit(*a);
    a->startTransmit(*b);
    return true;
  } catch (const std::exception& e) {
    logger().warn(kComponent, std::string("3-party bridge startTransmit: ") + e.what());
    return false;
  }
}

// Takes the first two conference legs in channel order and starts handing them to each other. True
// means that the handover was started, not that the transfer succeeded.
bool SipManager::cleanupThreePartyConference() {
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  std::vector<int> legs;
  for (int i = 0; i < MAX_CHANNELS; ++i)
    if (channels[i].active && channels[i].info.inConference) legs.push_back(i);
  if (legs.size() < 2) return false;
  // Copies, not references: the ids are used on the background thread after this lock is gone.
  const std::string x = channels[legs[0]].info.callId;
  const std::string y = channels[legs[1]].info.callId;
  logger().info(kComponent, "3-party cleanup: hold " + x + " then attended-transfer to " + y);
  holdCall(x);  // a conference leg: its partner is held as well
  // The transfer follows on a background thread once both legs are held (or
  // the pause is over); its outcome arrives as the attended-transfer events.
  startTrackedThread([this, x, y] { conferenceCleanupThread(x, y); });
  return true;
}

// Looks every 50 ms, for at most 1500 ms, whether both legs are held with no operation in flight.
// When the time runs out the transfer is tried all the same.
void SipManager::conferenceCleanupThread(const std::string& first, const std::string& second) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONFERENCE_CLEANUP_PAUSE_MS);
  while (std::chrono::steady_clock::now() < end) {
    if (shuttingDown.load() || !initialized.load()) return;
    {
      common::LockGuard<common::RecursiveMutex> lock(channelMutex);
      const int a = findChannelIndex(first);
      const int b = findChannelIndex(second);
      if (a < 0 || b < 0) break;  // the transfer reports the missing call
      const bool settled = legHeld(channels[a]) && legHeld(channels[b]) && channels[a].op.opInFlight == kOpNone &&
                           channels[b].op.opInFlight == kOpNone;
      if (settled) break;
    }
    std::this_thread::sleep_for(CONFERENCE_CLEANUP_POLL);
  }
  // Checked once more, because the loop can end by its time limit or a break after a shutdown has
  // begun.
  if (shuttingDown.load() || !initialized.load()) return;
  attendedTransfer(first + "," + second, "");
}

// Only announces a conference: no audio is joined and no channel is marked. The user list is
// "local" followed by the number of each talking call, for example "local,100,200".
bool SipManager::startConference(const std::string& callId, const std::string& number) {
  (void)number;
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  const int index = findChannelByCallId(callId);
  if (index < 0) return false;
  logger().info(kComponent, "Conference started for call: " + callId);
  std::string users = "local";
  for (const CallChannel& ch : channels)
    if (ch.active && ch.info.callState == kChannelTalking) users += "," + ch.info.remoteNumber;
  common::JsonBuilder b;
  b.set("CallId", callId).set("UserList", users);
  appendVipFields(b, channels[index].info);
  emit("conference-started", b);
  return true;
}

void SipManager::emitConferenceEnded(const std::string& callId, const std::string& partnerCallId) {
  common::JsonBuilder b;
  b.set("CallId", callId);
  if (!partnerCallId.empty()) b.set("PartnerCallId", partnerCallId);
  emit("conference-ended", b);
}

// Splits the conference when one leg has ended. If the partner still has a live call, the event
// names it as the survivor; otherwise the whole conference is reported as ended. A leg without a
// conference or partner link is ignored.
void SipManager::conferenceLegEnded(int index, const std::string& callId) {
  CallChannelInfo& info = channels[index].info;
  if (!info.inConference || info.partnerCallId.empty()) return;
  // Copied before the state is cleared, since info refers to the channel record itself and the
  // events below need the old values.
  const std::string partnerId = info.partnerCallId;
  const std::string number = info.remoteNumber;
  const int partner = findChannelIndex(partnerId);
  const bool live = partner >= 0 && partner != index && channels[partner].active && channels[partner].call &&
                    channels[partner].call->terminated.load() != 1;
  clearConferenceState(index);
  if (partner >= 0) clearConferenceState(partner);
  if (live) {
    common::JsonBuilder b;
    b.set("SurvivorCallId", partnerId).set("LeftCallId", callId).set("LeftNumber", number);
    emit("conference-participant-left", b);
    logger().info(kComponent, "3-party participant left: " + number + " \u2014 survivor " + partnerId);
  } else {
    emitConferenceEnded(callId, partnerId);
  }
}

// Undoes the conference when a leg is hung up; the leg itself is not ended here. Example: active
// leg 7 and held leg 9 both carry 7 in partnerNumber. Hanging up 7 matches, so conference-ended is
// sent and 9 is terminated too. Hanging up 9 does not match, so only the conference state is
// cleared and 7 goes on.
void SipManager::hangupConferenceLeg(int index, const std::string& callId) {
  CallChannelInfo& info = channels[index].info;
  if (!info.inConference || info.partnerCallId.empty()) return;
  const std::string partnerId = info.partnerCallId;
  // partnerNumber names the active leg; the held leg leaves alone.
  const bool activeLeg = info.partnerNumber.empty() || info.partnerNumber == callId ||
                         info.partnerNumber == info.callId;
  clearConferenceState(index);
  const int partner = findChannelIndex(partnerId);
  if (partner >= 0) clearConferenceState(partner);
  if (!activeLeg) return;
  emitConferenceEnded(callId, partnerId);
  if (partner < 0 || !channels[partner].active || !channels[partner].call) return;
  if (channels[partner].call->terminated.load() == 1) return;
  try {
    // Marked and reset before terminate(), so that whatever the termination sets off already finds
    // the leg in teardown.
    channels[partner].op.tearingDown = true;
    channels[partner].op.resetOp();
    channels[partner].call->terminate();
  } catch (...) {
    logger().warn(kComponent, "Error hanging up 3-party partner: " + partnerId);
  }
}

}  // namespace engine
