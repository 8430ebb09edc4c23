// Stack life cycle, the transport, logging, codecs and the handlers that see
// every message (fallback requests, wire trace).
#include "core/stack.h"

#include "core/log.h"

#define DEBUG_MODULE "sipstack"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace sipstack::core {

Stack* gLoopStack = nullptr;

namespace {
std::mutex gStackMu;
Stack* gStack = nullptr;  // guarded by gStackMu for create/destroy; read by API calls
bool gDestroying = false;  // guarded by gStackMu: a destroyCurrent() is under way
std::condition_variable gDestroyedCv;
std::atomic<uintptr_t> gSipInstances{0};  // numbers handed to libre SIP instances (exit_handler)

std::string errText(int err) {
  char buf[128];
  return std::string(str_error(err, buf, sizeof(buf)));
}

// The methods we take, as OPTIONS and a 405 name them.
constexpr const char* kAllow = "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO, NOTIFY, REFER\r\n";
}  // namespace

std::string plStr(const struct pl& p) { return p.p ? std::string(p.p, p.l) : std::string(); }

std::string wholeMsg(const struct sip_msg* msg) {
  if (!msg || !msg->mb) return {};
  return std::string(reinterpret_cast<const char*>(msg->mb->buf), msg->mb->end);
}

SipRxData rxData(const struct sip_msg* msg) {
  SipRxData d;
  if (!msg) return d;
  d.wholeMsg = wholeMsg(msg);
  char addr[64];
  re_snprintf(addr, sizeof(addr), "%J", &msg->src);
  d.srcAddress = addr;
  if (msg->req)
    d.info = "Request msg " + plStr(msg->met) + "/cseq=" + std::to_string(msg->cseq.num);
  else
    d.info = "Response msg " + std::to_string(msg->scode) + "/" + plStr(msg->cseq.met) + "/cseq=" +
             std::to_string(msg->cseq.num);
  return d;
}

std::string stateText(pjsip_inv_state s) {
  switch (s) {
    case PJSIP_INV_STATE_NULL: return "NULL";
    case PJSIP_INV_STATE_CALLING: return "CALLING";
    case PJSIP_INV_STATE_INCOMING: return "INCOMING";
    case PJSIP_INV_STATE_EARLY: return "EARLY";
    case PJSIP_INV_STATE_CONNECTING: return "CONNECTING";
    case PJSIP_INV_STATE_CONFIRMED: return "CONFIRMED";
    case PJSIP_INV_STATE_DISCONNECTED: return "DISCONNECTED";
  }
  return "UNKNOWN";
}

Stack* Stack::current() {
  std::lock_guard<std::mutex> lock(gStackMu);
  return gStack;
}

void Stack::create() {
  std::lock_guard<std::mutex> lock(gStackMu);
  if (gStack)
    throw Error(kEInvalidOp, "Endpoint::libCreate()", statusName(kEInvalidOp) + ": the stack already exists");
  gStack = new Stack();
}

pjsua_state Stack::state() const { return state_; }

// One caller destroys; a concurrent caller waits until the stack is gone.
void Stack::destroyCurrent(unsigned flags) {
  Stack* s = nullptr;
  {
    std::unique_lock<std::mutex> lock(gStackMu);
    if (gDestroying) {
      gDestroyedCv.wait(lock, [] { return !gDestroying; });
      return;
    }
    if (!gStack) return;
    gDestroying = true;
    s = gStack;
  }
  s->shutdown(flags);
  {
    std::lock_guard<std::mutex> lock(gStackMu);
    gStack = nullptr;
    gDestroying = false;
  }
  gDestroyedCv.notify_all();
  delete s;
}

void Stack::log(int level, const std::string& text) {
  common::LockGuard<common::Mutex> lock(logMu_);
  if (writer_) {
    if (level > static_cast<int>(logLevel_)) return;
    LogEntry e;
    e.level = level;
    e.msg = text;
    e.threadId = static_cast<long>(std::hash<std::thread::id>()(std::this_thread::get_id()) & 0x7fffffff);
    try {
      writer_->write(e);
    } catch (...) {
    }
  } else if (level <= static_cast<int>(consoleLevel_) && level <= static_cast<int>(logLevel_)) {
    std::fprintf(stderr, "sipstack: %s\n", text.c_str());
  }
}

