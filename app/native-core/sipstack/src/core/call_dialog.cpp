// In-dialog work: hold and re-INVITE, transfers, requests with a body, and
// the wire trace that reports transactions libre does not surface.
#include "core/stack.h"

#include <cctype>
#include <cstdlib>

namespace sipstack::core {

namespace {
void* idArg(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
int argId(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

std::string escapeParam(const std::string& in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : in) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '!' || ch == '~' || ch == '*' ||
        ch == '\'' || ch == '(' || ch == ')') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

struct RequestCtx {
  int callId;
  std::string method;
  std::string extra;   // headers + body part of the request
  int authTries = 0;
};
}  // namespace

void Stack::modifyLocked(CallState& c, const char* op, bool supersede) {
  if (!c.sess || !c.established)
    throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the call is not established");
  if (c.inviteTsxPending && !supersede)
    throw Error(kEPending, op, statusName(kEPending) + ": another INVITE transaction is pending");
  struct mbuf* desc = encodeSdp(c, true);
  if (!desc) throw Error(kEUnknown, op, statusName(kEUnknown) + ": SDP encoding failed");
  // Marked before the request can leave: the wire trace sees it go out
  // inside sipsess_modify(). libre sends the offer now, or (a 491's retry
  // timer running, or our answer to the peer's offer not yet acknowledged)
  // sends it in place of the one it holds.
  const bool wasPending = c.inviteTsxPending;
  const bool wasSent = c.pendingInviteSent;
  c.inviteTsxPending = true;
  c.pendingInviteSent = false;
  int err = sipsess_modify(c.sess, desc);
  mem_deref(desc);
  if (err) {
    c.inviteTsxPending = wasPending;
    c.pendingInviteSent = wasSent;
    throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": re-INVITE refused (" + std::to_string(err) + ")");
  }
}

bool Stack::supersedePendingLocked(CallState& c, const char* op) {
  if (!c.inviteTsxPending) return false;
  if (c.pendingInviteSent)
    throw Error(kEPending, op, statusName(kEPending) + ": another INVITE transaction is pending");
  // Our earlier re-INVITE is not on the wire: it waits for its resend after
  // a 491, or was dropped when the peer's offer crossed it. The new offer
  // takes its place.
  tmr_cancel(&c.reissueTmr);
  log(4, "Call " + std::to_string(c.id) + ": a new offer takes the place of the re-INVITE awaiting its resend");
  return true;
}

void Stack::setHold(int callId, const CallOpParam& prm) {
  const char* op = "Call::setHold()";
  checkHeaders(prm.txOption.headers, op);
  loop_.call([&] {
    CallState& c = needCall(callId, op);
    const bool supersede = supersedePendingLocked(c, op);
    bool remoteHeld = c.negotiated && c.audio && !(sdp_media_rdir(c.audio) & SDP_SENDONLY);
    enum sdp_dir prev = c.wantedDir;
    c.wantedDir = remoteHeld ? SDP_INACTIVE : SDP_SENDONLY;
    try {
      modifyLocked(c, op, supersede);
    } catch (...) {
      c.wantedDir = prev;
      throw;
    }
  });
}

void Stack::reinvite(int callId, const CallOpParam& prm) {
  const char* op = "Call::reinvite()";
  checkHeaders(prm.txOption.headers, op);
  loop_.call([&] {
    CallState& c = needCall(callId, op);
    const bool supersede = supersedePendingLocked(c, op);
    enum sdp_dir prev = c.wantedDir;
    if (prm.opt.flag & PJSUA_CALL_UNHOLD) c.wantedDir = SDP_SENDRECV;
    c.setting = prm.opt;
    try {
      modifyLocked(c, op, supersede);
    } catch (...) {
      c.wantedDir = prev;
      throw;
    }
  });
}

void Stack::reissue_handler(void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  CallState* c = s->findCall(argId(arg));
  if (!c || !c->inviteTsxPending || c->pendingInviteSent || c->state != PJSIP_INV_STATE_CONFIRMED) return;
  // libre dropped our re-INVITE after the peer's won the collision: offer again.
  s->log(3, "Call " + std::to_string(c->id) + ": re-INVITE lost in a collision, sending it again");
  try {
    s->modifyLocked(*c, "re-INVITE", true);
  } catch (const std::exception& e) {
    c->inviteTsxPending = false;
    s->log(2, std::string("re-INVITE again failed: ") + e.what());
  }
}

void Stack::offerEndedUnansweredLocked(CallState& c) {
  c.inviteTsxPending = false;
  c.pendingInviteSent = false;
  c.wantedDir = c.agreedDir;
  if (c.audio) sdp_media_set_ldir(c.audio, c.agreedDir);
}

void Stack::challengeSettled(int callId, uint32_t cseq) {
  CallState* c = findCall(callId);
  // libre answers a challenge at once, from the handler of the challenge: a
  // re-INVITE of ours sent since has a newer CSeq.
  if (!c || !c->inviteTsxPending || c->pendingInviteSent || c->pendingInviteCseq != cseq) return;
  log(3, "Call " + std::to_string(c->id) + ": re-INVITE challenged and not sent again; the media stays as it was");
  offerEndedUnansweredLocked(*c);
}

// ---------------------------------------------------------------- transfer

void Stack::xfer(int callId, const std::string& dest, const CallOpParam& prm) {
  const char* op = "Call::xfer()";
  checkSipUri(dest, op);
  checkHeaders(prm.txOption.headers, op);
  std::string hdrs = headersText(prm.txOption.headers);
  loop_.call([&] {
    CallState& c = needCall(callId, op);
    if (!c.sess || !c.established)
      throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the call is not established");
    AccountState& a = needAccount(c.accId, op);
    c.refer = static_cast<struct sipsub*>(mem_deref(c.refer));
    c.referFinal = false;
    int err = sipevent_drefer(&c.refer, evSock_, sipsess_dialog(c.sess), a.cuser.c_str(), &Stack::auth_handler,
                              idArg(a.id), false, &Stack::refer_notify_handler, &Stack::refer_close_handler,
                              idArg(c.id), "Refer-To: <%s>\r\nReferred-By: <%s>\r\n%s", addrSpec(dest).c_str(),
                              a.fromUri.c_str(), hdrs.c_str());
    if (err) throw Error(kEUnknown, op, statusName(kEUnknown) + ": REFER could not be sent");
  });
}

void Stack::xferReplaces(int callId, int destCallId, const CallOpParam& prm) {
  const char* op = "Call::xferReplaces()";
  checkHeaders(prm.txOption.headers, op);
  std::string hdrs = headersText(prm.txOption.headers);
  loop_.call([&] {
    CallState& c = needCall(callId, op);
    CallState& d = needCall(destCallId, op);
    if (!c.sess || !c.established || !d.established)
      throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": both calls must be established");
    AccountState& a = needAccount(c.accId, op);
    // Seen from the far end of `d`, its local tag is our remote tag.
    std::string target = addrSpec(d.remoteUri) + "?Require=replaces&Replaces=" + escapeParam(d.callId) +
                         "%3Bto-tag%3D" + escapeParam(d.remoteTag) + "%3Bfrom-tag%3D" + escapeParam(d.localTag);
    c.refer = static_cast<struct sipsub*>(mem_deref(c.refer));
    c.referFinal = false;
    int err = sipevent_drefer(&c.refer, evSock_, sipsess_dialog(c.sess), a.cuser.c_str(), &Stack::auth_handler,
                              idArg(a.id), false, &Stack::refer_notify_handler, &Stack::refer_close_handler,
                              idArg(c.id), "Refer-To: <%s>\r\nReferred-By: <%s>\r\n%s", target.c_str(),
                              a.fromUri.c_str(), hdrs.c_str());
    if (err) throw Error(kEUnknown, op, statusName(kEUnknown) + ": REFER could not be sent");
  });
}

