#include "core/reg_client.h"

#include <string>

namespace sipstack::core {

namespace {
constexpr uint32_t kMaxAuthTries = 3;
}

struct RegClient {
  struct sip* sip;
  struct sip_dialog* dlg;
  struct sip_auth* auth;
  struct sip_request* req;
  struct tmr tmr;
  struct sa laddr;
  enum sip_transp tp;
  char* cuser;
  char* params;
  char* headers;
  sip_resp_h* resph;
  void* arg;
  uint32_t expires;   // requested; 0 once the client is dropped
  uint32_t pexpires;  // granted by the registrar
  uint32_t rwait;
  uint32_t authTries;
  bool registered;
  bool terminated;
};

namespace {

void dummyResp(int, const struct sip_msg*, void*) {}

void tmrHandler(void* arg);
void responseHandler(int err, const struct sip_msg* msg, void* arg);

int sendHandler(enum sip_transp tp, const struct sa* src, const struct sa* /*dst*/, struct mbuf* mb, void* arg) {
  RegClient* rc = static_cast<RegClient*>(arg);
  if (rc->expires > 0) {
    rc->laddr = *src;
    rc->tp = tp;
  }
  int err = mbuf_printf(mb, "Contact: <sip:%s@%J%s>;expires=%u%s%s\r\n", rc->cuser, &rc->laddr,
                        sip_transp_param(rc->tp), rc->expires, rc->params ? ";" : "", rc->params ? rc->params : "");
  return err;
}

int sendRequest(RegClient* rc) {
  if (rc->terminated) rc->expires = 0;
  return sip_drequestf(&rc->req, rc->sip, true, "REGISTER", rc->dlg, 0, rc->auth, sendHandler, responseHandler, rc,
                       "%sContent-Length: 0\r\n\r\n", rc->headers ? rc->headers : "");
}

// The expiry granted for our own contact, else the Expires header, else what
// we asked for.
struct ContactMatch {
  const char* cuser;
  bool found;
  uint32_t expires;
};

bool contactHandler(const struct sip_hdr* hdr, const struct sip_msg* /*msg*/, void* arg) {
  ContactMatch* m = static_cast<ContactMatch*>(arg);
  struct sip_addr addr;
  if (sip_addr_decode(&addr, &hdr->val)) return false;
  if (pl_strcmp(&addr.uri.user, m->cuser) != 0) return false;
  struct pl val;
  if (msg_param_decode(&addr.params, "expires", &val)) return false;
  m->expires = pl_u32(&val);
  m->found = true;
  return true;
}

uint32_t grantedExpires(const RegClient* rc, const struct sip_msg* msg) {
  ContactMatch match{rc->cuser, false, 0};
  sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, contactHandler, &match);
  if (match.found) return match.expires;
  if (const struct sip_hdr* ex = sip_msg_hdr(msg, SIP_HDR_EXPIRES)) return pl_u32(&ex->val);
  return rc->expires;
}

void responseHandler(int err, const struct sip_msg* msg, void* arg) {
  RegClient* rc = static_cast<RegClient*>(arg);
  if (!err && msg->scode < 200) return;

  const bool ok = !err && msg->scode < 300;
  if (!err && (msg->scode == 401 || msg->scode == 407) && rc->authTries < kMaxAuthTries) {
    ++rc->authTries;
    // A challenge with a nonce seen before is answered again: reset first,
    // or libre takes it for a refused password.
    sip_auth_reset(rc->auth);
    if (sip_auth_authenticate(rc->auth, msg) == 0 && sendRequest(rc) == 0) return;
  } else if (!err && msg->scode == 423 && rc->expires > 0) {
    const struct sip_hdr* minexp = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
    if (minexp && pl_u32(&minexp->val) > rc->expires) {
      rc->expires = pl_u32(&minexp->val);
      if (sendRequest(rc) == 0) return;
    }
  } else if (!err && msg->scode == 403) {
    sip_auth_reset(rc->auth);
  }
  rc->authTries = 0;

  if (rc->terminated) {
    // A REGISTER that was under way when the client was dropped: take the
    // binding back. Otherwise the un-REGISTER is over: drop our self-reference.
    if (ok && rc->expires > 0 && sendRequest(rc) == 0) return;
    mem_deref(rc);
    return;
  }
  if (ok) {
    rc->registered = true;
    rc->pexpires = grantedExpires(rc, msg);
    uint64_t waitMs = uint64_t(rc->pexpires ? rc->pexpires : rc->expires) * rc->rwait * 10;
    tmr_start(&rc->tmr, waitMs ? waitMs : 1000, tmrHandler, rc);
  } else {
    rc->registered = false;
  }
  rc->resph(err, msg, rc->arg);
}

void tmrHandler(void* arg) {
  RegClient* rc = static_cast<RegClient*>(arg);
  if (rc->req) return;
  int err = sendRequest(rc);
  if (err) {
    rc->registered = false;
    rc->resph(err, nullptr, rc->arg);
  }
}

void destructor(void* arg) {
  RegClient* rc = static_cast<RegClient*>(arg);
  tmr_cancel(&rc->tmr);
  if (!rc->terminated) {
    rc->terminated = true;
    rc->resph = dummyResp;
    if (rc->req) {
      // The response decides: un-REGISTER after a 2xx, else done.
      mem_ref(rc);
      return;
    }
    if (rc->registered && sendRequest(rc) == 0) {
      mem_ref(rc);
      return;
    }
  }
  mem_deref(rc->dlg);
  mem_deref(rc->auth);
  mem_deref(rc->sip);
  mem_deref(rc->cuser);
  mem_deref(rc->params);
  mem_deref(rc->headers);
}

}  // namespace

