// Buddies: SUBSCRIBE (Event: presence) on an account's identity and route,
// refreshed by libre before it expires, and the PIDF documents of the
// NOTIFYs read into the buddy's presence. A subscription that the notifier
// ends (deactivated, timeout, probation, give-up) or that a refresh finds
// gone (481) is started again once it had been heard from; one refused
// outright (404, 403, rejected, noresource) stays ended.
#include "core/pidf.h"
#include "core/stack.h"

namespace sipstack::core {

namespace {
void* idArg(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
int argId(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }
// Twice the accounts' base, so buddy 7 posts under 536870919, clear of account and call keys.
constexpr int kBuddyKeyBase = 1 << 29;   // dispatcher keys of buddies
// Lifetime in seconds asked for in each SUBSCRIBE.
constexpr uint32_t kPresenceExpires = 600;
constexpr uint64_t kResubscribeMs = 1000;
// Used when the notifier ends a subscription with probation or give-up but names no retry-after.
constexpr uint64_t kRetryAfterDefaultMs = 30000;

const char* subStateName(pjsip_evsub_state s) {
  switch (s) {
    case PJSIP_EVSUB_STATE_NULL: return "NULL";
    case PJSIP_EVSUB_STATE_SENT: return "SENT";
    case PJSIP_EVSUB_STATE_ACCEPTED: return "ACCEPTED";
    case PJSIP_EVSUB_STATE_PENDING: return "PENDING";
    case PJSIP_EVSUB_STATE_ACTIVE: return "ACTIVE";
    case PJSIP_EVSUB_STATE_TERMINATED: return "TERMINATED";
    default: return "UNKNOWN";
  }
}

// Compares field by field; a difference in any other member of PresenceStatus would not count as a
// change.
bool samePresence(const PresenceStatus& a, const PresenceStatus& b) {
  return a.status == b.status && a.statusText == b.statusText && a.activity == b.activity && a.note == b.note &&
         a.rpidId == b.rpidId;
}
}  // namespace

// The reference is good only until the buddy is erased, so it must not outlive the loop task that
// asked for it.
BuddyState& Stack::needBuddy(int id, const char* op) {
  auto it = buddies_.find(id);
  if (it == buddies_.end()) throw Error(kENotFound, op, statusName(kENotFound) + ": no such buddy");
  return *it->second;
}

// Creates the buddy and, if asked, its first subscription in one loop task. It either succeeds as
// a whole or leaves nothing behind, and a failed SUBSCRIBE reaches the caller as an Error.
int Stack::buddyAdd(int accId, const BuddyConfig& cfg, Buddy* obj, std::atomic<int>& idOut) {
  const char* op = "Buddy::create()";
  checkSipUri(cfg.uri, op);
  // The URI is handed to libre unchanged as the target of the SUBSCRIBE, so a form with a display
  // name or angle brackets is refused instead of being trimmed.
  if (addrSpec(cfg.uri) != cfg.uri)
    throw Error(kEInvalidUri, op, statusName(kEInvalidUri) + ": a buddy URI is a plain SIP URI");
  return loop_.call([&]() -> int {
    if (state_ != PJSUA_STATE_RUNNING && state_ != PJSUA_STATE_INIT)
      throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the stack is not running");
    // Called only for its check: an unknown account throws before a buddy id is used up.
    needAccount(accId, op);
    auto b = std::make_unique<BuddyState>();
    b->id = nextBuddyId_++;
    b->accId = accId;
    b->uri = cfg.uri;
    tmr_init(&b->resubTmr);
    int id = b->id;
    // The registry receives a weak reference, so being registered doesn't keep the application's
    // object alive.
    registry_.addBuddy(id, obj->weak_from_this(), obj);
    BuddyState& ref = *b;
    buddies_[id] = std::move(b);
    // Set before subscribing, so the object already knows its id when a report of the new
    // subscription reaches it.
    idOut = id;
    log(4, "Buddy " + std::to_string(id) + " added: " + ref.uri);
    if (cfg.subscribe) {
      try {
        buddySubscribeLocked(ref, op);
      } catch (...) {
        // Undoes the steps above before rethrowing. buddySubscribeLocked throws before it posts
        // its report, so no callback is under way for this buddy yet.
        registry_.removeBuddy(id, obj);
        buddies_.erase(id);
        idOut = -1;
        throw;
      }
    }
    return id;
  });
}

void Stack::buddyRemove(int id, const Buddy* obj) {
  // No callback reaches the object from here on (one running elsewhere holds
  // its own reference); then the subscription ends on the loop.
  registry_.removeBuddy(id, obj);
  try {
    loop_.call([&] {
      auto it = buddies_.find(id);
      if (it == buddies_.end()) return;
      // Has to come before erase: the resubscribe timer lives inside BuddyState and must not fire
      // on freed memory.
      buddyDropLocked(*it->second);
      buddies_.erase(it);
    });
  } catch (const Error&) {
  }
}

void Stack::buddySubscribe(int id, bool on) {
  const char* op = "Buddy::subscribePresence()";
  loop_.call([&] {
    BuddyState& b = needBuddy(id, op);
    // Subscribing again while a subscription exists replaces it with a new one.
    if (on) {
      buddySubscribeLocked(b, op);
      return;
    }
    // monitor can be set while sub is null, namely between the end of one subscription and the
    // timer that starts the next. That counts as subscribed, so stopping then is reported too,
    // while a buddy that was idle gets no report.
    const bool had = b.monitor || b.sub;
    buddyDropLocked(b);
    if (!had) return;
    b.subState = PJSIP_EVSUB_STATE_TERMINATED;
    b.termCode = 0;
    b.termReason = "unsubscribed";
    // With nobody watching, the last known presence would go stale, so it is reset before the
    // report.
    b.pres = PresenceStatus{};
    buddyReport(b, true);
  });
}

// Asks for the current presence by opening a new subscription, not by refreshing the old dialog. A
// buddy whose subscription was refused can be tried again this way, since monitor stays set after
// a refusal.
void Stack::buddyRefresh(int id) {
  const char* op = "Buddy::updatePresence()";
  loop_.call([&] {
    BuddyState& b = needBuddy(id, op);
    if (!b.monitor) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the buddy is not subscribed");
    buddySubscribeLocked(b, op);
  });
}

BuddyInfo Stack::buddyInfo(int id) {
  // The copy is made on the loop, so its fields belong together and no handler can change them
  // halfway.
  return loop_.call([&] {
    BuddyState& b = needBuddy(id, "Buddy::getInfo()");
    BuddyInfo i;
    i.uri = b.uri;
    i.contact = b.contact;
    i.presMonitorEnabled = b.monitor;
    i.subState = b.subState;
    i.subStateName = subStateName(b.subState);
    i.subTermCode = b.termCode;
    i.subTermReason = b.termReason;
    i.presStatus = b.pres;
    return i;
  });
}

// A fresh subscription (a new dialog) on the buddy's account.
void Stack::buddySubscribeLocked(BuddyState& b, const char* op) {
  // A buddy whose account was removed has accId -1, so it fails here before anything is changed.
  AccountState& a = needAccount(b.accId, op);
  // A restart still waiting would otherwise fire later and replace the subscription made here.
  tmr_cancel(&b.resubTmr);
  b.sub = static_cast<struct sipsub*>(mem_deref(b.sub));
  std::vector<const char*> routev;
  for (const auto& r : a.routes) routev.push_back(r.c_str());
  std::string hdrs = "Accept: application/pidf+xml\r\n";
  const std::string& ua = cfg_.uaConfig.userAgent;
  // A user agent with a line break is skipped, as it would split into further headers.
  if (!ua.empty() && ua.find_first_of("\r\n") == std::string::npos) hdrs += "User-Agent: " + ua + "\r\n";
  // The headers go through "%s" because libre treats this argument as a format, and a '%' in the
  // user agent must not be read as one. The challenge handler gets the account's id, the other two
  // handlers the buddy's.
  int err = sipevent_subscribe(&b.sub, evSock_, b.uri.c_str(), a.fromName.empty() ? nullptr : a.fromName.c_str(),
                               a.fromUri.c_str(), "presence", nullptr, kPresenceExpires, a.cuser.c_str(),
                               routev.empty() ? nullptr : routev.data(), static_cast<uint32_t>(routev.size()),
                               &Stack::auth_handler, idArg(a.id), false, nullptr, &Stack::buddy_notify_handler,
                               &Stack::buddy_close_handler, idArg(b.id), "%s", hdrs.c_str());
  if (err) {
    b.sub = nullptr;
    throw Error(kEUnknown, op, statusName(kEUnknown) + ": SUBSCRIBE could not be sent (" + std::to_string(err) + ")");
  }
  b.monitor = true;
  // Stays false until the first NOTIFY. The close handler uses it to tell a subscription that once
  // worked from one that never did.
  b.heard = false;
  b.termCode = 0;
  b.termReason.clear();
  // Asking again while the last SUBSCRIBE is still unanswered leaves the state at SENT and so
  // brings no second report.
  const bool changed = b.subState != PJSIP_EVSUB_STATE_SENT;
  b.subState = PJSIP_EVSUB_STATE_SENT;
  log(4, "Buddy " + std::to_string(b.id) + ": SUBSCRIBE sent to " + b.uri);
  if (changed) buddyReport(b, true);
}

// Ends the subscription: libre sends the un-SUBSCRIBE (Expires: 0) of a live
// one and answers its last NOTIFY itself.
void Stack::buddyDropLocked(BuddyState& b) {
  // Clearing monitor is what stops later restarts, as both the close handler and the timer check
  // it. State and presence are left to the caller, which decides whether and how to report the
  // end.
  b.monitor = false;
  tmr_cancel(&b.resubTmr);
  b.sub = static_cast<struct sipsub*>(mem_deref(b.sub));
}

// Does for all buddies of the account what unsubscribing does for one, under a different reason.
// The buddies stay in the map, so their information can still be read.
void Stack::buddiesOfAccountGone(int accId) {
  for (auto& [id, b] : buddies_) {
    (void)id;
    if (b->accId != accId) continue;
    const bool had = b->monitor || b->sub;
    buddyDropLocked(*b);
    // Detached even if it was idle, so that a later subscribe is refused.
    b->accId = -1;
    if (!had) continue;
    b->subState = PJSIP_EVSUB_STATE_TERMINATED;
    b->termCode = 0;
    b->termReason = "account removed";
    b->pres = PresenceStatus{};
    buddyReport(*b, true);
  }
}

bool Stack::subscriptionsLeft() const {
  if (!evSock_) return false;
  // Every subscription libre still runs (ours, dropped ones finishing, and
  // the transfers' REFER subscriptions) holds a reference to the socket.
  uint32_t refers = 0;
  for (const auto& [id, c] : calls_) {
    (void)id;
    // One reference is the stack's own and each open REFER accounts for one more; whatever exceeds
    // that is a presence subscription. With one REFER and two buddies the count is 4, above 2.
    // With the REFER alone it is 2, and the answer is false.
    if (c->refer) ++refers;
  }
  return mem_nrefs(evSock_) > 1 + refers;
}

// State, code and reason are copied now, so the callback gets the values of this event. buddyInfo
// called from inside it reads the state at that later moment, which may be newer.
void Stack::buddyReport(BuddyState& b, bool subStateChanged) {
  if (!dispatcher_) return;
  int id = b.id;
  OnBuddyEvSubStateParam prm;
  prm.state = b.subState;
  prm.code = b.termCode;
  prm.reason = b.termReason;
  dispatcher_->post(kBuddyKeyBase + id, [this, id, prm, subStateChanged]() mutable {
    registry_.withBuddy(id, [&](Buddy& obj) {
      try {
        // The subscription callback comes first and only when that state changed; onBuddyState
        // follows for every report.
        if (subStateChanged) obj.onBuddyEvSubState(prm);
        obj.onBuddyState();
      } catch (const std::exception& e) {
        log(1, std::string("Exception in buddy callback: ") + e.what());
      } catch (...) {
        log(1, "Unknown exception in buddy callback");
      }
    });
  });
}

// The 200 goes out before anything else, so the notifier gets its answer even if the buddy is gone
// or the body can't be read.
void Stack::buddy_notify_handler(struct sip* sip, const struct sip_msg* msg, void* arg) {
  (void)sip_treply(nullptr, sip, msg, 200, "OK");
  Stack* s = gLoopStack;
  if (!s) return;
  try {
    auto it = s->buddies_.find(argId(arg));
    if (it == s->buddies_.end()) return;
    BuddyState& b = *it->second;
    b.heard = true;
    // A NOTIFY without a readable Subscription-State header counts as active.
    pjsip_evsub_state st = PJSIP_EVSUB_STATE_ACTIVE;
    const struct sip_hdr* hdr = sip_msg_hdr(msg, SIP_HDR_SUBSCRIPTION_STATE);
    struct sipevent_substate ss;
    if (hdr && !sipevent_substate_decode(&ss, &hdr->val))
      st = ss.state == SIPEVENT_PENDING ? PJSIP_EVSUB_STATE_PENDING
           : ss.state == SIPEVENT_TERMINATED ? PJSIP_EVSUB_STATE_TERMINATED
                                              : PJSIP_EVSUB_STATE_ACTIVE;
    const struct sip_hdr* contact = sip_msg_hdr(msg, SIP_HDR_CONTACT);
    if (contact) b.contact = plStr(contact->val);

    // Starts from the current presence, so a NOTIFY with no body, a foreign type or a broken
    // document leaves it as it was.
    PresenceStatus pres = b.pres;
    const size_t left = msg->mb ? mbuf_get_left(msg->mb) : 0;
    if (left > 0) {
      std::string body(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), left);
      PidfDocument doc;
      if (!msg_ctype_cmp(&msg->ctyp, "application", "pidf+xml"))
        s->log(2, "Buddy " + std::to_string(b.id) + ": NOTIFY body of type " + plStr(msg->ctyp.type) + "/" +
                      plStr(msg->ctyp.subtype) + " ignored");
      else if (!parsePidf(body, doc))
        s->log(2, "Buddy " + std::to_string(b.id) + ": NOTIFY with a presence document that does not parse");
      else
        pres = presenceOf(doc);
      // The parser keeps the note's full length beside the text it kept. For a body that was never
      // parsed the document is still in its initial state.
      if (doc.noteBytes > doc.note.size())
        s->log(2, "Buddy " + std::to_string(b.id) + ": presence note of " + std::to_string(doc.noteBytes) +
                      " bytes cut to " + std::to_string(doc.note.size()) + " bytes");
    }
    // A terminated NOTIFY: the close handler follows and reports.
    if (st == PJSIP_EVSUB_STATE_TERMINATED) return;
    // Both comparisons need the old values, so they come before the assignments.
    const bool subChanged = st != b.subState;
    const bool presChanged = !samePresence(pres, b.pres);
    b.subState = st;
    b.pres = pres;
    // A NOTIFY with a body is reported even if the presence is the same. One without a body that
    // changes nothing stays silent.
    if (subChanged || presChanged || left > 0) s->buddyReport(b, subChanged);
  } catch (...) {
  }
}

void Stack::buddy_close_handler(int err, const struct sip_msg* msg, const struct sipevent_substate* substate,
                                void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  try {
    auto it = s->buddies_.find(argId(arg));
    if (it == s->buddies_.end()) return;
    BuddyState& b = *it->second;
    // libre has swapped this sipsub's handlers; it finishes on its own.
    b.sub = static_cast<struct sipsub*>(mem_deref(b.sub));
    // Zero means that the subscription stays ended.
    uint64_t retryMs = 0;
    if (err) {
      b.termCode = err == ETIMEDOUT ? 408 : 503;
      b.termReason = err == ETIMEDOUT ? "Request Timeout" : "Service Unavailable";
      // A first SUBSCRIBE that no one ever answered is not repeated; only a subscription that had
      // delivered a NOTIFY is restarted.
      if (b.heard) retryMs = kResubscribeMs;
    } else if (substate) {
      b.termCode = 0;
      b.termReason = sipevent_reason_name(substate->reason);
      switch (substate->reason) {
        // The notifier gave up the subscription but not the resource, so a new one is tried after
        // 1000 ms.
        case SIPEVENT_DEACTIVATED:
        case SIPEVENT_TIMEOUT:
          retryMs = kResubscribeMs;
          break;
        case SIPEVENT_PROBATION:
        case SIPEVENT_GIVEUP:
          // A retry-after of 120 becomes 120000 ms. The widening to 64 bits comes before the
          // multiplication, so a large value can't wrap.
          retryMs = pl_isset(&substate->retry_after) ? uint64_t(pl_u32(&substate->retry_after)) * 1000
                                                     : kRetryAfterDefaultMs;
          break;
        default:
          break;
      }
    } else if (msg && !msg->req) {
      // A final response refused the SUBSCRIBE or its refresh, so its own code and reason are
      // passed on.
      b.termCode = msg->scode;
      b.termReason = plStr(msg->reason);
      // A refresh that finds the subscription gone: a new one.
      if (msg->scode == 481 && b.heard) retryMs = kResubscribeMs;
    } else {
      b.termCode = 500;
      b.termReason = "Server Internal Error";
    }
    b.subState = PJSIP_EVSUB_STATE_TERMINATED;
    b.pres = PresenceStatus{};
    s->log(4, "Buddy " + std::to_string(b.id) + ": subscription ended (" + std::to_string(b.termCode) + " " +
                  b.termReason + ")" + (retryMs && b.monitor ? ", again in " + std::to_string(retryMs) + " ms" : ""));
    // monitor is left as it is, so a buddy waiting for its restart still shows as monitored,
    // though its state is TERMINATED.
    if (retryMs && b.monitor) tmr_start(&b.resubTmr, retryMs, &Stack::buddy_resub_handler, idArg(b.id));
    s->buddyReport(b, true);
  } catch (...) {
  }
}

// Runs from a timer, so there is no caller to throw to: a failed SUBSCRIBE is only logged.
void Stack::buddy_resub_handler(void* arg) {
  Stack* s = gLoopStack;
  if (!s) return;
  try {
    auto it = s->buddies_.find(argId(arg));
    if (it == s->buddies_.end() || !it->second->monitor) return;
    s->buddySubscribeLocked(*it->second, "Buddy::subscribePresence()");
  } catch (const Error& e) {
    s->log(2, "Buddy " + std::to_string(argId(arg)) + ": " + e.reason);
  } catch (...) {
  }
}

}  // namespace sipstack::core