void Stack::refer_notify_handler(struct sip* sip, const struct sip_msg* msg, void* arg) {
  sip_treply(nullptr, sip, msg, 200, "OK");
  Stack* s = gLoopStack;
  if (!s) return;
  try {
    std::string frag;
    if (msg->mb && mbuf_get_left(msg->mb))
      frag.assign(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
    auto eol = frag.find('\r');
    s->log(4, "Call " + std::to_string(argId(arg)) + ": transfer progress: " + frag.substr(0, eol));
    // The sipfrag's status line: "SIP/2.0 200 OK".
    const std::string first = frag.substr(0, frag.find_first_of("\r\n"));
    CallState* c = s->findCall(argId(arg));
    const size_t sp = first.find(' ');
    if (c && first.rfind("SIP/", 0) == 0 && sp != std::string::npos && sp + 4 <= first.size() &&
        std::isdigit(static_cast<unsigned char>(first[sp + 1]))) {
      const int status = std::atoi(first.c_str() + sp + 1);
      const size_t rs = first.find(' ', sp + 1);
      s->transferReport(*c, status, rs == std::string::npos ? "" : first.substr(rs + 1), status >= 200);
      // The final NOTIFY a hung-up call waited for: it ends now (from the
      // loop, once libre is done with this NOTIFY).
      if (c->lingering && c->referFinal) {
        const int id = c->id;
        s->loop_.post([s, id] { s->endLingering(id); });
      }
    }
  } catch (...) {
  }
}

void Stack::refer_close_handler(int err, const struct sip_msg* msg, const struct sipevent_substate* substate,
                                void* arg) {
  (void)substate;
  Stack* s = gLoopStack;
  if (!s) return;
  CallState* c = s->findCall(argId(arg));
  if (c) c->refer = static_cast<struct sipsub*>(mem_deref(c->refer));
  try {
    // A refused REFER, or a subscription that failed before its final NOTIFY.
    if (c && msg && !msg->req && msg->scode >= 300)
      s->transferReport(*c, msg->scode, plStr(msg->reason), true);
    else if (c && err)
      s->transferReport(*c, err == ETIMEDOUT ? 408 : 503, err == ETIMEDOUT ? "Request Timeout" : "Service Unavailable",
                        true);
    s->log(4, "Call " + std::to_string(argId(arg)) + ": transfer subscription ended err=" + std::to_string(err) +
                  " code=" + std::to_string(msg ? msg->scode : 0));
    // Nothing more can come for a hung-up call that waited for it.
    if (c && c->lingering) {
      const int id = c->id;
      s->loop_.post([s, id] { s->endLingering(id); });
    }
  } catch (...) {
  }
}

void Stack::transferReport(CallState& c, int code, const std::string& reason, bool final) {
  if (c.referFinal) return;
  if (final) c.referFinal = true;
  OnCallTransferStatusParam prm;
  prm.statusCode = code;
  prm.reason = reason;
  prm.finalNotify = final;
  emitCall(c, [prm](Call& obj) mutable { obj.onCallTransferStatus(prm); }, false);
}

// ---------------------------------------------------------------- requests in the dialog

CallState* Stack::callOfDialog(const struct sip_msg* msg) {
  auto it = callIdIndex_.find(plStr(msg->callid));
  CallState* c = it == callIdIndex_.end() ? nullptr : findCall(it->second);
  if (!c || c->hungUp || c->lingering || c->state == PJSIP_INV_STATE_DISCONNECTED) return nullptr;
  if (c->sess && sip_dialog_cmp(sipsess_dialog(c->sess), msg)) return c;
  // libre's dialog of a call of ours still ringing at the far end has no
  // remote tag yet: the tags of its provisional response stand for it.
  const bool early = c->role == PJSIP_ROLE_UAC && !c->established && !c->localTag.empty() &&
                     !c->remoteTag.empty() && !pl_strcmp(&msg->to.tag, c->localTag.c_str()) &&
                     !pl_strcmp(&msg->from.tag, c->remoteTag.c_str());
  return early ? c : nullptr;
}

void Stack::sendRequest(int callId, const CallSendRequestParam& prm) {
  const char* op = "Call::sendRequest()";
  if (prm.method.empty()) throw Error(kEInval, op, statusName(kEInval) + ": empty method");
  for (unsigned char ch : prm.method)
    if (!std::isalnum(ch) && ch != '-' && ch != '_' && ch != '.')
      throw Error(kEInval, op, statusName(kEInval) + ": invalid method");
  if (prm.method == "INVITE" || prm.method == "ACK" || prm.method == "CANCEL" || prm.method == "BYE")
    throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": use the call operations for " + prm.method);
  checkHeaders(prm.txOption.headers, op);
  checkHeaderText(prm.txOption.contentType, op);
  std::string extra = headersText(prm.txOption.headers);
  if (!prm.txOption.msgBody.empty() || !prm.txOption.contentType.empty()) {
    extra += "Content-Type: " + (prm.txOption.contentType.empty() ? std::string("text/plain") : prm.txOption.contentType) + "\r\n";
  }
  extra += "Content-Length: " + std::to_string(prm.txOption.msgBody.size()) + "\r\n\r\n" + prm.txOption.msgBody;
  loop_.call([&] {
    CallState& c = needCall(callId, op);
    if (!c.sess || !(c.established || c.answered))
      throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the call has no confirmed dialog");
    if (!c.auth) {
      int err = sip_auth_alloc(&c.auth, &Stack::auth_handler, idArg(c.accId), false);
      if (err) throw Error(kEUnknown, op, statusName(kEUnknown) + ": out of memory");
    }
    auto* ctx = new RequestCtx{c.id, prm.method, extra, 0};
    int err = sip_drequestf(nullptr, sip_, true, ctx->method.c_str(), sipsess_dialog(c.sess), 0, c.auth, nullptr,
                            &Stack::request_resp_handler, ctx, "%s", ctx->extra.c_str());
    if (err) {
      delete ctx;
      throw Error(kEUnknown, op, statusName(kEUnknown) + ": request could not be sent");
    }
  });
}

