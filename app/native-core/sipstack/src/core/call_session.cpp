// Call operations from the API and the libre session handlers.
#include "core/stack.h"

#include <algorithm>

namespace sipstack::core {

namespace {
void* idArg(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
int argId(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

std::string nameAddr(const struct pl& dname, const struct pl& auri) {
  std::string n = plStr(dname);
  std::string a = "<" + plStr(auri) + ">";
  return n.empty() ? a : "\"" + n + "\" " + a;
}

std::string hdrValue(const struct sip_msg* msg, enum sip_hdrid id) {
  const struct sip_hdr* h = sip_msg_hdr(msg, id);
  return h ? plStr(h->val) : std::string();
}

bool hasBody(const struct sip_msg* msg) { return msg && msg->mb && mbuf_get_left(msg->mb) > 0; }

unsigned countMedia(const std::string& text, const char* kind) {
  unsigned n = 0;
  std::string key = std::string("m=") + kind + " ";
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') {
      size_t p = pos + key.size();
      if (p < text.size() && text[p] != '0') ++n;
    }
    pos += key.size();
  }
  return n;
}

std::string bodyOf(const struct sip_msg* msg) {
  if (!hasBody(msg)) return {};
  return std::string(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
}

// Decodes an SDP body without moving the message's read position.
int decodeSdp(struct sdp_session* sdp, const struct sip_msg* msg, bool offer) {
  size_t pos = msg->mb->pos;
  int err = sdp_decode(sdp, msg->mb, offer);
  msg->mb->pos = pos;
  return err;
}

const char* defaultReason(int code) {
  switch (code) {
    case 180: return "Ringing";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 410: return "Gone";
    case 480: return "Temporarily Unavailable";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 500: return "Server Internal Error";
    case 503: return "Service Unavailable";
    case 603: return "Decline";
    default: return code < 200 ? "Session Progress" : code < 300 ? "OK" : "Error";
  }
}
}  // namespace

int Stack::takeRemoteSdp(CallState& c, const struct sip_msg* msg, bool offer, std::string& why, bool* unreadable) {
  int err = decodeSdp(c.sdp, msg, offer);
  if (unreadable) *unreadable = err != 0;
  if (err)
    why = "unreadable SDP";
  else
    err = audioUnusable(c, why);
  if (!err) {
    c.remoteSdp = bodyOf(msg);
    c.remoteSdpOffer = offer;
    return 0;
  }
  // libre's decoding starts by clearing the remote part: the SDP in effect
  // (read once already) puts it back.
  if (!c.remoteSdp.empty()) {
    struct mbuf* mb = mbuf_alloc(c.remoteSdp.size());
    if (mb && mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(c.remoteSdp.data()), c.remoteSdp.size()) == 0) {
      mb->pos = 0;
      if (sdp_decode(c.sdp, mb, c.remoteSdpOffer) != 0)
        log(2, "Call " + std::to_string(c.id) + ": the SDP in effect could not be restored");
    }
    mem_deref(mb);
  }
  return err;
}

int Stack::makeCall(int accId, const std::string& dest, const CallOpParam& prm, Call* obj, int& idOut) {
  const char* op = "Call::makeCall()";
  checkSipUri(dest, op);
  checkHeaders(prm.txOption.headers, op);
  std::string hdrs = headersText(prm.txOption.headers);
  return callWithReports(-1, [&]() -> int {
    if (state_ != PJSUA_STATE_RUNNING) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the stack is not running");
    AccountState& a = needAccount(accId, op);
    if (activeCallCount() >= cfg_.uaConfig.maxCalls)
      throw Error(kETooMany, op, statusName(kETooMany) + ": too many calls");
    auto cp = std::make_unique<CallState>();
    CallState& c = *cp;
    c.id = nextCallId_;
    c.accId = accId;
    c.role = PJSIP_ROLE_UAC;
    c.setting = prm.opt;
    c.localUri = a.cfg.idUri;
    c.remoteUri = dest;
    const struct sa peer = outgoingPeer(a, addrSpec(dest));
    c.localContact =
        "<sip:" + a.cuser + "@" + advertisedText(peer) + (tp_ == SIP_TRANSP_TCP ? ";transport=tcp" : "") + ">";
    tmr_init(&c.reissueTmr);
    tmr_init(&c.lingerTmr);
    try {
      setupMedia(c, op, peer);
    } catch (...) {
      c.stream.reset();
      mem_deref(c.sdp);
      throw;
    }
    int err = sessionConnect(c, a, addrSpec(dest), hdrs);
    if (err) {
      if (c.stream) c.stream->stop();
      c.stream.reset();
      c.sess = static_cast<struct sipsess*>(mem_deref(c.sess));
      mem_deref(c.sdp);
      char buf[128];
      throw Error(kEInvalidUri, op,
                  statusName(kEInvalidUri) + ": the INVITE could not be sent (" + str_error(err, buf, sizeof(buf)) + ")");
    }
    ++nextCallId_;
    c.callId = sip_dialog_callid(sipsess_dialog(c.sess));
    int id = c.id;
    idOut = id;
    registry_.addCall(id, obj);
    callIdIndex_[c.callId] = id;
    calls_[id] = std::move(cp);
    sync_->key = id;
    setState(c, PJSIP_INV_STATE_CALLING, 0, "", nullptr);
    return id;
  });
}

int Stack::acceptLocked(CallState& c, uint16_t code, const std::string& reason, const std::string& hdrs,
                        struct mbuf* desc) {
  AccountState* a = nullptr;
  auto it = accounts_.find(c.accId);
  if (it != accounts_.end()) a = it->second.get();
  std::string cuser = a ? a->cuser : "sipstack";
  int err = sipsess_accept(&c.sess, sessSock_, c.invite, code, reason.c_str(), cuser.c_str(), "application/sdp",
                           desc, &Stack::auth_handler, idArg(c.accId), false, &Stack::offer_handler,
                           &Stack::answer_handler, &Stack::estab_handler, &Stack::info_handler,
                           &Stack::refer_handler, &Stack::close_handler, idArg(c.id), "Supported: replaces\r\n%s",
                           hdrs.c_str());
  if (err) {
    c.sess = nullptr;
    log(1, "Call " + std::to_string(c.id) + ": session set-up failed (" + std::to_string(err) + ")");
  }
  return err;
}

void Stack::answer(int callId, const CallOpParam& prm) {
  const char* op = "Call::answer()";
  checkHeaders(prm.txOption.headers, op);
  checkHeaderText(prm.reason, op);
  std::string hdrs = headersText(prm.txOption.headers);
  int code = prm.statusCode ? prm.statusCode : 200;
  if (code < 100 || code > 699) throw Error(kEInval, op, statusName(kEInval) + ": invalid status code");
  std::string reason = prm.reason.empty() ? defaultReason(code) : prm.reason;
  callWithReports(callId, [&] {
    CallState& c = needCall(callId, op);
    if (c.role != PJSIP_ROLE_UAS || c.answered || c.hungUp || (!c.sess && !c.invite))
      throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": nothing to answer");
    if (code < 200) {
      int err = c.sess ? sipsess_progress(c.sess, static_cast<uint16_t>(code), reason.c_str(), nullptr, "%s", hdrs.c_str())
                       : acceptLocked(c, static_cast<uint16_t>(code), reason, hdrs);
      if (err) throw Error(kEUnknown, op, statusName(kEUnknown) + ": provisional response failed");
      c.lastProvCode = static_cast<uint16_t>(code);
      setState(c, PJSIP_INV_STATE_EARLY, code, reason, nullptr);
    } else if (code < 300) {
      c.setting = prm.opt;
      // libre's session starts with a provisional response; a 2xx given to
      // sipsess_accept() directly leaves the ACK unnoticed.
      if (!c.sess && acceptLocked(c, 180, "Ringing", "") != 0)
        throw Error(kEUnknown, op, statusName(kEUnknown) + ": answer failed");
      struct mbuf* desc = encodeSdp(c, !c.remOfferer);
      int err = sipsess_answer(c.sess, static_cast<uint16_t>(code), reason.c_str(), desc, "%s", hdrs.c_str());
      mem_deref(desc);
      if (err) throw Error(kEUnknown, op, statusName(kEUnknown) + ": answer failed");
      c.answered = true;
      c.invite = static_cast<const struct sip_msg*>(mem_deref(const_cast<struct sip_msg*>(c.invite)));
      setState(c, PJSIP_INV_STATE_CONNECTING, code, reason, nullptr);
      if (c.remOfferer) mediaUpdated(c);
    } else {
      hangupLocked(c, code, reason, hdrs);
    }
  });
}

