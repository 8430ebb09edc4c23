// The stack core: owns every libre object, the account and call state
// machines and the ids. All state below is confined to the libre loop thread
// unless marked otherwise; API entries marshal into the loop with
// Loop::call() and callbacks leave it through the Dispatcher.
//
// What libre 1.1.0 leaves to us, and where it is done:
// - Threads: one loop and one global mutex; a timer started off the loop is
//   not seen until the loop wakes. Every libre call runs on the loop (Loop,
//   work handed over by mqueue, which also wakes it).
// - sipsess_accept() sends a 1xx above 100: 100 Trying goes out statelessly
//   at once, retransmitted INVITEs are answered with it, a CANCEL before the
//   session exists is answered here (200 + 487), and the session starts with
//   the application's first answer (call_session.cpp).
// - No Replaces: matched against our dialogs' Call-ID and tags; the early
//   tag is taken from our own provisional response on the wire; the tags of
//   ended dialogs are kept a while to decline a Replaces of one with 603.
// - Tags of a dialog are not readable: kept from the messages (xferReplaces).
// - A refused re-INVITE ends silently and sent messages are not surfaced:
//   the wire trace reports transaction ends and keeps the last sent text.
// - A modify dropped after a crossed re-INVITE: re-offered (reissue timer).
// - No custom headers on re-INVITE/INFO: INFO goes through sip_drequestf on
//   the session's dialog with our own challenge handling.
// - 100rel, session timers and UPDATE are absent: Require: 100rel gets 420,
//   no timers are offered.
// - sipreg retries on its own schedule and cannot send a REGISTER on demand
//   without an un-REGISTER first: our own client on libre's dialog and digest
//   layers (reg_client.cpp); retries follow the account's intervals. Its
//   clients of one contact user share a Call-ID and CSeq sequence and send
//   one at a time, so that a replaced account's un-REGISTER never removes
//   its successor's binding.
// - The UDP keep-alive of libre is STUN: CRLF is sent here every 15 s.
// - OPTIONS and unknown requests would get 501: answered here (a request
//   of one of our dialogs that we do not take gets 405, not 481).
// - A dropped subscription waiting for its last NOTIFY keeps the SIP
//   instance, with its sockets, past the stack's end: the stack closes the
//   instance's transports and releases what is left on its port
//   (Stack::shutdown, SipTransports::releaseLeftovers).
#pragma once

#include <re.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "core/media_port.h"
#include "core/reg_client.h"
#include "core/registry.h"
#include "core/sip_transports.h"
#include "core/threads.h"
#include "sipstack/account.h"
#include "sipstack/buddy.h"
#include "sipstack/call.h"
#include "sipstack/endpoint.h"
#include "video/video_stream.h"

