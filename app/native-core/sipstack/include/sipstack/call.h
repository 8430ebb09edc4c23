// One call. Its state machine lives in the stack; this object receives the
// call's callbacks and carries its operations.
//
// Threads: methods may be called from any application thread. The on*
// callbacks run on the stack's callback thread, in order, never two of one
// call at once and holding no stack lock. A few reports are made on the
// calling thread before the operation returns (listed per method). After
// DISCONNECTED the stack never calls this object again. Deleting a Call stops
// later callbacks and waits (bounded, 3 s) for one running on another thread;
// a call that is still active is hung up. A subclass whose handlers use its
// own members calls detach() first in its destructor, so that no callback
// runs while those members are destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sipstack/error.h"
#include "sipstack/media.h"
#include "sipstack/types.h"

namespace sipstack {

class Account;

struct CallSetting {
  unsigned flag = 0;                 // pjsua_call_flag bits
  unsigned reqKeyframeMethod = 0;
  unsigned audioCount = 0;
  unsigned videoCount = 0;
  unsigned textCount = 0;

  // With useDefaultValues: one audio and one video stream, key frames by
  // SIP INFO or RTCP PLI; without: every field zero.
  explicit CallSetting(bool useDefaultValues = false);
};

struct CallOpParam {
  CallSetting opt;
  int statusCode = 0;                // answer/hangup code; 0 chooses by state
  std::string reason;
  unsigned options = 0;
  SipTxOption txOption;

  explicit CallOpParam(bool useDefaultCallSetting = false);
};

struct CallSendRequestParam {
  std::string method;
  SipTxOption txOption;
};

struct CallMediaInfo {
  unsigned index = 0;
  pjmedia_type type = PJMEDIA_TYPE_NONE;
  pjmedia_dir dir = PJMEDIA_DIR_NONE;
  pjsua_call_media_status status = PJSUA_CALL_MEDIA_NONE;
  int audioConfSlot = -1;
  int videoIncomingWindowId = -1;
  int videoCapDev = -3;
};
using CallMediaInfoVector = std::vector<CallMediaInfo>;

struct CallInfo {
  int id = -1;
  pjsip_role_e role = PJSIP_ROLE_UAC;
  int accId = -1;
  std::string localUri;
  std::string localContact;
  std::string remoteUri;
  std::string remoteContact;
  std::string callIdString;          // the SIP Call-ID
  CallSetting setting;
  pjsip_inv_state state = PJSIP_INV_STATE_NULL;
  std::string stateText;             // "CALLING", ..., "DISCONNECTED"
  int lastStatusCode = 0;
  std::string lastReason;
  CallMediaInfoVector media;
  CallMediaInfoVector provMedia;
  bool remOfferer = false;
  unsigned remAudioCount = 0;
  unsigned remVideoCount = 0;
};

struct OnCallStateParam {
  SipEvent e;   // the received message that caused the change, else the sent one
};

struct OnCallTsxStateParam {
  SipEvent e;   // type TSX_STATE; body.tsxState with the transaction and both messages
};

struct OnCallMediaStateParam {};

struct OnCallReplacedParam {
  int newCallId = -1;
  class Call* newCall = nullptr;     // ignored: make a Call(account, newCallId) instead
};

struct OnCallRxReinviteParam {
  std::string offer;                 // the offered SDP text
  bool isAsync = false;
  int statusCode = 200;              // the stack has answered 200 already
  CallSetting opt;
};

// Progress of a transfer this call asked for (xfer, xferReplaces): the
// REFER's acceptance (a 2xx, not final), then each NOTIFY's sipfrag status
// line. finalNotify is set for a sipfrag of 200 or more, a refused REFER
// (its own code) and a subscription that failed before any final sipfrag
// (408 on a time-out, 503 otherwise); nothing is reported after it.
struct OnCallTransferStatusParam {
  int statusCode = 0;
  std::string reason;
  bool finalNotify = false;
};

struct MediaFmtChangedEvent {
  unsigned newWidth = 0;
  unsigned newHeight = 0;
};

struct MediaEventData {
  MediaFmtChangedEvent fmtChanged;   // PJMEDIA_EVENT_FMT_CHANGED: the decoded picture's new size
};

struct MediaEvent {
  pjmedia_event_type type = PJMEDIA_EVENT_NONE;
  MediaEventData data;
};

struct CallVidSetStreamParam {
  int medIdx = -1;                                // -1: the call's video medium
  pjmedia_dir dir = PJMEDIA_DIR_ENCODING_DECODING; // CHANGE_DIR
  int capDev = -1;                                // CHANGE_CAP_DEV
};

struct OnCallMediaEventParam {
  unsigned medIdx = 0;
  MediaEvent ev;
};

class Call {
 public:
  // callId -1: a new outgoing call (makeCall assigns the id); otherwise the
  // id of an incoming or replacing call.
  Call(Account& account, int callId = -1);
  virtual ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  int getId() const { return id_; }
  bool isActive() const;
  // Inside this call's callback: the state as of that report. Otherwise the
  // current state; DISCONNECTED for a call that has ended.
  CallInfo getInfo() const;