void Stack::hangup(int callId, const CallOpParam& prm) {
  const char* op = "Call::hangup()";
  checkHeaders(prm.txOption.headers, op);
  checkHeaderText(prm.reason, op);
  std::string hdrs = headersText(prm.txOption.headers);
  callWithReports(callId, [&] {
    CallState& c = needCall(callId, op);
    hangupLocked(c, prm.statusCode, prm.reason, hdrs);
  });
}

void Stack::hangupLocked(CallState& c, int code, const std::string& reasonIn, const std::string& hdrs) {
  if (c.hungUp || c.state == PJSIP_INV_STATE_DISCONNECTED) return;
  if (c.role == PJSIP_ROLE_UAS && !c.answered) {
    if (code < 300 || code > 699) code = 603;
    std::string reason = reasonIn.empty() ? defaultReason(code) : reasonIn;
    if (c.sess)
      // libre writes the given text as the rest of the message: it ends the
      // header part itself only when given no text at all.
      sipsess_reject(c.sess, static_cast<uint16_t>(code), reason.c_str(), "%sContent-Length: 0\r\n\r\n",
                     hdrs.c_str());
    else if (c.invite)
      sip_treplyf(nullptr, nullptr, sip_, c.invite, false, static_cast<uint16_t>(code), reason.c_str(),
                  "%sContent-Length: 0\r\n\r\n", hdrs.c_str());
    endCall(c, code, reason, nullptr);
    return;
  }
  c.hungUp = true;
  bool established = c.established || c.answered;
  if (c.sess && !hdrs.empty()) sipsess_set_close_headers(c.sess, "%s", hdrs.c_str());
  if (c.stream) {
    try {
      c.stream->stop();
    } catch (...) {
    }
  }
  // libre sends CANCEL or BYE from the session's destructor and finishes the
  // transaction on its own.
  c.sess = static_cast<struct sipsess*>(mem_deref(c.sess));
  int id = c.id;
  int endCode = established ? 200 : 487;
  std::string endReason = established ? "Normal call clearing" : "Request Terminated";
  if (c.mediaRefused) {
    endCode = 488;
    endReason = "Not Acceptable Here";
  }
  // Reported after the operation returns, from the loop.
  loop_.post([this, id, endCode, endReason] {
    CallState* cc = findCall(id);
    if (cc) endCall(*cc, endCode, endReason, nullptr);
  });
}