namespace sipstack::core {

// Text helpers (any thread).
std::string plStr(const struct pl& p);
std::string wholeMsg(const struct sip_msg* msg);
SipRxData rxData(const struct sip_msg* msg);
// Throws Error(EINVALIDURI) unless text is a SIP URI, optionally as
// name-addr ("Name" <sip:...>). No CR/LF, no blanks inside the URI.
void checkSipUri(const std::string& text, const char* op);
// Throws Error(EINVAL) for a header name or value that could break the message.
void checkHeaders(const SipHeaderVector& headers, const char* op);
void checkHeaderText(const std::string& text, const char* op);
std::string headersText(const SipHeaderVector& headers);
// Throws the Error that adding an account with these settings would meet
// before it reaches the stack (URIs, headers, unsupported features).
void checkAccountConfig(const AccountConfig& cfg, const char* op);
// The addr-spec inside a name-addr ("<sip:a@b>" → "sip:a@b").
std::string addrSpec(const std::string& uri);
// The display name of a name-addr as it goes between double quotes: a quoted
// one without its quotes, escapes kept; empty when there is none.
std::string displayNameOf(const std::string& uri);
std::string stateText(pjsip_inv_state s);

struct AccountState {
  int id = -1;
  AccountConfig cfg;
  std::string fromName;
  std::string fromUri;
  std::string cuser;
  std::string registrar;
  std::vector<std::string> routes;
  RegClient* reg = nullptr;
  bool regWanted = false;
  bool regActive = false;
  int regCode = 0;
  std::string regReason;
  int regExpires = 0;
  unsigned failCount = 0;
  struct tmr retryTmr {};
  struct tmr kaTmr {};
  struct sa kaAddr {};
  bool kaValid = false;
  bool removing = false;
  bool silent = false;   // replaced/removed: no more reports
};

struct CallState {
  int id = -1;
  int accId = -1;
  pjsip_role_e role = PJSIP_ROLE_UAC;
  pjsip_inv_state state = PJSIP_INV_STATE_NULL;
  int lastCode = 0;
  std::string lastReason;
  uint16_t lastProvCode = 0;
  struct sipsess* sess = nullptr;
  const struct sip_msg* invite = nullptr;   // incoming INVITE (referenced) until answered
  std::string callId, localUri, remoteUri, localContact, remoteContact;
  std::string localTag, remoteTag;
  struct sdp_session* sdp = nullptr;
  struct sdp_media* audio = nullptr;
  unsigned remAudio = 0, remVideo = 0;
  bool remOfferer = false;
  bool answered = false;       // incoming: 2xx sent
  bool established = false;
  bool negotiated = false;     // an offer/answer completed
  // The remote SDP in effect (its text, and whether it was an offer): what an
  // SDP we refuse leaves the session's remote part as.
  std::string remoteSdp;
  bool remoteSdpOffer = false;
  // The call ends for want of audio we can serve (reported as 488).
  bool mediaRefused = false;
  enum sdp_dir wantedDir = SDP_SENDRECV;
  enum sdp_dir agreedDir = SDP_SENDRECV;  // wantedDir of the last completed offer/answer
  bool inviteTsxPending = false;  // our re-INVITE awaits its final response (or its resend)
  uint32_t pendingInviteCseq = 0; // CSeq number of our last re-INVITE seen on the wire
  bool pendingInviteSent = false; // our re-INVITE is on the wire (not refused 491 or challenged, not dropped)
  struct tmr reissueTmr {};       // re-offers a re-INVITE libre dropped in a collision
  std::unique_ptr<CallAudioStream> stream;
  uint16_t rtpPort = 0;
  // Video (call_video.cpp): the m=video line and its stream, when offered.
  struct sdp_media* video = nullptr;
  std::unique_ptr<video::VideoStream> vstream;
  enum sdp_dir videoDir = SDP_SENDRECV;  // asked for by vidSetStream(CHANGE_DIR)
  struct sipsub* refer = nullptr;
  bool referFinal = false;     // the transfer's final status was reported
  // The far end ended the call while its REFER's subscription (a dialog
  // usage of its own, RFC 5057) still owed the final NOTIFY: the call's
  // media and session are gone, the subscription lives on until that NOTIFY,
  // its end or kReferLingerMs, and DISCONNECTED (with the code and reason
  // kept here) is reported after it.
  bool lingering = false;
  int lingerCode = 0;
  std::string lingerReason;
  struct tmr lingerTmr {};
  struct sip_auth* auth = nullptr;
  int replacesId = -1;         // this call replaces that one
  uint16_t replaceAnswerCode = 0;
  bool hungUp = false;
  CallSetting setting{true};
  std::string lastTx;          // last message we sent in this call
  std::string lastRxRequest;   // last request received in this call
  std::string rxFallback;      // received text for the next report when libre gives no message
  std::set<std::string> tsxSeen;
  // Incoming over TCP: the connection its INVITE came on (kept open while the call lasts).
  bool sigInbound = false;
  struct sa sigLocal {}, sigPeer {};
};

// A presence subscription (buddy.cpp). One sipsub at a time; a dropped one
// has its handlers swapped by libre and reports nothing more.
struct BuddyState {
  int id = -1;
  int accId = -1;
  std::string uri;
  bool monitor = false;        // the application wants the subscription
  struct sipsub* sub = nullptr;
  pjsip_evsub_state subState = PJSIP_EVSUB_STATE_NULL;
  int termCode = 0;
  std::string termReason;
  PresenceStatus pres;
  std::string contact;         // the notifier's Contact
  bool heard = false;          // a NOTIFY came since the last SUBSCRIBE
  struct tmr resubTmr {};
};

// Inside a call callback: the call's state as of that report (callback thread).
const CallInfo* eventSnapshot(int callId);
// Runs fn with `snap` as the call's event snapshot on this thread.
void withSnapshot(int callId, const CallInfo* snap, const std::function<void()>& fn);

extern class Stack* gLoopStack;  // the stack whose loop runs (loop thread)

class Stack {
 public:
  // ---- life cycle (the application's control thread) ----
  static Stack* current();
  static void create();                       // EINVALIDOP while one exists
  static void destroyCurrent(unsigned flags); // bounded shutdown, then gone
  pjsua_state state() const;

