// Call: argument checks and one call into the stack core each.
#include "sipstack/call.h"

#include "core/stack.h"
#include "sipstack/account.h"
#include "sipstack/media.h"

namespace sipstack {

namespace {
core::Stack& stackOrThrow(const char* op) {
  core::Stack* s = core::Stack::current();
  if (!s) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the stack has not been created");
  return *s;
}
}  // namespace

// With false the body assigns nothing, so the members keep whatever their own initialisers gave
// them.
CallSetting::CallSetting(bool useDefaultValues) {
  if (useDefaultValues) {
    flag = 0;
    // The two methods are separate bits, so both can be asked for at once: 1 | 2 gives 3.
    reqKeyframeMethod = PJSUA_VID_REQ_KEYFRAME_SIP_INFO | PJSUA_VID_REQ_KEYFRAME_RTCP_PLI;
    audioCount = 1;
    videoCount = 1;
    textCount = 0;
  }
}

CallOpParam::CallOpParam(bool useDefaultCallSetting) : opt(useDefaultCallSetting) {}

// A negative callId makes an object without a call, which makeCall() fills in later. With an id
// from 0 up the object is attached to a call the stack already has.
Call::Call(Account& account, int callId) : account_(account), id_(callId) {
  if (id_ >= 0) {
    core::Stack* s = core::Stack::current();
    if (s) s->attachCall(id_, this);
  }
}

Call::~Call() { detach(); }

void Call::detach() {
  if (detached_) return;
  // Set before the stack is called, so a second detach(), such as the destructor's after an
  // explicit one, returns at once. id_ keeps its value.
  detached_ = true;
  if (id_ < 0) return;
  core::Stack* s = core::Stack::current();
  if (s) s->detachCall(id_, this);
}

bool Call::isActive() const {
  if (id_ < 0) return false;
  core::Stack* s = core::Stack::current();
  return s && s->callIsActive(id_);
}

CallInfo Call::getInfo() const {
  const char* op = "Call::getInfo()";
  if (id_ < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the call has not been made");
  // A snapshot held for this call id is preferred to the live state and is copied out without
  // entering the stack. Only when there is none is the stack asked, and only then does a missing
  // stack throw.
  if (const CallInfo* snap = core::eventSnapshot(id_)) return *snap;
  return stackOrThrow(op).callInfo(id_);
}

void Call::makeCall(const std::string& dstUri, const CallOpParam& prm) {
  const char* op = "Call::makeCall()";
  core::Stack& s = stackOrThrow(op);
  // An object can be used again once its earlier call is no longer active. Both checks come before
  // anything is changed, so a refused makeCall() leaves the object tied to the earlier call.
  if (id_ >= 0 && s.callIsActive(id_))
    throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the call is in progress");
  if (!account_.isValid()) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the account does not exist");
  int old = id_;
  // The earlier call has to let go of this object before id_ is overwritten, since detachCall
  // needs the old id. With id_ at 3, call 3 is detached, id_ becomes -1, and the new id then comes
  // in through the member passed to the stack's makeCall.
  if (old >= 0) s.detachCall(old, this);
  id_ = -1;
  s.makeCall(account_.getId(), dstUri, prm, this, id_);
}

void Call::answer(const CallOpParam& prm) {
  const char* op = "Call::answer()";
  if (id_ < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": nothing to answer");
  stackOrThrow(op).answer(id_, prm);
}

void Call::hangup(const CallOpParam& prm) {
  const char* op = "Call::hangup()";
  // A call that was never placed is reported as a terminated session, unlike answer() and
  // getInfo(), which report an invalid operation. Callers that test the code have to expect both.
  if (id_ < 0) throw Error(kESessionTerminated, op, statusName(kESessionTerminated) + ": the call has no dialog");
  stackOrThrow(op).hangup(id_, prm);
}

void Call::setHold(const CallOpParam& prm) {
  const char* op = "Call::setHold()";
  if (id_ < 0) throw Error(kESessionTerminated, op, statusName(kESessionTerminated) + ": the call has no dialog");
  stackOrThrow(op).setHold(id_, prm);
}

void Call::reinvite(const CallOpParam& prm) {
  const char* op = "Call::reinvite()";
  if (id_ < 0) throw Error(kESessionTerminated, op, statusName(kESessionTerminated) + ": the call has no dialog");
  stackOrThrow(op).reinvite(id_, prm);
}

void Call::xfer(const std::string& dest, const CallOpParam& prm) {
  const char* op = "Call::xfer()";
  if (id_ < 0) throw Error(kESessionTerminated, op, statusName(kESessionTerminated) + ": the call has no dialog");
  stackOrThrow(op).xfer(id_, dest, prm);
}

void Call::xferReplaces(const Call& destCall, const CallOpParam& prm) {
  const char* op = "Call::xferReplaces()";
  // Both calls need an id: the one being transferred and the one it is to replace.
  if (id_ < 0 || destCall.id_ < 0)
    throw Error(kESessionTerminated, op, statusName(kESessionTerminated) + ": the call has no dialog");
  stackOrThrow(op).xferReplaces(id_, destCall.id_, prm);
}

void Call::sendRequest(const CallSendRequestParam& prm) {
  const char* op = "Call::sendRequest()";
  if (id_ < 0) throw Error(kESessionTerminated, op, statusName(kESessionTerminated) + ": the call has no dialog");
  stackOrThrow(op).sendRequest(id_, prm);
}

void Call::dialDtmf(const std::string& digits) {
  const char* op = "Call::dialDtmf()";
  if (id_ < 0) throw Error(kESessionTerminated, op, statusName(kESessionTerminated) + ": the call has no dialog");
  stackOrThrow(op).dialDtmf(id_, digits);
}

// Returns null where the other operations throw: no call, no stack, no such audio medium, or an
// Error from the stack. The Call owns the returned object, so the caller must not delete it.
Media* Call::getMedia(unsigned medIdx) const {
  const int id = id_;
  if (id < 0) return nullptr;
  core::Stack* s = core::Stack::current();
  if (!s) return nullptr;
  // A copy of the stream's port: the stack frees the stream when the call
  // ends, the copy only goes inert.
  AudioMedia live;
  try {
    // The stack is asked every time, even when a medium was handed out before, so a false answer
    // gives null and not the stored object. It also runs before mediaMutex_ is taken, so that lock
    // is not held during the stack call.
    if (!s->callAudioMedia(id, medIdx, live)) return nullptr;
  } catch (const Error&) {
    return nullptr;  // the stack is going down
  }
  std::lock_guard<std::mutex> lock(mediaMutex_);
  for (const HandedMedium& h : media_)
    if (h.callId == id) return h.medium.get();  // a call has one audio stream for its whole life
  // Each medium sits in its own allocation, so pointers handed out earlier stay valid when the
  // vector grows. Entries are kept per call id: an object used for call 3 and then call 5 holds
  // two, and the one for 3 is not replaced.
  media_.push_back({id, std::make_unique<AudioMedia>(live)});
  return media_.back().medium.get();
}

void Call::vidSetStream(pjsua_call_vid_strm_op op, const CallVidSetStreamParam& param) {
  const char* op_ = "Call::vidSetStream()";
  // The missing stack is reported before the missing call, the reverse of the order in hangup()
  // and its neighbours.
  core::Stack& s = stackOrThrow(op_);
  if (id_ < 0) throw Error(kEInvalidOp, op_, "EINVALIDOP: the call has not been placed");
  s.vidSetStream(id_, op, param);
}

int Call::vidGetStreamIdx() const {
  core::Stack* s = core::Stack::current();
  // -1 stands for no stream index and is also the answer without a stack or a call, so this can be
  // polled without a try block.
  if (!s || id_ < 0) return -1;
  return s->vidGetStreamIdx(id_);
}

}  // namespace sipstack