void Stack::request_resp_handler(int err, const struct sip_msg* msg, void* arg) {
  auto* ctx = static_cast<RequestCtx*>(arg);
  Stack* s = gLoopStack;
  if (!s || err || !msg) {
    delete ctx;
    return;
  }
  if (msg->scode < 200) return;
  CallState* c = s->findCall(ctx->callId);
  // Answer a challenge (twice at most), then the request is done.
  if (c && c->sess && c->auth && (msg->scode == 401 || msg->scode == 407) && ctx->authTries++ < 2) {
    if (sip_auth_authenticate(c->auth, msg) == 0 &&
        sip_drequestf(nullptr, s->sip_, true, ctx->method.c_str(), sipsess_dialog(c->sess), 0, c->auth, nullptr,
                      &Stack::request_resp_handler, ctx, "%s", ctx->extra.c_str()) == 0)
      return;
  }
  if (msg->scode >= 300) {
    try {
      s->log(3, "Call " + std::to_string(ctx->callId) + ": " + ctx->method + " answered " + std::to_string(msg->scode));
    } catch (...) {
    }
  }
  delete ctx;
}

void Stack::dialDtmf(int callId, const std::string& digits) {
  const char* op = "Call::dialDtmf()";
  loop_.call([&] {
    CallState& c = needCall(callId, op);
    if (!c.stream) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the call has no audio stream");
    c.stream->dialDtmf(digits);
  });
}