  void init(const EpConfig& cfg);
  int transportCreate(pjsip_transport_type_e type, const TransportConfig& cfg);
  TransportInfo transportInfo(int id);
  void start();

  // ---- any thread ----
  Loop& loop() { return loop_; }
  Registry& registry() { return registry_; }
  void log(int level, const std::string& text) EXCLUDES(logMu_);
  void logWrite(int level, const std::string& sender, const std::string& text) EXCLUDES(logMu_);
  CodecInfoVector2 codecEnum();
  void codecSetPriority(const std::string& id, uint8_t prio);
  AudDevManager& audDevManager();
  void hangupAll();

  // ---- accounts (API threads) ----
  // Sets idOut (on the loop thread) before the account's first callback can run.
  int accountAdd(const AccountConfig& cfg, Account* obj, int& idOut);
  void accountRemove(int accId, const Account* obj);
  void accountSetRegistration(int accId, bool renew);
  AccountInfo accountInfo(int accId);

  // ---- calls (API threads) ----
  int makeCall(int accId, const std::string& dest, const CallOpParam& prm, Call* obj, int& idOut);
  void answer(int callId, const CallOpParam& prm);
  void hangup(int callId, const CallOpParam& prm);
  void setHold(int callId, const CallOpParam& prm);
  void reinvite(int callId, const CallOpParam& prm);
  void xfer(int callId, const std::string& dest, const CallOpParam& prm);
  void xferReplaces(int callId, int destCallId, const CallOpParam& prm);
  void sendRequest(int callId, const CallSendRequestParam& prm);
  void dialDtmf(int callId, const std::string& digits);
  // A copy of the call's audio medium at medIdx while its stream runs (it
  // shares the stream's bridge port, and goes inert with it); false when
  // there is none.
  bool callAudioMedia(int callId, unsigned medIdx, AudioMedia& out);
  CallInfo callInfo(int callId);
  bool callIsActive(int callId);
  void attachCall(int callId, Call* obj);
  void detachCall(int callId, const Call* obj);

  // ---- video (call_video.cpp) ----
  CodecInfoVector2 videoCodecEnum();
  void videoCodecSetPriority(const std::string& id, uint8_t prio);
  VidCodecParam videoCodecParam(const std::string& id);
  void setVideoCodecParam(const std::string& id, const VidCodecParam& param);
  void vidSetStream(int callId, pjsua_call_vid_strm_op op, const CallVidSetStreamParam& prm);
  int vidGetStreamIdx(int callId);
  // Runs fn with the call's video stream (nullptr when none) on the loop.
  void withCallVideo(int callId, const std::function<void(video::VideoStream*)>& fn);