  // Reports CALLING on this thread before returning. Throws for an invalid
  // destination URI, a header with CR/LF, too many calls; the object stays
  // usable for another makeCall after a failure.
  void makeCall(const std::string& dstUri, const CallOpParam& prm);
  // Incoming call: 180/183 (EARLY reported on this thread) or 200 (CONNECTING
  // reported on this thread). EINVALIDOP when there is nothing to answer.
  void answer(const CallOpParam& prm);
  // CANCEL, final response or BYE as the state requires. Refusing an
  // unanswered incoming call reports DISCONNECTED on this thread.
  void hangup(const CallOpParam& prm);
  // re-INVITE with a=sendonly (a=inactive when remotely held).
  void setHold(const CallOpParam& prm);
  // re-INVITE; with PJSUA_CALL_UNHOLD in prm.opt.flag, a=sendrecv.
  void reinvite(const CallOpParam& prm);
  void xfer(const std::string& dest, const CallOpParam& prm);
  void xferReplaces(const Call& destCall, const CallOpParam& prm);
  // An in-dialog request (e.g. INFO with a body); auth challenges answered.
  void sendRequest(const CallSendRequestParam& prm);
  void dialDtmf(const std::string& digits);
  // The call's audio medium at index medIdx while its stream runs, nullptr
  // when there is none. The medium belongs to this object and stays valid
  // until it is deleted: once the stream has ended (the call ended, or it
  // was replaced) it is inert, and its operations throw Error EINVALIDOP.
  Media* getMedia(unsigned medIdx) const;
  // Video stream controls. EINVALIDOP when the call has no video stream
  // (or START_TRANSMIT while it may not send), ENOTSUP for ADD/REMOVE.
  void vidSetStream(pjsua_call_vid_strm_op op, const CallVidSetStreamParam& param);
  // Media index of the call's video, -1 when it has none.
  int vidGetStreamIdx() const;

  virtual void onCallState(OnCallStateParam& prm) { (void)prm; }
  virtual void onCallTsxState(OnCallTsxStateParam& prm) { (void)prm; }
  virtual void onCallMediaState(OnCallMediaStateParam& prm) { (void)prm; }
  virtual void onCallReplaced(OnCallReplacedParam& prm) { (void)prm; }
  virtual void onCallRxReinvite(OnCallRxReinviteParam& prm) { (void)prm; }
  virtual void onCallMediaEvent(OnCallMediaEventParam& prm) { (void)prm; }
  virtual void onCallTransferStatus(OnCallTransferStatusParam& prm) { (void)prm; }

 protected:
  // Stops every later callback to this object and waits (bounded, 3 s) for
  // one running on another thread; a call still active is hung up. Called
  // by ~Call; a subclass calls it first in its own destructor. Once
  // detached the object only answers getInfo(), getId() and the media it
  // handed out.
  void detach();

 private:
  friend class CallAccess;
  // A medium handed out by getMedia(), for the stack call it belongs to (an
  // object may place another call after a failed or ended one).
  struct HandedMedium {
    int callId;
    std::unique_ptr<AudioMedia> medium;
  };
  Account& account_;
  int id_ = -1;
  bool detached_ = false;
  mutable std::mutex mediaMutex_;  // leaf
  mutable std::vector<HandedMedium> media_;  // guarded by mediaMutex_; entries never removed
};

}  // namespace sipstack