int regClientRegister(RegClient** out, struct sip* sip, const char* regUri, const char* toUri,
                      const char* fromName, const char* fromUri, uint32_t expires, const char* cuser,
                      const char* routev[], uint32_t routec, sip_auth_h* authh, void* aarg, sip_resp_h* resph,
                      void* arg, const char* params, const char* headers) {
  if (!out || !sip || !regUri || !toUri || !fromUri || !cuser || !expires || !resph) return EINVAL;
  RegClient* rc = static_cast<RegClient*>(mem_zalloc(sizeof(RegClient), destructor));
  if (!rc) return ENOMEM;
  tmr_init(&rc->tmr);
  rc->sip = static_cast<struct sip*>(mem_ref(sip));  // kept until the un-REGISTER is over
  rc->expires = expires;
  rc->rwait = 90;
  rc->resph = resph;
  rc->arg = arg;
  rc->tp = SIP_TRANSP_UDP;
  int err = sip_dialog_alloc(&rc->dlg, regUri, toUri, fromName, fromUri, routev, routec);
  if (!err) err = sip_auth_alloc(&rc->auth, authh, aarg, false);
  if (!err) err = str_dup(&rc->cuser, cuser);
  if (!err && params && *params) err = str_dup(&rc->params, params);
  if (!err && headers && *headers) err = str_dup(&rc->headers, headers);
  if (!err) err = sendRequest(rc);
  if (err) {
    rc->terminated = true;  // nothing was registered: no un-REGISTER
    mem_deref(rc);
    return err;
  }
  *out = rc;
  return 0;
}

int regClientSetRwait(RegClient* rc, uint32_t pct) {
  if (!rc || pct < 1 || pct > 95) return EINVAL;
  rc->rwait = pct;
  return 0;
}

uint32_t regClientProxyExpires(const RegClient* rc) { return rc ? rc->pexpires : 0; }

bool regClientRefresh(RegClient* rc) {
  if (!rc || rc->terminated) return false;
  if (rc->req) return true;
  tmr_cancel(&rc->tmr);
  rc->authTries = 0;
  return sendRequest(rc) == 0;
}

}  // namespace sipstack::core