  // ---- buddies (API threads; buddy.cpp) ----
  // idOut is set on the loop before the subscription starts (its reports
  // may reach the object's callbacks before buddyAdd returns).
  int buddyAdd(int accId, const BuddyConfig& cfg, Buddy* obj, std::atomic<int>& idOut);
  void buddyRemove(int id, const Buddy* obj);
  void buddySubscribe(int id, bool on);
  void buddyRefresh(int id);
  BuddyInfo buddyInfo(int id);

  // ---- libre handlers (loop thread; names follow libre) ----
  static bool request_handler(const struct sip_msg* msg, void* arg);
  static void trace_handler(bool tx, enum sip_transp tp, const struct sa* src, const struct sa* dst,
                            const uint8_t* pkt, size_t len, void* arg);
  static void exit_handler(void* arg);
  static void dbg_handler(int level, const char* p, size_t len, void* arg);

  // account_core.cpp
  void regStartLocked(AccountState& a);
  void regStopLocked(AccountState& a, bool unregister);
  void regReport(AccountState& a, int code, const std::string& reason, const struct sip_msg* msg, int status);
  static void reg_resp_handler(int err, const struct sip_msg* msg, void* arg);
  static void reg_retry_handler(void* arg);
  static void reg_keepalive_handler(void* arg);
  static int auth_handler(char** username, char** password, const char* realm, void* arg);

  // buddy.cpp (loop thread)
  BuddyState& needBuddy(int id, const char* op);
  void buddySubscribeLocked(BuddyState& b, const char* op);
  void buddyDropLocked(BuddyState& b);
  void buddiesOfAccountGone(int accId);
  void buddyReport(BuddyState& b, bool subStateChanged);
  bool subscriptionsLeft() const;  // presence subscriptions libre still runs
  static void buddy_notify_handler(struct sip* sip, const struct sip_msg* msg, void* arg);
  static void buddy_close_handler(int err, const struct sip_msg* msg, const struct sipevent_substate* substate,
                                  void* arg);
  static void buddy_resub_handler(void* arg);

  // call_core.cpp
  static void conn_handler(const struct sip_msg* msg, void* arg);
  static int offer_handler(struct mbuf** descp, const struct sip_msg* msg, void* arg);
  static int answer_handler(const struct sip_msg* msg, void* arg);
  static void progress_handler(const struct sip_msg* msg, void* arg);
  static void estab_handler(const struct sip_msg* msg, void* arg);
  static void info_handler(struct sip* sip, const struct sip_msg* msg, void* arg);
  static void refer_handler(struct sip* sip, const struct sip_msg* msg, void* arg);
  static void close_handler(int err, const struct sip_msg* msg, void* arg);
  static void refer_notify_handler(struct sip* sip, const struct sip_msg* msg, void* arg);
  static void refer_close_handler(int err, const struct sip_msg* msg, const struct sipevent_substate* substate,
                                  void* arg);
  static void request_resp_handler(int err, const struct sip_msg* msg, void* arg);

