#include "core/reg_client.h"

#include <algorithm>
#include <string>

namespace sipstack::core {

namespace {
constexpr uint32_t kMaxAuthTries = 3;
}

struct RegClient {
  struct sip* sip;
  struct sip_auth* auth;
  char* uri;       // Request-URI: the registrar
  char* routeUri;  // the first hop: the first route, else the registrar
  struct uri route;  // routeUri decoded (points into it)
  char* dlgHdrs;   // Route, To and From: the same in every REGISTER
  char* callid;
  uint32_t lseq;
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
  // Our own request rather than libre's dialog: its To header cannot carry a
  // display name.
  return sip_requestf(&rc->req, rc->sip, true, "REGISTER", rc->uri, &rc->route, rc->auth, sendHandler, responseHandler,
                      rc, "%sCall-ID: %s\r\nCSeq: %u REGISTER\r\n%sContent-Length: 0\r\n\r\n", rc->dlgHdrs,
                      rc->callid, ++rc->lseq, rc->headers ? rc->headers : "");
}

// What a 2xx says about our binding. The registrar lists the bindings it
// keeps as Contacts, each with its expiry (else the Expires header's). Ours is
// the one of our user at our address; when the registrar rewrote the address,
// any of our user. A 2xx that lists bindings but none of ours, or ours with
// expiry 0, keeps none; one that lists none at all is taken at its Expires
// header, else as granting what we asked for.
struct ContactScan {
  const RegClient* rc;
  uint32_t defaultExpires;
  bool any;
  bool exact;
  uint32_t exactExpires;
  bool user;
  uint32_t userExpires;  // the longest of our user's
};

bool contactHandler(const struct sip_hdr* hdr, const struct sip_msg* /*msg*/, void* arg) {
  ContactScan* s = static_cast<ContactScan*>(arg);
  struct sip_addr addr;
  if (sip_addr_decode(&addr, &hdr->val)) return false;
  s->any = true;
  if (pl_strcmp(&addr.uri.user, s->rc->cuser) != 0) return false;
  struct pl val;
  const uint32_t expires = msg_param_decode(&addr.params, "expires", &val) == 0 ? pl_u32(&val) : s->defaultExpires;
  s->user = true;
  s->userExpires = std::max(s->userExpires, expires);
  struct sa host;
  if (sa_set(&host, &addr.uri.host, addr.uri.port ? addr.uri.port : 5060) == 0 &&
      sa_cmp(&host, &s->rc->laddr, SA_ALL)) {
    s->exact = true;
    s->exactExpires = expires;
  }
  return false;
}

// The expiry granted for our binding; 0 when the registrar keeps none.
uint32_t grantedExpires(const RegClient* rc, const struct sip_msg* msg) {
  const struct sip_hdr* ex = sip_msg_hdr(msg, SIP_HDR_EXPIRES);
  ContactScan scan{rc, ex ? pl_u32(&ex->val) : rc->expires, false, false, 0, false, 0};
  sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, contactHandler, &scan);
  if (!scan.any) return scan.defaultExpires;
  if (scan.exact) return scan.exactExpires;
  return scan.user ? scan.userExpires : 0;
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
  rc->pexpires = ok ? grantedExpires(rc, msg) : 0;
  rc->registered = rc->pexpires > 0;
  if (rc->registered) {
    const uint64_t waitMs = uint64_t(rc->pexpires) * rc->rwait * 10;
    tmr_start(&rc->tmr, waitMs ? waitMs : 1000, tmrHandler, rc);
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
  mem_deref(rc->auth);
  mem_deref(rc->uri);
  mem_deref(rc->routeUri);
  mem_deref(rc->dlgHdrs);
  mem_deref(rc->callid);
  mem_deref(rc->sip);
  mem_deref(rc->cuser);
  mem_deref(rc->params);
  mem_deref(rc->headers);
}

// Route, To and From of every REGISTER. To names the same identity as From,
// display name included; the name is the inside of a quoted string.
int dialogHeaders(char** out, const char* toUri, const char* name, const char* fromUri, const char* routev[],
                  uint32_t routec) {
  struct mbuf* mb = mbuf_alloc(512);
  if (!mb) return ENOMEM;
  int err = 0;
  for (uint32_t i = 0; i < routec; ++i) err |= mbuf_printf(mb, "Route: <%s;lr>\r\n", routev[i]);
  const bool named = name && *name;
  err |= mbuf_printf(mb, "To: %s%s%s<%s>\r\n", named ? "\"" : "", named ? name : "", named ? "\" " : "", toUri);
  err |= mbuf_printf(mb, "From: %s%s%s<%s>;tag=%016llx\r\n", named ? "\"" : "", named ? name : "",
                     named ? "\" " : "", fromUri, static_cast<unsigned long long>(rand_u64()));
  if (!err) {
    mb->pos = 0;
    err = mbuf_strdup(mb, out, mb->end);
  }
  mem_deref(mb);
  return err;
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
  int err = str_dup(&rc->uri, regUri);
  if (!err) err = str_dup(&rc->routeUri, routec > 0 ? routev[0] : regUri);
  if (!err) {
    struct pl pl;
    pl_set_str(&pl, rc->routeUri);
    err = uri_decode(&rc->route, &pl);
  }
  if (!err) err = re_sdprintf(&rc->callid, "%016llx", static_cast<unsigned long long>(rand_u64()));
  if (!err) err = dialogHeaders(&rc->dlgHdrs, toUri, fromName, fromUri, routev, routec);
  rc->lseq = rand_u16();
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

bool regClientRegistered(const RegClient* rc) { return rc && rc->registered; }

bool regClientBusy(const RegClient* rc) { return rc && rc->req; }

const char* regClientCallId(const RegClient* rc) { return rc ? rc->callid : nullptr; }

bool regClientRefresh(RegClient* rc) {
  if (!rc || rc->terminated) return false;
  if (rc->req) return true;
  tmr_cancel(&rc->tmr);
  rc->authTries = 0;
  return sendRequest(rc) == 0;
}

}  // namespace sipstack::core