void Stack::logWrite(int level, const std::string& sender, const std::string& text) {
  log(level, sender.empty() ? text : sender + ": " + text);
}

// gStackMu is held while the line is written, so the stack (and its writer)
// cannot be deleted under a media thread's line.
void stackLog(int level, const char* sender, const std::string& text) {
  std::lock_guard<std::mutex> lock(gStackMu);
  if (gStack) gStack->logWrite(level, sender ? sender : "", text);
}

void Stack::dbg_handler(int level, const char* p, size_t len, void* arg) {
  auto* s = static_cast<Stack*>(arg);
  // libre levels: 0 emergency .. 7 debug; ours: 1 error .. 6 trace.
  int ours = level <= 3 ? 1 : level == 4 ? 2 : level <= 6 ? 4 : 5;
  std::string text(p, len);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) s->log(ours, "libre: " + text);
}

void Stack::init(const EpConfig& cfg) {
  if (state_ != PJSUA_STATE_CREATED)
    throw Error(kEInvalidOp, "Endpoint::libInit()", statusName(kEInvalidOp) + ": already initialised");
  {
    common::LockGuard<common::Mutex> lock(logMu_);
    writer_ = cfg.logConfig.writer;
    logLevel_ = cfg.logConfig.level;
    consoleLevel_ = cfg.logConfig.consoleLevel;
  }
  cfg_ = cfg;
  cfg_.logConfig.writer = nullptr;
  media_ = createMediaEngine(cfg.medConfig);
  dispatcher_ = std::make_unique<Dispatcher>(cfg.uaConfig.threadCnt ? cfg.uaConfig.threadCnt : 1);
  loop_.start();
  loop_.call([this] {
    gLoopStack = this;
    dbg_handler_set(&Stack::dbg_handler, this);
    int err = dnsc_alloc(&dnsc_, nullptr, nullptr, 0);
    sipInstance_ = ++gSipInstances;
    if (!err)
      err = sip_alloc(&sip_, dnsc_, 32, 32, 32, cfg_.uaConfig.userAgent.c_str(), &Stack::exit_handler,
                      reinterpret_cast<void*>(sipInstance_));
    if (!err) {
      sip_set_trace_handler(sip_, &Stack::trace_handler);
      err = sipsess_listen(&sessSock_, sip_, 32, &Stack::conn_handler, this);
    }
    if (!err) err = sipevent_listen(&evSock_, sip_, 32, 32, nullptr, nullptr);
    if (!err) err = sip_listen(&lsnr_, sip_, true, &Stack::request_handler, this);
    if (!err) err = regLinesAlloc(&regLines_);
    if (err)
      throw Error(kEUnknown, "Endpoint::libInit()", statusName(kEUnknown) + ": SIP stack set-up failed: " + errText(err));
  });
  state_ = PJSUA_STATE_INIT;
  log(4, "SIP stack initialised: maxCalls=" + std::to_string(cfg_.uaConfig.maxCalls) +
             " threadCnt=" + std::to_string(cfg_.uaConfig.threadCnt));
}