void Stack::dropCallsOf(int accId) {
  std::vector<int> ids;
  for (auto& [id, c] : calls_)
    if (c->accId == accId) ids.push_back(id);
  for (int id : ids) {
    CallState* c = findCall(id);
    if (c) hangupLocked(*c, 0, "", "");
  }
}

void Stack::hangupAll() {
  loop_.call([this] {
    std::vector<int> ids;
    for (auto& [id, c] : calls_) ids.push_back(id);
    for (int id : ids) {
      CallState* c = findCall(id);
      if (c) hangupLocked(*c, 0, "", "");
    }
  });
}

CallInfo Stack::callInfo(int callId) {
  return loop_.call([&] {
    if (CallState* c = findCall(callId)) return snapshot(*c);
    auto it = finished_.find(callId);
    if (it != finished_.end()) return it->second;
    throw Error(kENotFound, "Call::getInfo()", statusName(kENotFound) + ": no such call");
  });
}

bool Stack::callIsActive(int callId) {
  return loop_.call([&] {
    CallState* c = findCall(callId);
    return c && c->state != PJSIP_INV_STATE_DISCONNECTED;
  });
}

void Stack::attachCall(int callId, Call* obj) { registry_.addCall(callId, obj); }

void Stack::detachCall(int callId, const Call* obj) {
  registry_.removeCall(callId, obj);
  try {
    loop_.post([this, callId] {
      finished_.erase(callId);
      CallState* c = findCall(callId);
      if (c) hangupLocked(*c, 0, "", "");
    });
  } catch (const Error&) {
  }
}

