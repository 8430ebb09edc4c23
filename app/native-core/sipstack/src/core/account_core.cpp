// Accounts: identity, digest credentials, REGISTER with refresh, retry after
// failure, UDP keep-alive and un-REGISTER.
#include <random>

#include "core/stack.h"

namespace sipstack::core {

namespace {
// libre callbacks carry an account id packed into the void* instead of a pointer. A handler that
// fires after the account was erased then looks the id up, finds nothing and returns, where a
// pointer would dangle.
void* idArg(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
int argId(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }
// Calls post to the dispatcher under their bare id and buddies from 1 << 29, so this offset keeps
// the key ranges apart: account 3 uses 268435459, call 3 uses 3.
constexpr int kAccountKeyBase = 1 << 28;   // dispatcher keys of accounts
constexpr uint64_t kKeepAliveMs = 15000;

// Takes the text between the first ':' and the first '@': in "sip:alice@host" they sit at 3 and 9,
// so 5 characters from index 4 give "alice". A URI with no user part, such as "sip:host", gives an
// empty string, and so does an '@' that comes before the colon.
std::string userPart(const std::string& spec) {
  auto colon = spec.find(':');
  auto at = spec.find('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) return {};
  return spec.substr(colon + 1, at - colon - 1);
}
}  // namespace

extern Stack* gLoopStack;

// The reference points into accounts_ and lasts only until the entry is erased, so use it within
// the same loop task and don't keep it.
AccountState& Stack::needAccount(int id, const char* op) {
  auto it = accounts_.find(id);
  if (it == accounts_.end())
    throw Error(kENotFound, op, statusName(kENotFound) + ": no such account");
  return *it->second;
}

// Runs on the caller's thread before the loop is entered, so a refused configuration leaves no
// account, id or registry entry behind. An empty registrar is allowed and means an account that
// never registers.
void checkAccountConfig(const AccountConfig& cfg, const char* op) {
  checkSipUri(cfg.idUri, op);
  if (!cfg.regConfig.registrarUri.empty()) checkSipUri(cfg.regConfig.registrarUri, op);
  for (const auto& p : cfg.sipConfig.proxies) checkSipUri(p, op);
  checkHeaders(cfg.regConfig.headers, op);
  checkHeaderText(cfg.sipConfig.contactParams, op);
  if (cfg.natConfig.iceEnabled)
    throw Error(kENotSup, op, statusName(kENotSup) + ": ICE is not available in this build");
  if (cfg.mediaConfig.srtpUse != PJMEDIA_SRTP_DISABLED)
    throw Error(kENotSup, op, statusName(kENotSup) + ": SRTP is not available in this build");
  // auth_handler hands the credential's data to libre as the password itself, so any other data
  // type has to be refused here.
  for (const auto& c : cfg.sipConfig.authCreds) {
    if (c.dataType != 0)
      throw Error(kENotSup, op, statusName(kENotSup) + ": only plain-text digest credentials are supported");
    checkHeaderText(c.username, op);
    checkHeaderText(c.realm, op);
  }
}

int Stack::accountAdd(const AccountConfig& cfg, Account* obj, int& idOut) {
  const char* op = "Account::create()";
  checkAccountConfig(cfg, op);
  return loop_.call([&]() -> int {
    // The stack's state and transport are checked on the loop, in the same task that creates the
    // account, so neither can change in between through another loop task.
    if (state_ != PJSUA_STATE_RUNNING && state_ != PJSUA_STATE_INIT)
      throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the stack is not running");
    if (transportId_ < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": no transport");
    auto a = std::make_unique<AccountState>();
    a->id = nextAccId_++;
    a->cfg = cfg;
    a->fromName = displayNameOf(cfg.idUri);
    a->fromUri = addrSpec(cfg.idUri);
    a->cuser = userPart(a->fromUri);
    // libre needs a user part for the Contact it builds, so a URI without one gets a fixed name.
    if (a->cuser.empty()) a->cuser = "sipstack";
    a->registrar = addrSpec(cfg.regConfig.registrarUri);
    // libre marks each route loose (";lr") itself.
    for (const auto& p : cfg.sipConfig.proxies) {
      std::string r = addrSpec(p);
      // Erasing at pos moves the rest of the string up, so the search resumes at the same index:
      // "sip:p;lr;x=1" becomes "sip:p;x=1". A longer parameter that merely begins with ";lr" is
      // stepped over and kept.
      for (auto pos = r.find(";lr"); pos != std::string::npos; pos = r.find(";lr", pos)) {
        if (pos + 3 == r.size() || r[pos + 3] == ';')
          r.erase(pos, 3);
        else
          pos += 3;
      }
      a->routes.push_back(r);
    }
    // Both timers are initialised before anything can fail or be removed, because tmr_cancel is
    // later called on them whether or not they ever ran.
    tmr_init(&a->retryTmr);
    tmr_init(&a->kaTmr);
    int id = a->id;
    // The object is registered before REGISTER can start, so that the first onRegState report
    // already finds it.
    registry_.addAccount(id, obj);
    // Moving the unique_ptr into the map leaves the AccountState where it is, so this reference
    // stays good while a itself becomes null.
    AccountState& ref = *a;
    accounts_[id] = std::move(a);
    idOut = id;
    log(4, "Account " + std::to_string(id) + " added: " + ref.fromUri);
    // A REGISTER that can't be sent doesn't throw. It is reported through onRegState with 503, and
    // the account is still created.
    if (!ref.registrar.empty() && cfg.regConfig.registerOnAdd) regStartLocked(ref);
    return id;
  });
}

// Sends the un-REGISTER (libre finishes it, and answers its challenge, on its
// own) and returns without waiting for the registrar: a registrar that never
// answers must not hold the caller. The stack's shutdown waits (bounded) for
// un-REGISTERs still under way.
void Stack::accountRemove(int accId, const Account* obj) {
  try {
    loop_.call([&] {
      auto it = accounts_.find(accId);
      if (it == accounts_.end()) return;
      AccountState& a = *it->second;
      // Set before regStopLocked, whose final 200 report would otherwise be posted for an object
      // that is being removed.
      a.silent = true;
      // Buddies are detached while the account still exists. Each one that was subscribed reports
      // its end and can't start again on this account id.
      buddiesOfAccountGone(accId);
      regStopLocked(a, true);
      // The timers live inside AccountState, so they must be stopped before erase frees it.
      tmr_cancel(&a.retryTmr);
      tmr_cancel(&a.kaTmr);
      accounts_.erase(it);
    });
  } catch (const Error&) {
  }
  // Runs even if the loop refused the task, so the registry drops the object in either case.
  registry_.removeAccount(accId, obj);
}

// Renewing an active registration sends one more REGISTER in it; otherwise a new client is
// started. Stopping also clears regWanted, which keeps late answers and retries from reviving the
// registration.
void Stack::accountSetRegistration(int accId, bool renew) {
  const char* op = "Account::setRegistration()";
  loop_.call([&] {
    AccountState& a = needAccount(accId, op);
    if (a.registrar.empty()) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": no registrar configured");
    if (renew)
      regStartLocked(a);
    else
      regStopLocked(a, true);
  });
}

AccountInfo Stack::accountInfo(int accId) {
  return loop_.call([&] {
    AccountState& a = needAccount(accId, "Account::getInfo()");
    AccountInfo i;
    i.id = a.id;
    i.uri = a.cfg.idUri;
    i.regIsConfigured = !a.registrar.empty();
    i.regIsActive = a.regActive;
    // The expiry counts only while the registration is active, so an inactive account shows 0.
    i.regExpiresSec = a.regActive ? a.regExpires : 0;
    i.regStatus = a.regCode;
    i.regStatusText = a.regReason;
    i.onlineStatus = a.regActive;
    return i;
  });
}

// libre calls this when a request is challenged, for REGISTER, SUBSCRIBE and INVITE alike, with
// the account id as arg. The first credential whose realm matches wins and "*" matches every
// realm, so a wildcard placed early hides the entries after it. ENOENT tells libre that there is
// nothing to answer with.
int Stack::auth_handler(char** username, char** password, const char* realm, void* arg) {
  Stack* s = gLoopStack;
  if (!s) return ENOENT;
  int id = argId(arg);
  auto it = s->accounts_.find(id);
  const AccountConfig* cfg = nullptr;
  if (it != s->accounts_.end()) {
    cfg = &it->second->cfg;
  } else {
    // An un-REGISTER can be challenged after its account has left accounts_; regStopLocked put a
    // copy of the configuration here for that case.
    auto r = s->removedCreds_.find(id);
    if (r != s->removedCreds_.end()) cfg = &r->second;
  }
  if (!cfg) return ENOENT;
  for (const auto& c : cfg->sipConfig.authCreds) {
    if (c.realm == "*" || c.realm == (realm ? realm : "")) {
      // libre takes over both strings and releases them with mem_deref, so they must be str_dup
      // copies and not pointers into the configuration.
      int err = str_dup(username, c.username.c_str());
      if (!err) err = str_dup(password, c.data.c_str());
      return err;
    }
  }
  return ENOENT;
}

// Starts or renews the registration. A pending retry is cancelled first, so that an explicit start
// and the timer can't both send.
void Stack::regStartLocked(AccountState& a) {
  tmr_cancel(&a.retryTmr);
  a.regWanted = true;
  if (a.reg && a.regActive) {
    // Already registered: one extra REGISTER in the same registration; its
    // outcome is reported like every refresh.
    if (regClientRefresh(a.reg)) return;
  }
  // Reached with no client, an inactive one, or one that refused the refresh. mem_deref returns
  // null, so a.reg is empty before regClientRegister fills it.
  a.reg = static_cast<RegClient*>(mem_deref(a.reg));
  std::vector<const char*> routev;
  // The array only borrows the strings in a.routes, so the routes must not change before the call
  // below returns.
  for (const auto& r : a.routes) routev.push_back(r.c_str());
  std::string hdrs = headersText(a.cfg.regConfig.headers);
  const std::string& ua = cfg_.uaConfig.userAgent;
  // A user agent holding a line break is left out altogether, since it would end its header early
  // and start another.
  if (!ua.empty() && ua.find_first_of("\r\n") == std::string::npos) hdrs = "User-Agent: " + ua + "\r\n" + hdrs;
  unsigned expires = a.cfg.regConfig.timeoutSec ? a.cfg.regConfig.timeoutSec : 300;
  int err = regClientRegister(&a.reg, regLines_, sip_, a.registrar.c_str(), a.fromUri.c_str(),
                            a.fromName.empty() ? nullptr : a.fromName.c_str(), a.fromUri.c_str(), expires,
                            a.cuser.c_str(), routev.empty() ? nullptr : routev.data(),
                            static_cast<uint32_t>(routev.size()), &Stack::auth_handler, idArg(a.id),
                            &Stack::reg_resp_handler, idArg(a.id),
                            a.cfg.sipConfig.contactParams.empty() ? nullptr : a.cfg.sipConfig.contactParams.c_str(),
                            hdrs.c_str());
  if (err) {
    a.reg = nullptr;
    log(2, "Account " + std::to_string(a.id) + ": REGISTER could not be sent (" + std::to_string(err) + ")");
    // libre's error number travels as the status, next to a SIP-style code for the application.
    regReport(a, 503, "Service Unavailable", nullptr, err);
    return;
  }
  // Refresh delayBeforeRefreshSec before the registration runs out.
  unsigned delay = a.cfg.regConfig.delayBeforeRefreshSec;
  // The client wants the refresh moment as a percentage of the lifetime. With 300 s and a delay of
  // 60 s it is 100 * 240 / 300 = 80, so after 240 s. A delay of 5 s gives 98, cut to 95. A delay
  // as long as the lifetime would underflow the subtraction, so it takes 50.
  unsigned pct = expires > delay ? (100 * (expires - delay)) / expires : 50;
  pct = std::max(5u, std::min(95u, pct));
  regClientSetRwait(a.reg, pct);
  log(4, "Account " + std::to_string(a.id) + ": REGISTER to " + a.registrar + " started");
}

void Stack::regStopLocked(AccountState& a, bool unregister) {
  tmr_cancel(&a.retryTmr);
  tmr_cancel(&a.kaTmr);
  a.regWanted = false;
  // Saved before the flag is cleared, because the credential copy and the closing report both
  // depend on it.
  bool wasActive = a.regActive;
  if (a.reg) {
    // The client sends the un-REGISTER (Expires: 0) when it is dropped and
    // answers its challenge on its own; a REGISTER still under way may yet
    // make a binding, which the client then takes back once the 2xx is in.
    // The stack's end waits (bounded) for such clients (regLinesFinishing).
    if (unregister && (wasActive || regClientBusy(a.reg) || regClientRegistered(a.reg)))
      removedCreds_[a.id] = a.cfg;  // the un-REGISTER may be challenged after the account is gone
    // The credentials are stored before this drop, which sets the un-REGISTER going. If the
    // account stays, auth_handler still finds its live configuration first.
    a.reg = static_cast<RegClient*>(mem_deref(a.reg));
  }
  a.regActive = false;
  a.regExpires = 0;
  // regActive is already false here, so the report reads as inactive with expiry 0 although its
  // code is 200. An account that wasn't registered gets no report.
  if (unregister && wasActive) regReport(a, 200, "OK", nullptr, 0);
}

// Code and reason are stored even for a silent account. The rest is copied into prm now, because
// the callback runs later on the dispatcher, when libre's message may be gone.
void Stack::regReport(AccountState& a, int code, const std::string& reason, const struct sip_msg* msg, int status) {
  a.regCode = code;
  a.regReason = reason;
  if (a.silent) return;
  OnRegStateParam prm;
  prm.status = status;
  prm.code = code;
  prm.reason = reason;
  prm.rdata = rxData(msg);
  prm.expiration = a.regActive ? a.regExpires : 0;
  log(4, "Account " + std::to_string(a.id) + " registration " + (a.regActive ? "active" : "inactive") +
             " code=" + std::to_string(code) + " reason=" + reason);
  emitAccount(a.id, kAccountKeyBase + a.id, [prm](Account& acc) mutable { acc.onRegState(prm); });
}

// Handles the outcome of the first REGISTER and of each refresh. Exceptions stop here because the
// caller is C code, which they must not unwind through.
void Stack::reg_resp_handler(int err, const struct sip_msg* msg, void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  try {
    auto it = s->accounts_.find(argId(arg));
    if (it == s->accounts_.end()) return;
    AccountState& a = *it->second;
    // An answer that arrives after regStopLocked must not make the account active again.
    if (!a.regWanted) return;
    // A 2xx that leaves no binding of ours (expiry 0) is a failure too.
    bool ok = !err && msg && msg->scode >= 200 && msg->scode < 300 && regClientRegistered(a.reg);
    if (ok) {
      a.regActive = true;
      a.failCount = 0;
      a.regExpires = static_cast<int>(regClientProxyExpires(a.reg));
      // Without an expiry from the registrar's side, the configured one is reported.
      if (a.regExpires == 0) a.regExpires = static_cast<int>(a.cfg.regConfig.timeoutSec);
      if (s->tp_ == SIP_TRANSP_UDP) {
        // The address the answer came from is the one a NAT mapping has to be kept open for.
        // outgoingPeer also uses it when a call's first hop is a host name.
        a.kaAddr = msg->src;
        a.kaValid = true;
        // A timer already running is left alone, so frequent refreshes can't keep pushing the
        // keep-alive back.
        if (!tmr_isrunning(&a.kaTmr)) tmr_start(&a.kaTmr, kKeepAliveMs, &Stack::reg_keepalive_handler, idArg(a.id));
      }
      s->regReport(a, msg->scode, plStr(msg->reason), msg, 0);
      return;
    }
    int code;
    std::string reason;
    if (err) {
      code = err == ETIMEDOUT ? 408 : 503;
      reason = err == ETIMEDOUT ? "Request Timeout" : "Service Unavailable";
    } else if (msg) {
      code = msg->scode;
      reason = plStr(msg->reason);
      if (code < 300)
        s->log(2, "Account " + std::to_string(a.id) + ": the registrar answered " + std::to_string(code) +
                      " but keeps no binding of ours");
    } else {
      code = 500;
      reason = "Server Internal Error";
    }
    a.regActive = false;
    a.regExpires = 0;
    tmr_cancel(&a.kaTmr);
    ++a.failCount;
    s->regReport(a, code, reason, err ? nullptr : msg, err);
    // Drop libre's own retry; ours follows the account's intervals.
    int id = a.id;
    // The client is still inside its own response handler, so it is dropped in a later loop task.
    // That task looks the account up again by id, as it may be gone by then, and leaves a
    // registration that has become active alone.
    s->loop_.post([s, id] {
      auto i = s->accounts_.find(id);
      if (i == s->accounts_.end()) return;
      AccountState& acc = *i->second;
      if (acc.regActive) return;
      acc.reg = static_cast<RegClient*>(mem_deref(acc.reg));
    });
    if (a.cfg.regConfig.dropCallsOnFail) s->dropCallsOf(a.id);
    const auto& rc = a.cfg.regConfig;
    uint64_t delayMs = 0;
    // A first retry interval of 5 s gives 5000 ms after the first failure. Later failures, or the
    // first if that interval is 0, use retryIntervalSec: 300 s with a spread of 10 s falls between
    // 290000 and 310000 ms. A spread wider than the interval could go negative, so 1000 ms is the
    // floor. If the interval that applies is 0, no retry is started.
    if (a.failCount == 1 && rc.firstRetryIntervalSec) {
      delayMs = uint64_t(rc.firstRetryIntervalSec) * 1000;
    } else if (rc.retryIntervalSec) {
      static thread_local std::mt19937 rng{std::random_device{}()};
      int64_t base = int64_t(rc.retryIntervalSec) * 1000;
      int64_t spread = int64_t(rc.randomRetryIntervalSec) * 1000;
      if (spread > 0) base += std::uniform_int_distribution<int64_t>(-spread, spread)(rng);
      delayMs = static_cast<uint64_t>(std::max<int64_t>(base, 1000));
    }
    if (delayMs) {
      tmr_start(&a.retryTmr, delayMs, &Stack::reg_retry_handler, idArg(a.id));
      s->log(4, "Account " + std::to_string(a.id) + ": registration retry in " + std::to_string(delayMs) + " ms");
    }
  } catch (...) {
  }
}

void Stack::reg_retry_handler(void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  try {
    auto it = s->accounts_.find(argId(arg));
    if (it == s->accounts_.end() || !it->second->regWanted) return;
    s->regStartLocked(*it->second);
  } catch (...) {
  }
}

// Re-arms itself only while the registration is active over UDP. Otherwise it lapses, and the next
// successful REGISTER starts it again.
void Stack::reg_keepalive_handler(void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  auto it = s->accounts_.find(argId(arg));
  if (it == s->accounts_.end()) return;
  AccountState& a = *it->second;
  if (!a.regActive || !a.kaValid || s->tp_ != SIP_TRANSP_UDP) return;
  struct mbuf* mb = mbuf_alloc(4);
  if (mb) {
    mbuf_write_str(mb, "\r\n\r\n");
    // Writing moved the position to the end; sending starts from the position, so without this the
    // datagram would be empty.
    mb->pos = 0;
    sip_send(s->sip_, nullptr, SIP_TRANSP_UDP, &a.kaAddr, mb);
    mem_deref(mb);
  }
  tmr_start(&a.kaTmr, kKeepAliveMs, &Stack::reg_keepalive_handler, arg);
}

// The object is looked up when the task runs, not when it is posted, so no pointer to it is held
// in between. Exceptions from the application's callback are logged and go no further.
void Stack::emitAccount(int accId, int key, std::function<void(Account&)> fn) {
  if (!dispatcher_) return;
  dispatcher_->post(key, [this, accId, fn = std::move(fn)] {
    registry_.withAccount(accId, [&](Account& acc) {
      try {
        fn(acc);
      } catch (const std::exception& e) {
        log(1, std::string("Exception in account callback: ") + e.what());
      } catch (...) {
        log(1, "Unknown exception in account callback");
      }
    });
  });
}

}  // namespace sipstack::core