bool Stack::callAudioMedia(int callId, unsigned medIdx, AudioMedia& out) {
  return loop_.call([&]() -> bool {
    CallState* c = findCall(callId);
    if (!c || c->state == PJSIP_INV_STATE_DISCONNECTED || medIdx != 0 || !c->stream) return false;
    const AudioMedia* m = c->stream->media();
    if (!m) return false;
    out = *m;
    return true;
  });
}

// ---------------------------------------------------------------- wire trace

void Stack::tsxReport(CallState& c, const std::string& method, int code, const std::string& reason,
                      pjsip_tsx_state_e st, const SipRxData& rx, const std::string& tx, pjsip_role_e role) {
  OnCallTsxStateParam prm;
  prm.e.type = PJSIP_EVENT_TSX_STATE;
  auto& ts = prm.e.body.tsxState;
  ts.type = role == PJSIP_ROLE_UAC ? PJSIP_EVENT_RX_MSG : PJSIP_EVENT_TX_MSG;
  ts.src.rdata = rx;
  ts.src.tdata.wholeMsg = tx;
  ts.tsx.role = role;
  ts.tsx.method = method;
  ts.tsx.statusCode = code;
  ts.tsx.statusText = reason;
  ts.tsx.state = st;
  ts.tsx.lastTx.wholeMsg = tx;
  ts.prevState = PJSIP_TSX_STATE_PROCEEDING;
  prm.e.body.rxMsg.rdata = rx;
  prm.e.body.txMsg.tdata.wholeMsg = tx;
  emitCall(c, [prm](Call& obj) mutable { obj.onCallTsxState(prm); }, false);
}