  CallState* findCall(int id);
  CallState& needCall(int id, const char* op);
  // The running call whose dialog, early or confirmed, a request names by
  // its Call-ID and both tags; nullptr when none (call_dialog.cpp).
  CallState* callOfDialog(const struct sip_msg* msg);
  AccountState& needAccount(int id, const char* op);
  unsigned activeCallCount() const;
  void setState(CallState& c, pjsip_inv_state s, int code, const std::string& reason, const struct sip_msg* rx);
  // Ends the call: stops its media and session, then reports DISCONNECTED
  // and removes it; a REFER still owed its final NOTIFY after the far end's
  // hang-up defers the report (lingering).
  void endCall(CallState& c, int code, const std::string& reason, const struct sip_msg* rx);
  // The end of a lingering call's wait for its final NOTIFY (loop thread).
  void endLingering(int callId);
  static void linger_handler(void* arg);
  static constexpr uint64_t kReferLingerMs = 4000;
  void removeCall(CallState& c);
  CallInfo snapshot(const CallState& c) const;
  // Event delivery: to the dispatcher, or to the API thread's sync list.
  void emitAccount(int accId, int key, std::function<void(Account&)> fn);
  void incoming(const struct sip_msg* msg);
  // peer: where the call's signalling goes; the SDP carries the address that routes there.
  bool setupMedia(CallState& c, const char* op, const struct sa& peer);
  // The address we advertise to peer ("a.b.c.d:port"), and the peer of an outgoing call.
  std::string advertisedText(const struct sa& peer) const;
  struct sa outgoingPeer(const AccountState& a, const std::string& dest) const;
  struct mbuf* encodeSdp(CallState& c, bool offer);
  void mediaUpdated(CallState& c);
  // The codec to send in the call's audio: the remote's first format we
  // support other than telephone-event; nullptr when there is none (or no
  // remote port).
  static const struct sdp_format* audioCodec(const struct sdp_media* audio);
  // Why the audio the remote SDP last decoded describes cannot be served (our
  // RTP is IPv4): 0 when it can (0.0.0.0, an old-style hold, included), else
  // an errno that names the cause, with the cause in `why`.
  static int audioUnusable(const CallState& c, std::string& why);
  // Decodes msg's SDP into the call's session. 0 when its audio can be
  // served: it is then the call's remote SDP. Otherwise an errno (the cause
  // in `why`; *unreadable tells an SDP libre could not read), and the
  // session's remote part is as the remote SDP in effect left it.
  int takeRemoteSdp(CallState& c, const struct sip_msg* msg, bool offer, std::string& why,
                    bool* unreadable = nullptr);
  // Ends an established call whose media the far end took where we cannot
  // follow: BYE, reported as 488 (from the loop, once libre is done with the
  // message at hand).
  void endForUnusableMedia(CallState& c, const std::string& why);
  void applyReplaces(CallState& newCall, CallState& old);
  int sessionConnect(CallState& c, AccountState& a, const std::string& dest, const std::string& hdrs);
  // Sends a re-INVITE with the call's current SDP. EPENDING while another of
  // ours is under way, unless `supersede` (it takes the place of one that
  // waits for its resend).
  void modifyLocked(CallState& c, const char* op, bool supersede = false);
  // Whether a new offer takes the place of our re-INVITE that waits for its
  // resend; throws EPENDING while ours is on the wire.
  bool supersedePendingLocked(CallState& c, const char* op);
  void tsxReport(CallState& c, const std::string& method, int code, const std::string& reason,
                 pjsip_tsx_state_e st, const SipRxData& rx, const std::string& tx, pjsip_role_e role);
  void dropCallsOf(int accId);
  int acceptLocked(CallState& c, uint16_t code, const std::string& reason, const std::string& hdrs,
                   struct mbuf* desc = nullptr);
  void hangupLocked(CallState& c, int code, const std::string& reason, const std::string& hdrs);
  void emitCall(CallState& c, std::function<void(Call&)> fn, bool allowSync);
  static void reissue_handler(void* arg);
  // Our re-INVITE ended without an answer that changes the media (refused,
  // a challenge libre does not answer, a 2xx without SDP): nothing of ours
  // is under way any more, and the media keeps the direction last agreed.
  void offerEndedUnansweredLocked(CallState& c);
  // After a challenge to our re-INVITE with CSeq `cseq`: when libre sent no
  // new INVITE in answer to it, the offer has ended.
  void challengeSettled(int callId, uint32_t cseq);
  // onCallTransferStatus of the call's REFER; nothing after a final one.
  void transferReport(CallState& c, int code, const std::string& reason, bool final);

  // Sync reports collected while an API operation runs on the loop.
  struct SyncList {
    int key = -1;
    std::vector<std::function<void()>> fns;
  };
  void runSync(SyncList& list);
  template <class F>
  auto callWithReports(int key, F&& f);