// ---------------------------------------------------------------- incoming

void Stack::conn_handler(const struct sip_msg* msg, void* arg) {
  auto* s = static_cast<Stack*>(arg);
  try {
    s->incoming(msg);
  } catch (const std::exception& e) {
    s->log(1, std::string("Incoming INVITE failed: ") + e.what());
    sip_treply(nullptr, s->sip_, msg, 500, "Server Internal Error");
  } catch (...) {
    sip_treply(nullptr, s->sip_, msg, 500, "Server Internal Error");
  }
}

void Stack::incoming(const struct sip_msg* msg) {
  const char* op = "incoming INVITE";
  // A retransmission of an INVITE we have not accepted yet.
  auto known = callIdIndex_.find(plStr(msg->callid));
  if (known != callIdIndex_.end()) {
    CallState* k = findCall(known->second);
    if (k && k->role == PJSIP_ROLE_UAS && k->remoteTag == plStr(msg->from.tag)) {
      if (!k->sess && k->state != PJSIP_INV_STATE_DISCONNECTED) sip_reply(sip_, msg, 100, "Trying");
      return;
    }
  }
  // Extensions we do not have: 100rel and anything else required of us.
  const struct sip_hdr* req = sip_msg_hdr(msg, SIP_HDR_REQUIRE);
  if (req) {
    std::string v = plStr(req->val);
    if (v.find("replaces") == std::string::npos || v.find(',') != std::string::npos) {
      sip_treplyf(nullptr, nullptr, sip_, msg, false, 420, "Bad Extension", "Unsupported: %s\r\nContent-Length: 0\r\n\r\n",
                  v.c_str());
      return;
    }
  }
  // Replaces: only for one of our dialogs.
  CallState* old = nullptr;
  const struct sip_hdr* rh = sip_msg_hdr(msg, SIP_HDR_REPLACES);
  if (rh) {
    std::string v = plStr(rh->val);
    std::string cid = v.substr(0, v.find(';'));
    auto param = [&](const char* name) -> std::string {
      std::string key = std::string(";") + name + "=";
      auto p = v.find(key);
      if (p == std::string::npos) return {};
      p += key.size();
      auto e = v.find(';', p);
      return v.substr(p, e == std::string::npos ? std::string::npos : e - p);
    };
    std::string toTag = param("to-tag"), fromTag = param("from-tag");
    while (!cid.empty() && cid.back() == ' ') cid.pop_back();
    // A dialog of ours that has ended (or is ending) is declined with 603, one
    // we never had gets 481 (RFC 3891, 3).
    bool ended = false;
    auto it = callIdIndex_.find(cid);
    if (it != callIdIndex_.end()) {
      CallState* c = findCall(it->second);
      if (c && c->localTag == toTag && c->remoteTag == fromTag) {
        if (c->state != PJSIP_INV_STATE_DISCONNECTED && !c->hungUp)
          old = c;
        else
          ended = true;
      }
    } else {
      ended = std::find(endedDialogs_.begin(), endedDialogs_.end(), dialogKey(cid, toTag, fromTag)) !=
              endedDialogs_.end();
    }
    if (!old) {
      if (ended)
        sip_treply(nullptr, sip_, msg, 603, "Declined");
      else
        sip_treply(nullptr, sip_, msg, 481, "Call/Transaction Does Not Exist");
      return;
    }
    // early-only: the caller wants only a dialog that is not yet answered.
    if (v.find(";early-only") != std::string::npos && old->state == PJSIP_INV_STATE_CONFIRMED) {
      sip_treply(nullptr, sip_, msg, 486, "Busy Here");
      return;
    }
  }
  if (accounts_.empty()) {
    sip_treply(nullptr, sip_, msg, 480, "Temporarily Unavailable");
    return;
  }
  // The account whose user the Request-URI names, else the first.
  AccountState* acc = accounts_.begin()->second.get();
  std::string ruser = plStr(msg->uri.user);
  for (auto& [id, a] : accounts_) {
    (void)id;
    if (!ruser.empty() && a->cuser == ruser) {
      acc = a.get();
      break;
    }
  }
  if (!old && activeCallCount() >= cfg_.uaConfig.maxCalls) {
    sip_treply(nullptr, sip_, msg, 486, "Busy Here");
    log(3, "Incoming INVITE refused with 486: too many calls");
    return;
  }
  auto cp = std::make_unique<CallState>();
  CallState& c = *cp;
  c.id = nextCallId_++;
  c.accId = acc->id;
  c.role = PJSIP_ROLE_UAS;
  c.state = PJSIP_INV_STATE_INCOMING;
  c.callId = plStr(msg->callid);
  c.remoteUri = nameAddr(msg->from.dname, msg->from.auri);
  c.localUri = nameAddr(msg->to.dname, msg->to.auri);
  c.remoteContact = hdrValue(msg, SIP_HDR_CONTACT);
  c.remoteTag = plStr(msg->from.tag);
  // libre's answer carries the address the INVITE reached.
  char reached[64];
  re_snprintf(reached, sizeof(reached), "%J", &msg->dst);
  c.localContact = "<sip:" + acc->cuser + "@" + reached + (tp_ == SIP_TRANSP_TCP ? ";transport=tcp" : "") + ">";
  if (msg->tp == SIP_TRANSP_TCP) {
    c.sigInbound = true;
    c.sigLocal = msg->dst;
    c.sigPeer = msg->src;
  }
  tmr_init(&c.reissueTmr);
  tmr_init(&c.lingerTmr);
  setupMedia(c, op, msg->src);
  if (hasBody(msg) && msg_ctype_cmp(&msg->ctyp, "application", "sdp")) {
    // An offer without audio we can serve is refused before anyone hears of
    // the call (RFC 3261, 13.3.1.3).
    std::string why;
    if (takeRemoteSdp(c, msg, true, why) != 0) {
      sip_treplyf(nullptr, nullptr, sip_, msg, false, 488, "Not Acceptable Here", "Content-Length: 0\r\n\r\n");
      log(3, "Incoming INVITE refused with 488: " + why + " callId=" + c.callId);
      c.stream.reset();
      c.vstream.reset();
      c.sdp = static_cast<struct sdp_session*>(mem_deref(c.sdp));
      return;
    }
    std::string sdpText = bodyOf(msg);
    c.remAudio = countMedia(sdpText, "audio");
    c.remVideo = countMedia(sdpText, "video");
    c.remOfferer = true;
  }
  // 100 Trying now; the session (and its transaction) starts with the
  // application's first answer, since libre's accept sends a 1xx above 100.
  int terr = sip_reply(sip_, msg, 100, "Trying");
  if (terr) log(2, "100 Trying failed: " + std::to_string(terr));
  c.invite = static_cast<const struct sip_msg*>(mem_ref(const_cast<struct sip_msg*>(msg)));
  int id = c.id;
  callIdIndex_[c.callId] = id;
  calls_[id] = std::move(cp);
  log(4, "Incoming call " + std::to_string(id) + " from " + c.remoteUri + " callId=" + c.callId);
  if (old) {
    applyReplaces(c, *old);
    return;
  }
  OnIncomingCallParam prm;
  prm.callId = id;
  prm.rdata = rxData(msg);
  auto snap = std::make_shared<CallInfo>(snapshot(c));
  int accId = acc->id;
  dispatcher_->post(id, [this, accId, id, prm, snap]() mutable {
    bool delivered = false;
    registry_.withAccount(accId, [&](Account& a) {
      delivered = true;
      // Inside onIncomingCall, getInfo() of the new call reports this state.
      withSnapshot(id, snap.get(), [&] {
        try {
          a.onIncomingCall(prm);
        } catch (const std::exception& e) {
          log(1, std::string("Exception in onIncomingCall: ") + e.what());
        } catch (...) {
          log(1, "Unknown exception in onIncomingCall");
        }
      });
    });
    if (delivered) return;
    // The account went before the INVITE reached it: nobody will answer it,
    // so the stack refuses it as it refuses one for no account at all.
    try {
      loop_.post([this, id] {
        CallState* c = findCall(id);
        if (c && c->role == PJSIP_ROLE_UAS && !c->answered && !c->hungUp) {
          log(3, "Incoming call " + std::to_string(id) + " refused with 480: its account was removed");
          hangupLocked(*c, 480, "", "");
        }
      });
    } catch (const Error&) {
      // The loop has ended: the stack's shutdown ends the call.
    }
  });
}

