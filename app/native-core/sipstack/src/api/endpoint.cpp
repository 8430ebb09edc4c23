// Endpoint: argument checks and one call into the stack core each.
#include "sipstack/endpoint.h"

#include <atomic>
#include <mutex>

#include "core/log.h"
#include "core/stack.h"
#include "sipstack/video.h"
#include "video/v4l2_device.h"

namespace sipstack {

namespace {
// Guards gEndpoint, which the constructor, the destructor and instance() use from whatever thread
// they run on.
std::mutex gEpMu;
Endpoint* gEndpoint = nullptr;
// One flag per thread, set by libCreate() and libRegisterThread(). It only feeds
// libIsThreadRegistered(); no operation here depends on it.
thread_local bool tlsRegistered = false;
VidDevManager gVidDevManager;  // stateless: the device layer is VideoDevices

core::Stack& stackOrThrow(const char* op) {
  core::Stack* s = core::Stack::current();
  if (!s) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the stack has not been created");
  return *s;
}
}  // namespace

Endpoint::Endpoint() {
  std::lock_guard<std::mutex> lock(gEpMu);
  // A constructor that throws gets no destructor call, so the refused second object cannot clear
  // the pointer to the first.
  if (gEndpoint) throw Error(kEInvalidOp, "Endpoint::Endpoint()", statusName(kEInvalidOp) + ": an Endpoint exists already");
  gEndpoint = this;
}

Endpoint::~Endpoint() {
  try {
    // Covers an owner that never called libDestroy(). Errors are swallowed because an exception
    // leaving a destructor ends the program.
    if (core::Stack::current()) libDestroy();
  } catch (...) {
  }
  // Needed when there is no stack and libDestroy() is skipped. After libDestroy() it is a repeated
  // call, so shutDown() has to accept running twice.
  video::VideoDevices::shutDown();
  std::lock_guard<std::mutex> lock(gEpMu);
  if (gEndpoint == this) gEndpoint = nullptr;
}

Endpoint& Endpoint::instance() {
  std::lock_guard<std::mutex> lock(gEpMu);
  if (!gEndpoint) throw Error(kEInvalidOp, "Endpoint::instance()", statusName(kEInvalidOp) + ": no Endpoint");
  // The lock covers the lookup only; the caller has to keep the Endpoint alive for as long as it
  // uses the reference.
  return *gEndpoint;
}

void Endpoint::libCreate() {
  core::Stack::create();
  // The creating thread counts as registered without a call to libRegisterThread(), but not if
  // create() throws.
  tlsRegistered = true;
}

void Endpoint::libInit(const EpConfig& cfg) {
  core::Stack& s = stackOrThrow("Endpoint::libInit()");
  // Checked before init(), so a bad value leaves both the stack and the device layer untouched.
  if (cfg.uaConfig.maxCalls == 0)
    throw Error(kEInval, "Endpoint::libInit()", statusName(kEInval) + ": maxCalls must be at least 1");
  s.init(cfg);
  // Started after the stack's own init(), so a failed init() leaves no device layer running. The
  // callback sends the layer's messages into the stack's log under one sender name.
  video::VideoDevices::startUp(nullptr, [](int level, const std::string& text) {
    core::stackLog(level, "pjsua_vid.c", text);
  });
}

void Endpoint::libStart() { stackOrThrow("Endpoint::libStart()").start(); }

void Endpoint::libDestroy(unsigned prmFlags) {
  // Calls end first (their video ports close), then the device layer joins
  // every camera stop before its drivers go.
  struct VideoDown {
    // Runs when the function is left, after destroyCurrent() and also when that throws. This keeps
    // the order of calls first, devices second on both paths.
    ~VideoDown() { video::VideoDevices::shutDown(); }
  } videoDown;
  core::Stack::destroyCurrent(prmFlags);
}

pjsua_state Endpoint::libGetState() const {
  core::Stack* s = core::Stack::current();
  // Does not throw: before libCreate() and after libDestroy() the answer is the null state.
  return s ? s->state() : PJSUA_STATE_NULL;
}

void Endpoint::libRegisterThread(const std::string& name) {
  (void)name;
  // Every thread may call the stack; registration only records it.
  tlsRegistered = true;
}

bool Endpoint::libIsThreadRegistered() { return tlsRegistered; }

TransportId Endpoint::transportCreate(pjsip_transport_type_e type, const TransportConfig& cfg) {
  return stackOrThrow("Endpoint::transportCreate()").transportCreate(type, cfg);
}

TransportInfo Endpoint::transportGetInfo(TransportId id) {
  return stackOrThrow("Endpoint::transportGetInfo()").transportInfo(id);
}

CodecInfoVector2 Endpoint::codecEnum2() { return stackOrThrow("Endpoint::codecEnum2()").codecEnum(); }

void Endpoint::codecSetPriority(const std::string& codecId, uint8_t priority) {
  stackOrThrow("Endpoint::codecSetPriority()").codecSetPriority(codecId, priority);
}

AudDevManager& Endpoint::audDevManager() { return stackOrThrow("Endpoint::audDevManager()").audDevManager(); }

VidDevManager& Endpoint::vidDevManager() {
  // The check holds for this moment only. The returned object is the same one each time and holds
  // no devices, so its methods look up the device layer again on each call.
  if (!video::VideoDevices::current())
    throw Error(kEInvalidOp, "Endpoint::vidDevManager()", statusName(kEInvalidOp) + ": the video device layer is not running");
  return gVidDevManager;
}

void Endpoint::hangupAllCalls() { stackOrThrow("Endpoint::hangupAllCalls()").hangupAll(); }

void Endpoint::utilLogWrite(int level, const std::string& sender, const std::string& msg) {
  core::Stack* s = core::Stack::current();
  // Without a stack the message is dropped silently, so logging is possible before libCreate() and
  // after libDestroy().
  if (s) s->logWrite(level, sender, msg);
}

}  // namespace sipstack