  // ---- loop-confined state ----
  EpConfig cfg_;
  struct dnsc* dnsc_ = nullptr;
  struct sip* sip_ = nullptr;
  struct sipsess_sock* sessSock_ = nullptr;
  struct sipevent_sock* evSock_ = nullptr;
  struct sip_lsnr* lsnr_ = nullptr;
  enum sip_transp tp_ = SIP_TRANSP_NONE;
  SipTransports transports_;
  struct sa laddr_ {};       // the first transport's address
  std::string laddrText_;
  int transportId_ = -1;
  std::map<int, std::unique_ptr<AccountState>> accounts_;
  std::map<int, std::unique_ptr<CallState>> calls_;
  std::map<int, std::unique_ptr<BuddyState>> buddies_;
  int nextBuddyId_ = 0;
  std::map<std::string, int> callIdIndex_;
  std::map<int, CallInfo> finished_;
  // Ended dialogs (dialogKey), newest last, so that a Replaces naming one is
  // declined rather than unknown.
  std::deque<std::string> endedDialogs_;
  static std::string dialogKey(const std::string& callId, const std::string& localTag, const std::string& remoteTag) {
    return callId + '\n' + localTag + '\n' + remoteTag;
  }
  std::map<std::string, std::string> lastTxByCallId_;  // last message sent per Call-ID
  RegLines* regLines_ = nullptr;                       // every REGISTER client's line
  std::set<std::string> byeCallIds_;                  // BYEs awaiting their response
  std::map<int, AccountConfig> removedCreds_;          // for the un-REGISTER's challenge
  int nextAccId_ = 0;
  int nextCallId_ = 0;
  uint16_t nextRtpPort_ = 4000;
  SyncList* sync_ = nullptr;
  bool exited_ = false;
  uintptr_t sipInstance_ = 0;  // the number sip_ reports its end under (exit_handler)
  std::vector<CodecInfo> codecs_;   // used when there is no media engine
  struct VideoCodec {
    CodecInfo info;
    VidCodecParam param;
  };
  std::vector<VideoCodec> vcodecs_ = defaultVideoCodecs();  // loop thread
  static std::vector<VideoCodec> defaultVideoCodecs();
  // Loop thread: the call's m=video (added when video is wanted and a video
  // codec is enabled), its direction before an SDP goes out, its stream
  // after an offer/answer, and its CallInfo entry.
  void setupVideo(CallState& c);
  void prepareVideoSdp(CallState& c, bool offer);
  void videoUpdated(CallState& c);
  void videoMediaInfo(const CallState& c, CallInfo& i) const;
  // An in-dialog INFO: a picture_fast_update (RFC 5168) asks our encoder
  // for a key frame.
  void videoInfoRequest(int callId, const struct sip_msg* msg);
  std::unique_ptr<MediaEngine> media_;

 private:
  Stack() = default;
  void shutdown(unsigned flags);
  void teardownOnLoop(bool& done);

  Loop loop_;
  std::unique_ptr<Dispatcher> dispatcher_;
  Registry registry_;
  pjsua_state state_ = PJSUA_STATE_CREATED;
  common::Mutex logMu_;
  LogWriter* writer_ GUARDED_BY(logMu_) = nullptr;
  unsigned logLevel_ GUARDED_BY(logMu_) = 5;
  unsigned consoleLevel_ GUARDED_BY(logMu_) = 4;

  friend class StackAccess;
 public:
  Dispatcher& dispatcher() { return *dispatcher_; }
};

// Runs f (returning void) on the loop with a sync list for `key`; the reports
// it collected are delivered on this thread before returning.
template <class F>
auto Stack::callWithReports(int key, F&& f) {
  SyncList list;
  list.key = key;
  struct Releaser {
    Stack* s;
    SyncList* l;
    ~Releaser() { s->runSync(*l); }
  };
  Releaser rel{this, &list};
  return loop_.call([&] {
    sync_ = &list;
    struct Reset {
      Stack* s;
      ~Reset() { s->sync_ = nullptr; }
    } reset{this};
    return f();
  });
}

}  // namespace sipstack::core