void Stack::applyReplaces(CallState& nc, CallState& old) {
  int newId = nc.id;
  log(4, "Call " + std::to_string(newId) + " replaces call " + std::to_string(old.id));
  // The new call's reports wait until the old call's object has been told.
  dispatcher_->hold(newId);
  auto snap = std::make_shared<CallInfo>(snapshot(old));
  int oldId = old.id;
  dispatcher_->post(oldId, [this, oldId, newId, snap] {
    if (!registry_.callEnded(oldId)) {
      registry_.withCall(oldId, [&](Call& obj) {
          withSnapshot(oldId, snap.get(), [&] {
          OnCallReplacedParam prm;
          prm.newCallId = newId;
          try {
            obj.onCallReplaced(prm);
          } catch (...) {
            log(1, "Exception in onCallReplaced");
          }
        });
      });
    }
    dispatcher_->release(newId);
  });
  bool oldUnanswered = old.role == PJSIP_ROLE_UAS && !old.answered;
  if (oldUnanswered && old.lastProvCode) {
    uint16_t code = old.lastProvCode;
    acceptLocked(nc, code, defaultReason(code), "");
    nc.lastProvCode = code;
    setState(nc, PJSIP_INV_STATE_EARLY, code, defaultReason(code), nullptr);
  } else {
    acceptLocked(nc, 180, "Ringing", "");
    struct mbuf* desc = encodeSdp(nc, !nc.remOfferer);
    if (nc.sess) sipsess_answer(nc.sess, 200, "OK", desc, "");
    mem_deref(desc);
    nc.answered = true;
    nc.invite = static_cast<const struct sip_msg*>(mem_deref(const_cast<struct sip_msg*>(nc.invite)));
    setState(nc, PJSIP_INV_STATE_CONNECTING, 200, "OK", nullptr);
    if (nc.remOfferer) mediaUpdated(nc);
  }
  if (oldUnanswered)
    hangupLocked(old, 410, "Gone", "");
  else
    hangupLocked(old, 0, "", "");
}