int Stack::transportCreate(pjsip_transport_type_e type, const TransportConfig& tcfg) {
  const char* op = "Endpoint::transportCreate()";
  if (state_ != PJSUA_STATE_INIT && state_ != PJSUA_STATE_RUNNING)
    throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the stack is not initialised");
  if (type == PJSIP_TRANSPORT_TLS)
    throw Error(kENotSup, op, statusName(kENotSup) + ": TLS transport is not available in this build");
  if (type != PJSIP_TRANSPORT_UDP && type != PJSIP_TRANSPORT_TCP)
    throw Error(kEInval, op, statusName(kEInval) + ": unsupported transport type");
  if (tcfg.port > 65535) throw Error(kEInval, op, statusName(kEInval) + ": invalid port");
  if (!tcfg.boundAddress.empty()) {
    struct sa a;
    if (sa_set_str(&a, tcfg.boundAddress.c_str(), 0) || sa_af(&a) != AF_INET)
      throw Error(kEInval, op, statusName(kEInval) + ": invalid bound address");
  }
  int id = loop_.call([&]() -> int {
    if (transportId_ >= 0)
      throw Error(kETooMany, op, statusName(kETooMany) + ": a transport exists already");
    enum sip_transp tp = type == PJSIP_TRANSPORT_TCP ? SIP_TRANSP_TCP : SIP_TRANSP_UDP;
    std::string failure;
    int err = transports_.open(sip_, tp, tcfg.boundAddress, static_cast<uint16_t>(tcfg.port), &failure);
    if (err) throw Error(kEUnknown, op, statusName(kEUnknown) + ": " + failure + " (" + errText(err) + ")");
    tp_ = tp;
    laddr_ = transports_.primary();
    char buf[64];
    re_snprintf(buf, sizeof(buf), "%J", &laddr_);
    laddrText_ = buf;
    transportId_ = 0;
    // Requests overtaken on their REGISTER line send nothing more.
    transports_.setWithhold(
        [this](const uint8_t* data, size_t len) { return regLinesOvertaken(regLines_, data, len); });
    transports_.startIdleSweep([this](const struct sa& local, const struct sa& peer) {
      for (const auto& [cid, c] : calls_) {
        (void)cid;
        if (c->sigInbound && c->state != PJSIP_INV_STATE_DISCONNECTED && sa_cmp(&c->sigLocal, &local, SA_ALL) &&
            sa_cmp(&c->sigPeer, &peer, SA_ALL))
          return true;
      }
      return false;
    });
    const bool everywhere = tcfg.boundAddress.empty() || tcfg.boundAddress == "0.0.0.0";
    log(4, std::string("SIP ") + sip_transp_name(tp) + " transport listening on " + laddrText_ +
               (everywhere ? " (and every local IPv4 address on that port)" : ""));
    return transportId_;
  });
  // libre hands out each UDP socket with the probe sent to it (sip_transports.h).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (!loop_.call([this] { return transports_.ready(); })) {
    if (std::chrono::steady_clock::now() >= deadline) {
      loop_.call([this] {
        for (const auto& a : transports_.missingProbes())
          log(2, "UDP socket " + a + " did not see its probe: it reads 8 KiB datagrams and sends from itself");
      });
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return id;
}

TransportInfo Stack::transportInfo(int id) {
  return loop_.call([&] {
    if (id != transportId_ || id < 0)
      throw Error(kENotFound, "Endpoint::transportGetInfo()", statusName(kENotFound) + ": no such transport");
    TransportInfo ti;
    ti.id = id;
    ti.type = tp_ == SIP_TRANSP_TCP ? PJSIP_TRANSPORT_TCP : PJSIP_TRANSPORT_UDP;
    ti.typeName = tp_ == SIP_TRANSP_TCP ? "TCP" : "UDP";
    ti.localName = laddrText_;
    return ti;
  });
}

void Stack::start() {
  if (state_ != PJSUA_STATE_INIT && state_ != PJSUA_STATE_RUNNING)
    throw Error(kEInvalidOp, "Endpoint::libStart()", statusName(kEInvalidOp) + ": the stack is not initialised");
  state_ = PJSUA_STATE_RUNNING;
}

// libre ends a SIP instance when the last transaction or subscription holding
// it ends (a dropped subscription waits seconds for its last NOTIFY), which can
// be after its stack is gone: libre's timers are process-wide, so the end then
// comes on the next stack's loop. The instance therefore names its stack by
// number, never by address, and only the stack running under that number
// takes the report.
void Stack::exit_handler(void* arg) {
  Stack* s = gLoopStack;
  if (s && s->sipInstance_ == reinterpret_cast<uintptr_t>(arg)) s->exited_ = true;
}

// Ends everything with a bound: BYEs and un-REGISTERs get up to a few
// seconds, then the loop and the workers stop.
void Stack::shutdown(unsigned flags) {
  (void)flags;
  state_ = PJSUA_STATE_CLOSING;
  if (loop_.running()) {
    bool waitSubs = false;
    try {
      loop_.call([this, &waitSubs] {
        std::vector<int> ids;
        for (auto& [id, c] : calls_) ids.push_back(id);
        for (int id : ids) {
          CallState* c = findCall(id);
          if (c && c->state != PJSIP_INV_STATE_DISCONNECTED) {
            try {
              hangupLocked(*c, 0, "", "");
            } catch (...) {
            }
          }
        }
        for (auto& [id, b] : buddies_) {
          (void)id;
          if (b->sub) waitSubs = true;
          buddyDropLocked(*b);  // un-SUBSCRIBEs
        }
        for (auto& [id, a] : accounts_) {
          (void)id;
          a->silent = true;
          regStopLocked(*a, true);
        }
        if (sip_) sip_close(sip_, false);
      });
    } catch (...) {
    }
    // Wait (bounded) until libre reports no transaction left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
    while (std::chrono::steady_clock::now() < deadline) {
      bool done = false;
      try {
        // What is worth waiting for: un-REGISTERs (with a REGISTER that was
        // under way when its account went, since its binding is taken back,
        // and one that waits for its line) and BYEs (a CANCEL is not).
        // Un-SUBSCRIBEs too: a dropped subscription holds the event socket
        // until its last NOTIFY (or its notifier's silence) ends it.
        done = loop_.call([this, waitSubs] {
          return exited_ ||
                 (regLinesFinishing(regLines_) == 0 && byeCallIds_.empty() && (!waitSubs || !subscriptionsLeft()));
        });
      } catch (...) {
        break;
      }
      if (done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (dispatcher_) dispatcher_->drain(2000);
  loop_.stop([this] {
    for (auto& [id, c] : calls_) {
      (void)id;
      if (c->stream) {
        try {
          c->stream->stop();
        } catch (...) {
        }
      }
      c->stream.reset();
      tmr_cancel(&c->reissueTmr);
      tmr_cancel(&c->lingerTmr);
      c->refer = static_cast<struct sipsub*>(mem_deref(c->refer));
      c->sess = static_cast<struct sipsess*>(mem_deref(c->sess));
      c->invite = static_cast<const struct sip_msg*>(mem_deref(const_cast<struct sip_msg*>(c->invite)));
      c->sdp = static_cast<struct sdp_session*>(mem_deref(c->sdp));
      c->auth = static_cast<struct sip_auth*>(mem_deref(c->auth));
    }
    calls_.clear();
    for (auto& [id, b] : buddies_) {
      (void)id;
      buddyDropLocked(*b);
    }
    buddies_.clear();
    for (auto& [id, a] : accounts_) {
      (void)id;
      tmr_cancel(&a->retryTmr);
      tmr_cancel(&a->kaTmr);
      a->reg = static_cast<RegClient*>(mem_deref(a->reg));
    }
    accounts_.clear();
    regLinesClose(regLines_);  // un-REGISTERs that still wait for their line are not sent
    transports_.close();  // before libre's transports go
    if (sip_) sip_close(sip_, true);
    regLines_ = static_cast<RegLines*>(mem_deref(regLines_));
    lsnr_ = static_cast<struct sip_lsnr*>(mem_deref(lsnr_));
    evSock_ = static_cast<struct sipevent_sock*>(mem_deref(evSock_));
    sessSock_ = static_cast<struct sipsess_sock*>(mem_deref(sessSock_));
    // Without its exit report the instance is still held by something of
    // libre: a dropped subscription that waits for its last NOTIFY (a
    // transfer's waits 10 s once its un-SUBSCRIBE is answered, and libre
    // offers no way to end it sooner). libre's timers end it on a later
    // stack's loop; until then it would keep the SIP port (its transports,
    // and the sockets the messages its transactions keep refer to), and the
    // next stack could not take it. Its transports go now and what is left
    // on the port is released.
    const bool held = sip_ && !exited_;
    if (held) sip_transp_flush(sip_);
    sip_ = static_cast<struct sip*>(mem_deref(sip_));
    dnsc_ = static_cast<struct dnsc*>(mem_deref(dnsc_));
    if (held) {
      const size_t released = transports_.releaseLeftovers();
      log(4, "The SIP instance outlives the stack (a subscription of libre still holds it): its transports are "
             "closed, " + std::to_string(released) + " socket(s) left on port " +
             std::to_string(transports_.port()) + " released");
    }
    media_.reset();
    removedCreds_.clear();
    dbg_handler_set(nullptr, nullptr);
    gLoopStack = nullptr;
  });
  if (dispatcher_) dispatcher_->stop();
  dispatcher_.reset();
  LogWriter* w = nullptr;
  {
    common::LockGuard<common::Mutex> lock(logMu_);
    w = writer_;
    writer_ = nullptr;
  }
  delete w;
  state_ = PJSUA_STATE_NULL;
}

CodecInfoVector2 Stack::codecEnum() {
  if (media_) return loop_.call([this] { return media_->codecEnum(); });
  return loop_.call([this] { return codecs_; });
}

void Stack::codecSetPriority(const std::string& id, uint8_t prio) {
  loop_.call([&] {
    if (media_) {
      media_->codecSetPriority(id, prio);
      return;
    }
    bool found = false;
    for (auto& c : codecs_) {
      // A prefix selects every matching codec, as "PCMU" or "PCMU/8000".
      if (c.codecId.compare(0, id.size(), id) == 0 && !id.empty()) {
        c.priority = prio;
        found = true;
      }
    }
    if (!found)
      throw Error(kENotFound, "Endpoint::codecSetPriority()", statusName(kENotFound) + ": unknown codec " + id);
    std::stable_sort(codecs_.begin(), codecs_.end(),
                     [](const CodecInfo& a, const CodecInfo& b) { return a.priority > b.priority; });
  });
}

AudDevManager& Stack::audDevManager() {
  if (media_) return media_->audDevManager();
  throw Error(kENotSup, "Endpoint::audDevManager()", statusName(kENotSup) + ": the media engine is not running");
}

// Requests no other module claimed: OPTIONS, a REFER outside a dialog, ...
bool Stack::request_handler(const struct sip_msg* msg, void* arg) {
  auto* s = static_cast<Stack*>(arg);
  try {
    if (s->transports_.takeProbe(msg)) return true;
    if (!pl_strcmp(&msg->met, "OPTIONS")) {
      sip_replyf(s->sip_, msg, 200, "OK",
                 "%s"
                 "Accept: application/sdp\r\n"
                 "Supported: replaces\r\n"
                 "Content-Length: 0\r\n\r\n",
                 kAllow);
      return true;
    }
    if (!pl_strcmp(&msg->met, "ACK")) return true;
    if (!pl_strcmp(&msg->met, "CANCEL")) {
      // CANCEL of an INVITE whose session has not started yet.
      auto it = s->callIdIndex_.find(plStr(msg->callid));
      CallState* c = it == s->callIdIndex_.end() ? nullptr : s->findCall(it->second);
      if (c && c->role == PJSIP_ROLE_UAS && !c->sess && c->invite && c->state != PJSIP_INV_STATE_DISCONNECTED) {
        sip_reply(s->sip_, msg, 200, "OK");
        sip_treply(nullptr, s->sip_, c->invite, 487, "Request Terminated");
        s->endCall(*c, 487, "Request Terminated", msg);
        return true;
      }
      return false;
    }
    if (!pl_strcmp(&msg->met, "REFER")) {
      sip_reply(s->sip_, msg, 603, "Decline");
      return true;
    }
    if (msg->to.tag.p && msg->to.tag.l) {
      // A request of one of our calls that we do not take (UPDATE, MESSAGE,
      // ...) leaves the call as it is: 405, not the 481 that would tell the
      // far end the dialog is gone (RFC 5057). A PRACK matches nothing of
      // ours: we send no reliable provisional responses.
      if (pl_strcmp(&msg->met, "PRACK") && s->callOfDialog(msg)) {
        sip_replyf(s->sip_, msg, 405, "Method Not Allowed", "%sContent-Length: 0\r\n\r\n", kAllow);
        return true;
      }
      sip_reply(s->sip_, msg, 481, "Call/Transaction Does Not Exist");
      return true;
    }
  } catch (...) {
  }
  return false;
}

void Stack::runSync(SyncList& list) {
  for (auto& fn : list.fns) {
    try {
      fn();
    } catch (...) {
    }
  }
  if (!list.fns.empty() && dispatcher_) dispatcher_->release(list.key);
}

}  // namespace sipstack::core
