// Calls: incoming and outgoing INVITE sessions, answer, hang-up, state
// reports and SDP offer/answer.
#include <cstdio>

#include "core/stack.h"

namespace sipstack::core {

namespace {
void* idArg(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }

// While a call's callback runs, its thread holds the CallInfo captured when the event happened.
// Being thread-local, it is invisible to other threads.
thread_local int tlsSnapId = -1;
thread_local const CallInfo* tlsSnap = nullptr;

// Restores the previous pair on exit, even by exception, so a callback for one call can run inside
// that of another and the outer one gets its snapshot back.
struct SnapshotScope {
  int prevId;
  const CallInfo* prev;
  SnapshotScope(int id, const CallInfo* snap) : prevId(tlsSnapId), prev(tlsSnap) {
    tlsSnapId = id;
    tlsSnap = snap;
  }
  ~SnapshotScope() {
    tlsSnapId = prevId;
    tlsSnap = prev;
  }
};

[[maybe_unused]] std::string ipText(const struct sa* a) {
  char buf[64];
  re_snprintf(buf, sizeof(buf), "%j", a);
  return buf;
}
}  // namespace

// Null when this thread is in no callback, or in one for a different call. The pointer is valid
// only until the scope that set it ends.
const CallInfo* eventSnapshot(int callId) { return tlsSnapId == callId ? tlsSnap : nullptr; }

void withSnapshot(int callId, const CallInfo* snap, const std::function<void()>& fn) {
  SnapshotScope scope(callId, snap);
  fn();
}

CallState* Stack::findCall(int id) {
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : it->second.get();
}

// Tells a call that has ended from an id that is unknown. The record of ended calls is limited, so
// an id that has dropped out of it is answered as not found.
CallState& Stack::needCall(int id, const char* op) {
  CallState* c = findCall(id);
  if (!c || c->state == PJSIP_INV_STATE_DISCONNECTED) {
    if (c || finished_.count(id))
      throw Error(kESessionTerminated, op, statusName(kESessionTerminated) + ": the call has no dialog any more");
    throw Error(kENotFound, op, statusName(kENotFound) + ": no such call");
  }
  return *c;
}

// A lingering call was already hung up by the far end and only waits for a transfer's outcome, so
// it doesn't count as active.
unsigned Stack::activeCallCount() const {
  unsigned n = 0;
  for (const auto& [id, c] : calls_) {
    (void)id;
    if (c->state != PJSIP_INV_STATE_DISCONNECTED && !c->lingering) ++n;
  }
  return n;
}

// Copies everything into plain values, so the result stays usable after the call and its libre
// objects are freed.
CallInfo Stack::snapshot(const CallState& c) const {
  CallInfo i;
  i.id = c.id;
  i.role = c.role;
  i.accId = c.accId;
  i.localUri = c.localUri;
  i.localContact = c.localContact;
  i.remoteUri = c.remoteUri;
  i.remoteContact = c.remoteContact;
  i.callIdString = c.callId;
  i.setting = c.setting;
  i.state = c.state;
  i.stateText = stateText(c.state);
  i.lastStatusCode = c.lastCode;
  i.lastReason = c.lastReason;
  i.remOfferer = c.remOfferer;
  i.remAudioCount = c.remAudio;
  i.remVideoCount = c.remVideo;
  CallMediaInfo am;
  am.index = 0;
  am.type = PJMEDIA_TYPE_AUDIO;
  // Until audio has been negotiated with a real port, and again once the call has ended, the media
  // entry keeps its default status and direction.
  if (c.negotiated && c.audio && sdp_media_rport(c.audio) != 0 && c.state != PJSIP_INV_STATE_DISCONNECTED) {
    enum sdp_dir dir = sdp_media_dir(c.audio);
    enum sdp_dir rdir = sdp_media_rdir(c.audio);
    int d = 0;
    // The directions are bit masks and send-receive holds both bits, so it yields encoding and
    // decoding together.
    if (dir & SDP_SENDONLY) d |= PJMEDIA_DIR_ENCODING;
    if (dir & SDP_RECVONLY) d |= PJMEDIA_DIR_DECODING;
    am.dir = static_cast<pjmedia_dir>(d);
    // Our own hold is tested first, so a call held from both sides shows as a local hold.
    if (c.wantedDir != SDP_SENDRECV)
      am.status = PJSUA_CALL_MEDIA_LOCAL_HOLD;
    else if (!(rdir & SDP_SENDONLY))
      am.status = PJSUA_CALL_MEDIA_REMOTE_HOLD;
    else
      am.status = PJSUA_CALL_MEDIA_ACTIVE;
  }
  i.media.push_back(am);
  videoMediaInfo(c, i);
  return i;
}

// The snapshot is taken now, so the callback sees the call as it was at this event even if the
// loop has moved on by the time it runs.
void Stack::emitCall(CallState& c, std::function<void(Call&)> fn, bool allowSync) {
  if (!dispatcher_) return;
  auto snap = std::make_shared<CallInfo>(snapshot(c));
  int id = c.id;
  bool final = c.state == PJSIP_INV_STATE_DISCONNECTED;
  auto task = [this, id, snap, fn = std::move(fn), final] {
    // Nothing more is delivered once the disconnected report has run; a task still queued behind
    // it is dropped here.
    if (registry_.callEnded(id)) return;
    registry_.withCall(id, [&](Call& obj) {
      SnapshotScope scope(id, snap.get());
      try {
        fn(obj);
      } catch (const std::exception& e) {
        log(1, std::string("Exception in call callback: ") + e.what());
      } catch (...) {
        log(1, "Unknown exception in call callback");
      }
    });
    if (final) registry_.markCallEnded(id);
  };
  // While an operation on this same call is collecting its reports, they join that list instead of
  // being posted. The first of them places the hold on the call's key.
  if (allowSync && sync_ && sync_->key == id) {
    if (sync_->fns.empty()) dispatcher_->hold(id);
    sync_->fns.push_back(std::move(task));
  } else {
    dispatcher_->post(id, std::move(task));
  }
}

// A code of 0 means that this change brings no new status, so the last code and reason stay in
// place.
void Stack::setState(CallState& c, pjsip_inv_state s, int code, const std::string& reason, const struct sip_msg* rx) {
  c.state = s;
  if (code) {
    c.lastCode = code;
    c.lastReason = reason;
  }
  OnCallStateParam prm;
  prm.e.type = PJSIP_EVENT_TSX_STATE;
  // The event shows the message that caused the change: the one just received, else text saved
  // from an earlier one, else the last message sent for this Call-ID. The saved text serves one
  // report and is then cleared.
  if (rx || !c.rxFallback.empty()) {
    if (rx) {
      prm.e.body.tsxState.src.rdata = rxData(rx);
    } else {
      prm.e.body.tsxState.src.rdata.wholeMsg = c.rxFallback;
      prm.e.body.tsxState.src.rdata.info = "Request msg";
    }
    c.rxFallback.clear();
    prm.e.body.tsxState.type = PJSIP_EVENT_RX_MSG;
    prm.e.body.rxMsg.rdata = prm.e.body.tsxState.src.rdata;
  } else {
    auto it = lastTxByCallId_.find(c.callId);
    if (it != lastTxByCallId_.end()) {
      prm.e.body.tsxState.src.tdata.wholeMsg = it->second;
      prm.e.body.tsxState.tsx.lastTx.wholeMsg = it->second;
      prm.e.body.txMsg.tdata.wholeMsg = it->second;
    }
    prm.e.body.tsxState.type = PJSIP_EVENT_TX_MSG;
  }
  log(4, "Call " + std::to_string(c.id) + " state " + stateText(s) + " code=" + std::to_string(c.lastCode) +
             " callId=" + c.callId);
  // Comes last, because emitCall takes its snapshot from the fields set above.
  emitCall(c, [prm](Call& obj) mutable { obj.onCallState(prm); }, true);
}

// A call may pass through here twice. If the far end hangs up while our REFER is still open, the
// first pass keeps the reason and waits; endLingering then makes the second pass, which reports
// the end. After a pass that completes, c is destroyed and the caller must not touch it.
void Stack::endCall(CallState& c, int code, const std::string& reason, const struct sip_msg* rx) {
  if (c.state == PJSIP_INV_STATE_DISCONNECTED) return;
  if (c.stream) {
    // A stream that fails to stop must not keep the rest of the teardown from happening.
    try {
      c.stream->stop();
    } catch (...) {
    }
  }
  tmr_cancel(&c.reissueTmr);
  // Dropping the session also makes libre end the dialog if it is still open.
  c.sess = static_cast<struct sipsess*>(mem_deref(c.sess));
  c.invite = static_cast<const struct sip_msg*>(mem_deref(const_cast<struct sip_msg*>(c.invite)));
  if (c.lingering) {
    // The end of the wait: the report the far end's hang-up earned.
    code = c.lingerCode;
    rx = nullptr;
  } else if (c.refer && !c.referFinal && !c.hungUp) {
    // The far end hung up with our REFER's outcome still open: its final
    // NOTIFY may follow the BYE. Wait for it, bounded.
    c.lingering = true;
    c.lingerCode = code;
    c.lingerReason = reason;
    // libre's message won't last until the delayed report, so its text is kept for setState.
    if (rx) c.rxFallback = wholeMsg(rx);
    tmr_start(&c.lingerTmr, kReferLingerMs, &Stack::linger_handler, reinterpret_cast<void*>(static_cast<intptr_t>(c.id)));
    log(4, "Call " + std::to_string(c.id) + " ended by the far end; the REFER's final NOTIFY is awaited");
    return;
  }
  // Read before the lingering flag is cleared. The second pass comes in with code 0 and an empty
  // reason, which are replaced by those saved at the hang-up.
  const std::string endReason = c.lingering ? c.lingerReason : reason;
  tmr_cancel(&c.lingerTmr);
  c.lingering = false;
  c.refer = static_cast<struct sipsub*>(mem_deref(c.refer));
  // Must precede removeCall, which erases the last sent message that this report may need and then
  // the call itself.
  setState(c, PJSIP_INV_STATE_DISCONNECTED, code, endReason, rx);
  removeCall(c);
}

// Does nothing for a call that is gone or not waiting, so it doesn't matter whether the timer or
// another path gets here first.
void Stack::endLingering(int callId) {
  CallState* c = findCall(callId);
  if (c && c->lingering) endCall(*c, 0, "", nullptr);
}

void Stack::linger_handler(void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  s->log(3, "Call " + std::to_string(id) + ": no final NOTIFY of the REFER after the far end's hang-up");
  s->endLingering(id);
}

// The id is copied first because the final erase destroys c. The last snapshot stays behind in
// finished_, which is how needCall recognises an ended call.
void Stack::removeCall(CallState& c) {
  int id = c.id;
  finished_[id] = snapshot(c);
  while (finished_.size() > 1024) finished_.erase(finished_.begin());
  callIdIndex_.erase(c.callId);
  // A dialog is identified by Call-ID and both tags, so a call that never received a remote tag
  // leaves no entry.
  if (!c.localTag.empty() && !c.remoteTag.empty()) {
    endedDialogs_.push_back(dialogKey(c.callId, c.localTag, c.remoteTag));
    while (endedDialogs_.size() > 256) endedDialogs_.pop_front();
  }
  lastTxByCallId_.erase(c.callId);
  c.stream.reset();
  c.sdp = static_cast<struct sdp_session*>(mem_deref(c.sdp));
  c.auth = static_cast<struct sip_auth*>(mem_deref(c.auth));
  calls_.erase(id);
}

std::string Stack::advertisedText(const struct sa& peer) const {
  struct sa a = transports_.advertised(peer);
  char buf[64];
  // "%J" prints address and port; ipText uses "%j" for the address alone.
  re_snprintf(buf, sizeof(buf), "%J", &a);
  return buf;
}

// The first hop of an outgoing call when it is an address: the outbound
// proxy, else the target; a host name stands for the registrar we reached.
struct sa Stack::outgoingPeer(const AccountState& a, const std::string& dest) const {
  struct sa peer;
  sa_init(&peer, AF_INET);
  std::string hop = a.routes.empty() ? dest : addrSpec(a.routes.front());
  struct pl pl;
  struct uri uri;
  pl_set_str(&pl, hop.c_str());
  // sa_set accepts only a numeric address, so a host name fails here and falls through to the
  // registrar's address. A URI without a port is taken as 5060.
  if (uri_decode(&uri, &pl) == 0 && sa_set(&peer, &uri.host, uri.port ? uri.port : 5060) == 0) return peer;
  if (a.kaValid) return a.kaAddr;
  // Clears whatever the failed attempt may have left, so the caller gets an unset IPv4 address.
  sa_init(&peer, AF_INET);
  return peer;
}

// Builds the local side of the SDP: session, audio line, codecs, telephone events and then video.
// Audio is added first and so stays the first media line.
bool Stack::setupMedia(CallState& c, const char* op, const struct sa& peer) {
  // RTP listens on every address; the SDP names the one that routes to the peer.
  const struct sa local = transports_.advertised(peer);
  int err = sdp_session_alloc(&c.sdp, &local);
  if (err) throw Error(kEUnknown, op, statusName(kEUnknown) + ": SDP session failed");
  std::vector<SdpCodec> codecs;
  if (media_) {
    c.stream = media_->createAudioStream("0.0.0.0");
    c.rtpPort = c.stream->localRtpPort();
    codecs = media_->offerCodecs();
  }
  // Without a media engine the SDP still needs a port and codecs. Ports go up in twos, leaving the
  // odd one for RTCP, and after 64998 start again at 4000. Only PCMU and PCMA with a nonzero
  // priority are offered, under their static numbers 0 and 8.
  if (!c.stream) {
    c.rtpPort = nextRtpPort_;
    nextRtpPort_ = static_cast<uint16_t>(nextRtpPort_ >= 64998 ? 4000 : nextRtpPort_ + 2);
    for (const auto& ci : codecs_) {
      if (!ci.priority) continue;
      if (ci.codecId.rfind("PCMU", 0) == 0) codecs.push_back({"PCMU", 8000, 1, 0, ""});
      if (ci.codecId.rfind("PCMA", 0) == 0) codecs.push_back({"PCMA", 8000, 1, 8, ""});
    }
  }
  err = sdp_media_add(&c.audio, c.sdp, "audio", c.rtpPort, "RTP/AVP");
  // An offer in RTP/AVPF (RTP/AVP with feedback a receiver may ignore) is
  // answered in that profile: libre gives the line the profile of the offer
  // it pairs it with, and our later offers keep it. Secure profiles are not
  // among these.
  if (!err) err = sdp_media_set_alt_protos(c.audio, 2, "RTP/AVP", "RTP/AVPF");
  int dyn = 96;
  for (const auto& sc : codecs) {
    if (err) break;
    // A codec without a fixed number takes the next dynamic one: 96, 97 and so on. 101 belongs to
    // telephone-event, so after 100 the counter jumps to 102.
    int pt = sc.payloadType >= 0 ? sc.payloadType : dyn++;
    if (dyn == 101) ++dyn;
    std::string pts = std::to_string(pt);
    err = sdp_format_add(nullptr, c.audio, false, pts.c_str(), sc.name.c_str(), sc.clockRate,
                         static_cast<uint8_t>(sc.channels), nullptr, nullptr, nullptr, false,
                         sc.fmtp.empty() ? nullptr : "%s", sc.fmtp.c_str());
  }
  if (!err)
    err = sdp_format_add(nullptr, c.audio, false, "101", "telephone-event", 8000, 1, nullptr, nullptr, nullptr,
                         false, "0-16");
  if (err) throw Error(kEUnknown, op, statusName(kEUnknown) + ": SDP set-up failed");
  sdp_media_set_ldir(c.audio, SDP_SENDRECV);
  setupVideo(c);
  return true;
}

// The direction is set from wantedDir each time, so a hold or resume takes effect with the next
// description sent. The caller owns the buffer and must release it; null means that encoding
// failed.
struct mbuf* Stack::encodeSdp(CallState& c, bool offer) {
  sdp_media_set_ldir(c.audio, c.wantedDir);
  prepareVideoSdp(c, offer);
  struct mbuf* mb = nullptr;
  if (sdp_encode(&mb, c.sdp, offer)) return nullptr;
  return mb;
}

// Walks the far end's list in its order, so its first format that we also support wins.
// telephone-event is passed over because it carries key presses, not speech.
const struct sdp_format* Stack::audioCodec(const struct sdp_media* audio) {
  if (!audio || sdp_media_rport(audio) == 0) return nullptr;
  const struct list* formats = sdp_media_format_lst(audio, false);
  for (struct le* le = formats ? formats->head : nullptr; le; le = le->next) {
    const auto* f = static_cast<const struct sdp_format*>(le->data);
    if (f->sup && !(f->name && !str_casecmp(f->name, "telephone-event"))) return f;
  }
  return nullptr;
}

// Returns 0 when audio can flow, else an errno with the reason in why. The codec is checked last,
// since it means nothing without a port and an address.
int Stack::audioUnusable(const CallState& c, std::string& why) {
  // libre pairs our m=audio with an offer's first audio line of one of our
  // profiles (RTP/AVP, RTP/AVPF), and with an answer's line in its place;
  // without one (or with port 0) it has no remote port.
  if (!c.audio || sdp_media_rport(c.audio) == 0) {
    why = "no RTP/AVP or RTP/AVPF audio with a port";
    return ENOMEDIUM;
  }
  // The audio stream is bound to an IPv4 address, so it can't send to any other family.
  if (sa_af(sdp_media_raddr(c.audio)) != AF_INET) {
    why = "the audio's address is not IPv4";
    return EAFNOSUPPORT;
  }
  if (!audioCodec(c.audio)) {
    why = "no audio codec in common";
    return EPROTONOSUPPORT;
  }
  return 0;
}

void Stack::endForUnusableMedia(CallState& c, const std::string& why) {
  log(2, "Call " + std::to_string(c.id) + ": " + why + "; ending the call");
  c.mediaRefused = true;
  const int id = c.id;
  // Hanging up at once could free the session while one of its handlers is still running, so it is
  // left to a later loop task. That task finds the call again by id and does nothing if it has
  // ended or been hung up meanwhile.
  loop_.post([this, id] {
    CallState* cc = findCall(id);
    if (!cc || cc->hungUp || cc->state == PJSIP_INV_STATE_DISCONNECTED) return;
    hangupLocked(*cc, 0, "", "");
  });
}

// Called once an offer and answer are complete; passes the result to the audio stream and to
// video, then reports it.
void Stack::mediaUpdated(CallState& c) {
  if (!c.audio) return;
  c.negotiated = true;
  // Keeps the direction now in force, apart from wantedDir, which may change again before the next
  // exchange.
  c.agreedDir = c.wantedDir;
  if (c.stream) {
    NegotiatedAudio na;
    const struct sa* ra = sdp_media_raddr(c.audio);
    na.remoteAddr = ipText(ra);
    na.remoteRtpPort = sdp_media_rport(c.audio);
    struct sa rtcp;
    sdp_media_raddr_rtcp(c.audio, &rtcp);
    na.remoteRtcpPort = sa_port(&rtcp);
    if (sa_isset(&rtcp, SA_ADDR)) na.remoteRtcpAddr = ipText(&rtcp);
    const struct sdp_format* f = audioCodec(c.audio);
    if (f) {
      na.codec.name = f->name ? f->name : "";
      na.codec.clockRate = f->srate;
      na.codec.channels = f->ch ? f->ch : 1;
      na.codec.payloadType = f->pt;
      na.codec.fmtp = f->params ? f->params : "";
      // codec.payloadType is the number we send with, while this is the one to expect from the far
      // end. If we have no format under that number, the same one serves both ways.
      const struct sdp_format* lf = sdp_media_lformat(c.audio, f->pt);
      na.rxPayloadType = lf ? lf->pt : f->pt;
    }
    const struct sdp_format* te = sdp_media_rformat(c.audio, "telephone-event");
    // -1 means that the far end did not offer telephone events.
    na.telephoneEventPt = te ? te->pt : -1;
    enum sdp_dir dir = sdp_media_dir(c.audio);
    na.send = (dir & SDP_SENDONLY) && na.remoteRtpPort != 0;
    na.recv = (dir & SDP_RECVONLY) != 0;
    const char* ptime = sdp_media_rattr(c.audio, "ptime");
    // A missing ptime, or one that isn't a number, leaves 0 and becomes 20 ms.
    if (ptime) na.ptime = static_cast<unsigned>(std::atoi(ptime));
    if (na.ptime == 0) na.ptime = 20;
    try {
      // Without a common codec the stream is left as it was. A failed update is only logged; the
      // call goes on and the media callback still comes.
      if (f) c.stream->update(na);
    } catch (const std::exception& e) {
      log(2, std::string("Call ") + std::to_string(c.id) + ": audio stream update failed: " + e.what());
    }
  }
  videoUpdated(c);
  emitCall(c, [](Call& obj) {
    OnCallMediaStateParam prm;
    obj.onCallMediaState(prm);
  }, false);
}

// ---------------------------------------------------------------- outgoing

int Stack::sessionConnect(CallState& c, AccountState& a, const std::string& dest, const std::string& hdrs) {
  struct mbuf* desc = encodeSdp(c, true);
  std::vector<const char*> routev;
  for (const auto& r : a.routes) routev.push_back(r.c_str());
  int err = sipsess_connect(&c.sess, sessSock_, dest.c_str(), a.fromName.empty() ? nullptr : a.fromName.c_str(),
                            a.fromUri.c_str(), a.cuser.c_str(), routev.empty() ? nullptr : routev.data(),
                            static_cast<uint32_t>(routev.size()), "application/sdp", desc, &Stack::auth_handler,
                            reinterpret_cast<void*>(static_cast<intptr_t>(a.id)), false, &Stack::offer_handler,
                            &Stack::answer_handler, &Stack::progress_handler, &Stack::estab_handler,
                            &Stack::info_handler, &Stack::refer_handler, &Stack::close_handler, idArg(c.id),
                            "Supported: replaces\r\n%s", hdrs.c_str());
  // The session holds its own reference to the description, so ours is released whether or not the
  // INVITE went out.
  mem_deref(desc);
  return err;
}

}  // namespace sipstack::core