// ---------------------------------------------------------------- session handlers

int Stack::offer_handler(struct mbuf** descp, const struct sip_msg* msg, void* arg) {
  Stack* s = gLoopStack;
  if (!s) return EINVAL;
  try {
    CallState* c = s->findCall(argId(arg));
    if (!c) return ENOENT;
    std::string offer;
    if (hasBody(msg)) {
      // libre answers an error with 488 and keeps the session as it was.
      std::string why;
      const int err = s->takeRemoteSdp(*c, msg, true, why);
      if (err) {
        s->log(3, "Call " + std::to_string(c->id) + ": re-INVITE refused with 488 (" + why +
                      "); the call stays as it was");
        return err;
      }
      offer = bodyOf(msg);
      c->remAudio = countMedia(offer, "audio");
      c->remVideo = countMedia(offer, "video");
      *descp = s->encodeSdp(*c, false);
      if (!*descp) return ENOMEM;
      s->mediaUpdated(*c);
    } else {
      // No offer (a PBX or B2BUA re-anchoring the media, RFC 3725): our 200
      // carries a full offer of the call's media as our own re-INVITE would
      // (codecs, port, our hold), and the answer comes in the ACK
      // (answer_handler). Until then nothing changes: the remote SDP in
      // effect stays decoded.
      *descp = s->encodeSdp(*c, true);
      if (!*descp) return ENOMEM;
      s->log(4, "Call " + std::to_string(c->id) + ": re-INVITE without SDP; our offer goes in the 200");
    }
    OnCallRxReinviteParam prm;
    prm.offer = offer;
    prm.statusCode = 200;
    s->emitCall(*c, [prm](Call& obj) mutable { obj.onCallRxReinvite(prm); }, false);
    // Our own re-INVITE may have lost a collision with this one.
    if (c->inviteTsxPending && !c->pendingInviteSent)
      tmr_start(&c->reissueTmr, 1500, &Stack::reissue_handler, arg);
    return 0;
  } catch (...) {
    return EINVAL;
  }
}

