#include "core/reg_client.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sipstack::core {

namespace {
constexpr uint32_t kMaxAuthTries = 3;
}

struct RegLines {
  struct list lines;     // RegLine
  unsigned finishing;    // dropped clients still alive
  unsigned overtaken;    // requests in the lines' overtaken lists
};

// The REGISTERs of one contact user.
struct RegLine {
  struct le le;          // in lines->lines
  RegLines* lines;       // referenced
  char* cuser;
  char* callid;
  uint32_t lseq;         // the CSeq of the line's last REGISTER
  uint64_t issued;       // requests sent on the line so far
  struct list onWire;    // clients whose request is under way (sent, no final response yet)
  // Clients whose request a newer one of the line overtook while it was
  // under way, until libre ends its transaction: nothing more of it is sent.
  struct list overtaken;
  struct list waiting;   // clients whose next request waits for the line, oldest first
};

struct RegClient {
  struct sip* sip;
  struct sip_auth* auth;
  char* uri;       // Request-URI: the registrar
  char* routeUri;  // the first hop: the first route, else the registrar
  struct uri route;  // routeUri decoded (points into it)
  char* dlgHdrs;   // Route, To and From: the same in every REGISTER
  RegLine* line;   // referenced
  struct le waitLe;  // in line->waiting while its next request waits
  struct le reqLe;   // in line->onWire while its request is under way, then maybe in line->overtaken
  uint64_t issuedAt;  // line->issued when its last request went out
  uint32_t cseq;      // that request's CSeq
  bool finishing;     // dropped, alive until its last request ends
  struct sip_request* req;
  struct tmr tmr;  // refresh; while waiting for the line: the end of the wait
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
void waitHandler(void* arg);
void responseHandler(int err, const struct sip_msg* msg, void* arg);

// ---- lines ----

void linesDestructor(void* arg) {
  RegLines* lines = static_cast<RegLines*>(arg);
  list_clear(&lines->lines);
}

void lineDestructor(void* arg) {
  RegLine* line = static_cast<RegLine*>(arg);
  list_unlink(&line->le);
  mem_deref(line->cuser);
  mem_deref(line->callid);
  mem_deref(line->lines);
}

bool sameUser(struct le* le, void* arg) {
  return str_casecmp(static_cast<RegLine*>(le->data)->cuser, static_cast<const char*>(arg)) == 0;
}

// The line of contact user cuser, made on first use; referenced.
int lineFor(RegLine** out, RegLines* lines, const char* cuser) {
  struct le* le = list_apply(&lines->lines, true, sameUser, const_cast<char*>(cuser));
  if (le) {
    *out = static_cast<RegLine*>(mem_ref(le->data));
    return 0;
  }
  RegLine* line = static_cast<RegLine*>(mem_zalloc(sizeof(RegLine), lineDestructor));
  if (!line) return ENOMEM;
  list_append(&lines->lines, &line->le, line);
  line->lines = static_cast<RegLines*>(mem_ref(lines));
  line->lseq = rand_u16();
  int err = str_dup(&line->cuser, cuser);
  if (!err) err = re_sdprintf(&line->callid, "%016llx", static_cast<unsigned long long>(rand_u64()));
  if (err) {
    mem_deref(line);
    return err;
  }
  *out = line;
  return 0;
}

// ---- sending ----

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

// The client's request is no longer under way (its final response or its
// end came, or a newer request of its line overtook it).
void offWire(RegClient* rc) {
  if (!rc->reqLe.list) return;
  if (rc->reqLe.list == &rc->line->overtaken) --rc->line->lines->overtaken;
  list_unlink(&rc->reqLe);
}

// A newer request of the line went out: the ones still under way stop. libre
// keeps an overtaken transaction until its next transmission, which the send
// filter refuses (regLinesOvertaken); libre then ends it, and the end comes
// to responseHandler like any other. Cancelling it keeps libre from trying it
// at another address of the registrar.
void overtake(RegLine* line, const RegClient* newer) {
  struct le* le = list_head(&line->onWire);
  while (le) {
    RegClient* rc = static_cast<RegClient*>(le->data);
    le = le->next;
    if (rc == newer) continue;
    list_unlink(&rc->reqLe);
    list_append(&line->overtaken, &rc->reqLe, rc);
    ++line->lines->overtaken;
    sip_request_cancel(rc->req);
  }
}

// Sends the client's next request now, whatever else is under way on its
// line; once it went out, that stops.
int sendNow(RegClient* rc) {
  RegLine* line = rc->line;
  if (rc->terminated) rc->expires = 0;
  offWire(rc);
  list_append(&line->onWire, &rc->reqLe, rc);
  rc->issuedAt = ++line->issued;
  rc->cseq = ++line->lseq;
  // Our own request rather than libre's dialog: its To header cannot carry a
  // display name.
  int err = sip_requestf(&rc->req, rc->sip, true, "REGISTER", rc->uri, &rc->route, rc->auth, sendHandler,
                         responseHandler, rc, "%sCall-ID: %s\r\nCSeq: %u REGISTER\r\n%sContent-Length: 0\r\n\r\n",
                         rc->dlgHdrs, line->callid, rc->cseq, rc->headers ? rc->headers : "");
  if (err) {
    // Nothing went out: it overtakes nobody.
    if (line->issued == rc->issuedAt) --line->issued;
    offWire(rc);
    return err;
  }
  overtake(line, rc);
  return 0;
}

// The end of a dropped client: its self-reference goes.
void release(RegClient* rc) { mem_deref(rc); }

// Sends now; a failure ends the request as a transaction without answer would.
void sendOrFail(RegClient* rc) {
  int err = sendNow(rc);
  if (!err) return;
  if (rc->terminated) {
    release(rc);
    return;
  }
  rc->registered = false;
  rc->resph(err, nullptr, rc->arg);
}

void unwait(RegClient* rc) {
  if (!rc->waitLe.list) return;
  list_unlink(&rc->waitLe);
  tmr_cancel(&rc->tmr);
}

// The client's next request: now when its line is free, else once it is.
int lineSend(RegClient* rc) {
  if (rc->waitLe.list) return 0;
  RegLine* line = rc->line;
  if (list_isempty(&line->onWire) && list_isempty(&line->waiting)) return sendNow(rc);
  list_append(&line->waiting, &rc->waitLe, rc);
  tmr_start(&rc->tmr, kLineWaitMs, waitHandler, rc);
  return 0;
}

// The line is free again: the oldest waiting request goes (the caller holds
// a reference to the line).
void lineNext(RegLine* line) {
  while (list_isempty(&line->onWire)) {
    struct le* le = list_head(&line->waiting);
    if (!le) return;
    RegClient* next = static_cast<RegClient*>(le->data);
    unwait(next);
    sendOrFail(next);
  }
}

// A request that waited kLineWaitMs for its line goes anyway.
void waitHandler(void* arg) {
  RegClient* rc = static_cast<RegClient*>(arg);
  list_unlink(&rc->waitLe);
  sendOrFail(rc);
}

// ---- responses ----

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

// Whether the client sends a follow-up of the request that just ended (its
// answer to a challenge, a larger expiry): always, unless it was dropped and
// a newer request of its line has gone out since its own.
bool mayFollowUp(const RegClient* rc) { return !rc->terminated || rc->issuedAt == rc->line->issued; }

// The final response (or failure) of the client's request. The client may be
// released here; the line stays referenced until its next request is sent.
void finalResponse(RegClient* rc, int err, const struct sip_msg* msg) {
  const bool ok = !err && msg->scode < 300;
  if (!err && (msg->scode == 401 || msg->scode == 407) && rc->authTries < kMaxAuthTries) {
    if (mayFollowUp(rc)) {
      ++rc->authTries;
      // A challenge with a nonce seen before is answered again: reset first,
      // or libre takes it for a refused password.
      sip_auth_reset(rc->auth);
      if (sip_auth_authenticate(rc->auth, msg) == 0 && sendNow(rc) == 0) return;
    }
  } else if (!err && msg->scode == 423 && rc->expires > 0) {
    const struct sip_hdr* minexp = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
    if (minexp && pl_u32(&minexp->val) > rc->expires && mayFollowUp(rc)) {
      rc->expires = pl_u32(&minexp->val);
      if (sendNow(rc) == 0) return;
    }
  } else if (!err && msg->scode == 403) {
    sip_auth_reset(rc->auth);
  }
  rc->authTries = 0;

  if (rc->terminated) {
    // A REGISTER that was under way when the client was dropped: take the
    // binding back. Otherwise the un-REGISTER is over.
    if (ok && rc->expires > 0 && mayFollowUp(rc) && sendNow(rc) == 0) return;
    release(rc);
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

void responseHandler(int err, const struct sip_msg* msg, void* arg) {
  RegClient* rc = static_cast<RegClient*>(arg);
  if (!err && msg->scode < 200) return;
  RegLine* line = static_cast<RegLine*>(mem_ref(rc->line));
  offWire(rc);
  finalResponse(rc, err, msg);
  lineNext(line);
  mem_deref(line);
}

void tmrHandler(void* arg) {
  RegClient* rc = static_cast<RegClient*>(arg);
  if (rc->req) return;
  int err = lineSend(rc);
  if (err) {
    rc->registered = false;
    rc->resph(err, nullptr, rc->arg);
  }
}

void destructor(void* arg) {
  RegClient* rc = static_cast<RegClient*>(arg);
  if (!rc->terminated) {
    rc->terminated = true;
    rc->resph = dummyResp;
    if (!rc->waitLe.list) tmr_cancel(&rc->tmr);  // the refresh
    // Under way: the response decides (un-REGISTER after a 2xx, else done).
    // Registered: the un-REGISTER goes, now or once the line is free (a
    // refresh that waits for it becomes the un-REGISTER).
    bool keep = rc->req != nullptr;
    if (!keep && rc->registered) {
      keep = rc->waitLe.list != nullptr || lineSend(rc) == 0;
    }
    if (keep) {
      rc->finishing = true;
      ++rc->line->lines->finishing;
      mem_ref(rc);
      return;
    }
  }
  if (rc->finishing) --rc->line->lines->finishing;
  offWire(rc);
  unwait(rc);
  tmr_cancel(&rc->tmr);
  mem_deref(rc->auth);
  mem_deref(rc->uri);
  mem_deref(rc->routeUri);
  mem_deref(rc->dlgHdrs);
  mem_deref(rc->line);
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

int regLinesAlloc(RegLines** out) {
  if (!out) return EINVAL;
  RegLines* lines = static_cast<RegLines*>(mem_zalloc(sizeof(RegLines), linesDestructor));
  if (!lines) return ENOMEM;
  *out = lines;
  return 0;
}

unsigned regLinesFinishing(const RegLines* lines) { return lines ? lines->finishing : 0; }

bool regLinesOvertaken(const RegLines* lines, const uint8_t* data, size_t len) {
  static constexpr char kStart[] = "REGISTER ";
  constexpr size_t kStartLen = sizeof(kStart) - 1;
  if (!lines || lines->overtaken == 0 || !data || len < kStartLen || memcmp(data, kStart, kStartLen) != 0)
    return false;
  struct mbuf* mb = mbuf_alloc(len);
  if (!mb) return false;
  bool found = false;
  struct sip_msg* msg = nullptr;
  if (mbuf_write_mem(mb, data, len) == 0) {
    mb->pos = 0;
    if (sip_msg_decode(&msg, mb) == 0 && pl_strcmp(&msg->cseq.met, "REGISTER") == 0) {
      for (struct le* le = list_head(&lines->lines); le && !found; le = le->next) {
        const RegLine* line = static_cast<const RegLine*>(le->data);
        if (pl_strcmp(&msg->callid, line->callid) != 0) continue;
        for (struct le* o = list_head(&line->overtaken); o && !found; o = o->next)
          found = static_cast<const RegClient*>(o->data)->cseq == msg->cseq.num;
      }
    }
  }
  mem_deref(msg);
  mem_deref(mb);
  return found;
}

void regLinesClose(RegLines* lines) {
  if (!lines) return;
  struct le* le = list_head(&lines->lines);
  while (le) {
    RegLine* line = static_cast<RegLine*>(mem_ref(le->data));
    for (struct le* w = list_head(&line->waiting); w; w = list_head(&line->waiting)) {
      RegClient* rc = static_cast<RegClient*>(w->data);
      unwait(rc);
      if (rc->terminated) release(rc);
    }
    le = le->next;
    mem_deref(line);
  }
}

int regClientRegister(RegClient** out, RegLines* lines, struct sip* sip, const char* regUri, const char* toUri,
                      const char* fromName, const char* fromUri, uint32_t expires, const char* cuser,
                      const char* routev[], uint32_t routec, sip_auth_h* authh, void* aarg, sip_resp_h* resph,
                      void* arg, const char* params, const char* headers) {
  if (!out || !lines || !sip || !regUri || !toUri || !fromUri || !cuser || !expires || !resph) return EINVAL;
  RegClient* rc = static_cast<RegClient*>(mem_zalloc(sizeof(RegClient), destructor));
  if (!rc) return ENOMEM;
  rc->terminated = true;  // until it is set up: nothing to take back
  tmr_init(&rc->tmr);
  rc->sip = static_cast<struct sip*>(mem_ref(sip));  // kept until the un-REGISTER is over
  rc->expires = expires;
  rc->rwait = 90;
  rc->resph = resph;
  rc->arg = arg;
  rc->tp = SIP_TRANSP_UDP;
  int err = lineFor(&rc->line, lines, cuser);
  if (!err) err = str_dup(&rc->uri, regUri);
  if (!err) err = str_dup(&rc->routeUri, routec > 0 ? routev[0] : regUri);
  if (!err) {
    struct pl pl;
    pl_set_str(&pl, rc->routeUri);
    err = uri_decode(&rc->route, &pl);
  }
  if (!err) err = dialogHeaders(&rc->dlgHdrs, toUri, fromName, fromUri, routev, routec);
  if (!err) err = sip_auth_alloc(&rc->auth, authh, aarg, false);
  if (!err) err = str_dup(&rc->cuser, cuser);
  if (!err && params && *params) err = str_dup(&rc->params, params);
  if (!err && headers && *headers) err = str_dup(&rc->headers, headers);
  if (!err) {
    rc->terminated = false;
    err = lineSend(rc);
  }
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

bool regClientRefresh(RegClient* rc) {
  if (!rc || rc->terminated) return false;
  if (rc->req || rc->waitLe.list) return true;
  tmr_cancel(&rc->tmr);
  rc->authTries = 0;
  return lineSend(rc) == 0;
}

}  // namespace sipstack::core