// Sees every message sent and received: keeps the last sent text per Call-ID
// (for reports on sent messages), tracks un-REGISTERs and reports the end of
// the call's transactions, including re-INVITEs libre ends silently.
void Stack::trace_handler(bool tx, enum sip_transp tp, const struct sa* src, const struct sa* dst,
                          const uint8_t* pkt, size_t len, void* arg) {
  (void)arg;
  Stack* s = gLoopStack;
  if (!s || !pkt || len < 8) return;
  try {
    if (tp == SIP_TRANSP_TCP && src && dst) {
      if (tx) s->transports_.noteTcpActivity(*src, *dst);
      else s->transports_.noteTcpActivity(*dst, *src);
    }
    std::string text(reinterpret_cast<const char*>(pkt), len);
    // A UDP request may leave from another socket than libre's, with its address.
    if (tx && tp == SIP_TRANSP_UDP && src && dst) text = s->transports_.wireText(*src, *dst, text, nullptr);
    struct mbuf* mb = mbuf_alloc(text.size());
    if (!mb) return;
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    mb->pos = 0;
    struct sip_msg* msg = nullptr;
    if (sip_msg_decode(&msg, mb) != 0) {
      mem_deref(mb);
      return;
    }
    if (!tx && s->transports_.isProbe(msg)) {
      mem_deref(msg);
      mem_deref(mb);
      return;
    }
    std::string cid = plStr(msg->callid);
    std::string met = plStr(msg->cseq.met);
    if (tx && msg->req && met == "BYE") s->byeCallIds_.insert(cid);
    if (!tx && !msg->req && met == "BYE" && msg->scode >= 200) s->byeCallIds_.erase(cid);
    if (tx) {
      if (s->lastTxByCallId_.size() > 256 && !s->lastTxByCallId_.count(cid)) s->lastTxByCallId_.clear();
      s->lastTxByCallId_[cid] = text;
    }
    auto it = s->callIdIndex_.find(cid);
    CallState* c = it == s->callIdIndex_.end() ? nullptr : s->findCall(it->second);
    if (c && met != "ACK") {
      // Any INVITE we send in the confirmed dialog is a re-INVITE of ours
      // under way (also libre's own resend after a 491 or a challenge).
      if (tx && msg->req && met == "INVITE" && c->established) {
        c->inviteTsxPending = true;
        c->pendingInviteSent = true;
        c->pendingInviteCseq = msg->cseq.num;
      }
      if (!tx && msg->req) c->lastRxRequest = text;
      // Our tag of an early dialog (needed to match a Replaces before the answer).
      if (tx && !msg->req && c->role == PJSIP_ROLE_UAS && c->localTag.empty() && met == "INVITE")
        c->localTag = plStr(msg->to.tag);
      if (!msg->req && msg->scode >= 200) {
        std::string key = std::string(tx ? "s" : "r") + std::to_string(msg->cseq.num) + met +
                          std::to_string(msg->scode);
        if (c->tsxSeen.insert(key).second) {
          pjsip_tsx_state_e st = (met == "INVITE" && msg->scode < 300) ? PJSIP_TSX_STATE_TERMINATED
                                                                         : PJSIP_TSX_STATE_COMPLETED;
          if (!tx) {
            // A final answer to our re-INVITE under way (its CSeq; this runs
            // before libre has matched the response to the transaction).
            const bool ours = met == "INVITE" && c->established && c->inviteTsxPending &&
                              msg->cseq.num == c->pendingInviteCseq && msg->scode >= 300;
            const bool challenged = msg->scode == 401 || msg->scode == 407;
            // libre sends it again after a 491, and after a 500 with Retry-After.
            const bool resent =
                msg->scode == 491 || (msg->scode == 500 && sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER) != nullptr);
            if (ours && resent) {
              // Off the wire until its resend.
              c->pendingInviteSent = false;
            } else if (ours && challenged) {
              // libre answers the challenge when it has credentials for it
              // (and a first challenge of that realm, or a stale nonce);
              // whether it did shows once it is done with this response.
              // Queued before this response is reported, so that a hold or
              // resume asked in answer to the report finds it settled.
              c->pendingInviteSent = false;
              const int id = c->id;
              const uint32_t cseq = msg->cseq.num;
              s->loop_.post([s, id, cseq] { s->challengeSettled(id, cseq); });
            } else if (ours) {
              s->offerEndedUnansweredLocked(*c);
            }
            SipRxData rx;
            rx.wholeMsg = text;
            char addr[64];
            re_snprintf(addr, sizeof(addr), "%J", src);
            rx.srcAddress = addr;
            rx.info = "Response msg " + std::to_string(msg->scode) + "/" + met + "/cseq=" + std::to_string(msg->cseq.num);
            auto last = s->lastTxByCallId_.find(cid);
            s->tsxReport(*c, met, msg->scode, plStr(msg->reason), st, rx,
                         last == s->lastTxByCallId_.end() ? std::string() : last->second, PJSIP_ROLE_UAC);
            // The REFER taken: its progress follows in NOTIFYs.
            if (met == "REFER" && msg->scode < 300 && c->refer)
              s->transferReport(*c, msg->scode, plStr(msg->reason), false);
          } else {
            SipRxData rx;
            rx.wholeMsg = c->lastRxRequest;
            s->tsxReport(*c, met, msg->scode, plStr(msg->reason), st, rx, text, PJSIP_ROLE_UAS);
          }
        }
      }
    }
    mem_deref(msg);
    mem_deref(mb);
  } catch (...) {
  }
}

}  // namespace sipstack::core