int Stack::answer_handler(const struct sip_msg* msg, void* arg) {
  Stack* s = gLoopStack;
  if (!s) return EINVAL;
  try {
    CallState* c = s->findCall(argId(arg));
    if (!c) return ENOENT;
    const std::string call = "Call " + std::to_string(c->id);
    // In the established dialog: the 2xx to our re-INVITE, or the ACK with
    // the answer to the offer of our 2xx to the peer's re-INVITE without
    // SDP; libre goes on whatever we return. Before it: the 2xx to our
    // INVITE, or the ACK to our 2xx; an error from here ends the session
    // (ACK, then BYE).
    if (c->established) {
      const bool reinviteAnswer = !msg->req;
      // Without an SDP answer, or with one we cannot read, the media stays
      // as it was and the offer is over.
      if (!hasBody(msg)) {
        if (reinviteAnswer) {
          s->log(3, call + ": re-INVITE answered " + std::to_string(msg->scode) +
                        " without SDP; the media stays as it was");
          s->offerEndedUnansweredLocked(*c);
        } else {
          s->log(3, call + ": the ACK carries no answer to the offer of our 200; the media stays as it was");
        }
        return 0;
      }
      std::string why;
      bool unreadable = false;
      const int err = s->takeRemoteSdp(*c, msg, false, why, &unreadable);
      if (err == 0) {
        std::string ans = bodyOf(msg);
        c->remAudio = countMedia(ans, "audio");
        c->remVideo = countMedia(ans, "video");
        if (reinviteAnswer) c->inviteTsxPending = false;
        s->mediaUpdated(*c);
      } else if (unreadable) {
        s->log(2, call + ": unreadable SDP in the answer to our " + (reinviteAnswer ? "re-INVITE" : "200") +
                      "; the media stays as it was");
        if (reinviteAnswer) s->offerEndedUnansweredLocked(*c);
      } else {
        // The far end has taken its media where we cannot follow.
        if (reinviteAnswer) s->offerEndedUnansweredLocked(*c);
        s->endForUnusableMedia(*c, why + " in the answer to our offer");
      }
      return err;
    }
    // Without an answer here the one of a 183 stands, if any.
    if (!hasBody(msg) && c->negotiated) return 0;
    std::string why = "no SDP answer";
    const int err = hasBody(msg) ? s->takeRemoteSdp(*c, msg, false, why) : ENOMEDIUM;
    if (err) {
      s->log(2, call + ": " + why + " in the answer to our offer; ending the call");
      c->mediaRefused = true;
      return err;
    }
    std::string ans = bodyOf(msg);
    c->remAudio = countMedia(ans, "audio");
    c->remVideo = countMedia(ans, "video");
    s->mediaUpdated(*c);
    return 0;
  } catch (...) {
    return EINVAL;
  }
}

void Stack::progress_handler(const struct sip_msg* msg, void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  try {
    CallState* c = s->findCall(argId(arg));
    if (!c || c->state == PJSIP_INV_STATE_DISCONNECTED || msg->scode <= 100) return;
    std::string contact = hdrValue(msg, SIP_HDR_CONTACT);
    if (!contact.empty()) c->remoteContact = contact;
    // The tags of our early dialog, so that a Replaces can name a call of
    // ours that is still ringing.
    if (c->role == PJSIP_ROLE_UAC && !c->established && pl_isset(&msg->to.tag)) {
      c->localTag = plStr(msg->from.tag);
      c->remoteTag = plStr(msg->to.tag);
    }
    if (hasBody(msg) && msg_ctype_cmp(&msg->ctyp, "application", "sdp")) {
      // Early media only from an answer we can serve; the 2xx decides.
      std::string why;
      if (s->takeRemoteSdp(*c, msg, false, why) == 0) {
        c->remAudio = countMedia(bodyOf(msg), "audio");
        s->mediaUpdated(*c);
      } else {
        s->log(3, "Call " + std::to_string(c->id) + ": no early media from the " + std::to_string(msg->scode) +
                      ": " + why);
      }
    }
    c->lastProvCode = msg->scode;
    s->setState(*c, PJSIP_INV_STATE_EARLY, msg->scode, plStr(msg->reason), msg);
  } catch (...) {
  }
}

void Stack::estab_handler(const struct sip_msg* msg, void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  try {
    CallState* c = s->findCall(argId(arg));
    if (!c || c->state == PJSIP_INV_STATE_DISCONNECTED) return;
    c->established = true;
    if (c->role == PJSIP_ROLE_UAC) {
      c->localTag = plStr(msg->from.tag);
      c->remoteTag = plStr(msg->to.tag);
      std::string contact = hdrValue(msg, SIP_HDR_CONTACT);
      if (!contact.empty()) c->remoteContact = contact;
      c->remoteUri = nameAddr(msg->to.dname, msg->to.auri);
      s->setState(*c, PJSIP_INV_STATE_CONNECTING, msg->scode, plStr(msg->reason), msg);
      s->setState(*c, PJSIP_INV_STATE_CONFIRMED, msg->scode, plStr(msg->reason), msg);
    } else {
      c->localTag = plStr(msg->to.tag);
      c->remoteTag = plStr(msg->from.tag);
      s->setState(*c, PJSIP_INV_STATE_CONFIRMED, 0, "", msg);
    }
  } catch (...) {
  }
}

void Stack::info_handler(struct sip* sip, const struct sip_msg* msg, void* arg) {
  if (Stack* s = gLoopStack) s->videoInfoRequest(argId(arg), msg);
  sip_treply(nullptr, sip, msg, 200, "OK");
}

void Stack::refer_handler(struct sip* sip, const struct sip_msg* msg, void* arg) {
  (void)arg;
  // Transfers requested by the far end are not taken.
  sip_treply(nullptr, sip, msg, 603, "Decline");
}

void Stack::close_handler(int err, const struct sip_msg* msg, void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  try {
    CallState* c = s->findCall(argId(arg));
    if (!c) return;
    int code;
    std::string reason;
    if (c->mediaRefused && err != ECONNRESET && err != ETIMEDOUT) {
      // Our refusal of the answer (libre acknowledged its 2xx, and says BYE).
      code = 488;
      reason = "Not Acceptable Here";
    } else if (msg && !msg->req) {
      code = msg->scode;
      reason = plStr(msg->reason);
    } else if (msg && msg->req) {
      code = 200;
      reason = "Normal call clearing";
      if (!c->established && !c->answered) {
        code = 487;
        reason = "Request Terminated";
      }
    } else if (err == ECONNRESET) {
      // The peer ended the session: BYE, or CANCEL before an answer.
      bool byBye = c->lastRxRequest.rfind("BYE ", 0) == 0;
      code = byBye || c->established ? 200 : 487;
      reason = code == 200 ? "Normal call clearing" : "Request Terminated";
      if (!c->lastRxRequest.empty()) c->rxFallback = c->lastRxRequest;
    } else if (err == ETIMEDOUT) {
      code = 408;
      reason = "Request Timeout";
    } else {
      code = 503;
      reason = "Service Unavailable";
    }
    s->endCall(*c, code, reason, msg);
  } catch (...) {
  }
}

}  // namespace sipstack::core
