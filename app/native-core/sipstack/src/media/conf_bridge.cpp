/*
 * Mixes the audio of connected ports, one frame per tick(). Calls from API threads change their
 * own view of slots and links under apiMutex_ and queue the same change as a numbered operation;
 * the tick applies the queue to slots_, its separate view, then reads the sources and feeds the
 * sinks. The number last applied, appliedGen_, tells when a removed port is no longer referenced
 * and can be freed. With nothing to do the clock sleeps on a futex word. Locks nest as apiMutex_,
 * tickMutex_, opMutex_, and the tick does not take apiMutex_.
 */
#include "media/conf_bridge.h"

#include "media/g711.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "sipstack/error.h"

namespace sipstack::media {

namespace {

// Longest wait of removePort() for the clock to apply its change.
constexpr unsigned kApplyWaitMs = 100;

// The clock's wake word (see wakeWord_).
constexpr uint32_t kWakeRequested = 1;
// Added to the word for new work, so the upper bits count and bit 0 stays the request flag: 4
// becomes 6 with a link, 7 with a request, and 6 again once the request is taken.
constexpr uint32_t kLinkedStep = 2;
// The kernel compares a plain 32-bit word, so the atomic must have exactly that layout for the
// casts below.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while *word still holds `seen`, until `deadline` (absolute, on the
// monotonic clock steady_clock reads) or, without one, until woken. False
// once the deadline has passed; true when woken, when the word had already
// changed, or on a signal.
bool futexWait(std::atomic<uint32_t>* word, uint32_t seen, const struct timespec* deadline) {
  // FUTEX_WAIT_BITSET takes an absolute deadline, where FUTEX_WAIT takes a duration. A wait
  // restarted after a signal or an unrelated wake therefore still ends at the same moment.
  const long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen,
                         deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

void futexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

// Port frames in tick k when the port's rate does not divide into whole
// frames: floor((k+1)*rate*ptime/1000) - floor(k*rate*ptime/1000).
class FrameCounter {
 public:
  FrameCounter(unsigned rate, unsigned ptimeMs) : rate_(rate), ptime_(ptimeMs) {}
  // The rounding carries over between ticks, so no audio is lost or gained: 11025 Hz at 10 ms is
  // 110.25 frames a tick and gives 110, 110, 110, 111.
  size_t next() {
    const uint64_t before = tick_ * rate_ * ptime_ / 1000;
    ++tick_;
    const uint64_t after = tick_ * rate_ * ptime_ / 1000;
    if (tick_ >= 1000) tick_ = 0;  // 1000 ticks always hold whole frames
    return static_cast<size_t>(after - before);
  }
  // Upper bound of next(), for sizing buffers: 111 in the case of 110.25 frames.
  size_t max() const { return static_cast<size_t>(static_cast<uint64_t>(rate_) * ptime_ / 1000 + 1); }

 private:
  uint64_t rate_, ptime_;
  uint64_t tick_ = 0;
};

}  // namespace

// The clock's state of one port. It is built on the API thread with its buffers sized up front,
// owned by the ApiSlot, and reached by the tick through a raw pointer in slots_. Its lists and
// levels change in applyOpsLocked(), under tickMutex_.
struct SlotRuntime {
  SlotRuntime(BridgePort* p, PortFormat fmt, const BridgeConfig& cfg, size_t spf)
      : port(p), format(fmt), counter(fmt.clockRate, cfg.ptimeMs), rxBuf(spf), txBuf(spf) {
    // Links are kept free of duplicates, so maxPorts entries are enough and adding one during a
    // tick does not allocate.
    sinks.reserve(cfg.maxPorts);
    sources.reserve(cfg.maxPorts);
    const PortFormat bridgeFmt{cfg.clockRate, cfg.channels};
    // Without converters the port works directly on rxBuf and txBuf; the tick recognises this case
    // by the null pointers.
    if (!(fmt == bridgeFmt)) {
      const size_t portFrames = counter.max() + 8;
      const size_t bridgeFrames = spf / cfg.channels;
      toBridge = std::make_unique<FormatConverter>(fmt, bridgeFmt, cfg.quality, portFrames);
      fromBridge = std::make_unique<FormatConverter>(bridgeFmt, fmt, cfg.quality, bridgeFrames + 8);
      // Used in both directions: first for what the port delivers, later in the tick for what it
      // is given.
      portBuf.resize((portFrames + 8) * std::max(fmt.channels, cfg.channels) * 2);
      inFifo = SampleFifo(spf * 4 + 256);
      convBuf.resize(spf * 2 + 256 * cfg.channels);
    }
  }

  // Not owned. The port must stay alive until its removal has been applied: removePort() waits for
  // that, releasePort() holds a reference instead.
  BridgePort* port;
  PortFormat format;
  FrameCounter counter;
  std::unique_ptr<FormatConverter> toBridge, fromBridge;
  // Converted samples beyond one bridge frame wait here for the next tick.
  SampleFifo inFifo;
  std::vector<int16_t> portBuf, convBuf;
  std::vector<int16_t> rxBuf, txBuf;
  // Whether rxBuf holds audio of this tick. Sinks must check it, since the buffer may still
  // contain an older frame.
  bool rxValid = false;
  float rxLevel = 1.0f, txLevel = 1.0f;
  std::vector<int> sinks, sources;
  // Atomic because the tick writes them while API threads read them without tickMutex_.
  std::atomic<unsigned> rxSignal{0}, txSignal{0};
};

// The API threads' view of a slot, used under apiMutex_. It owns the runtime, so it must outlive
// the clock's last use of it; a removed slot is therefore kept aside until its removal is applied.
struct ConfBridge::ApiSlot {
  std::unique_ptr<SlotRuntime> runtime;
  std::string name;
  float rxLevel = 1.0f, txLevel = 1.0f;
  std::vector<int> sinks;
  std::vector<int> sources;
  // The port's answer from addPort(). Storing it makes the decrement of clockPorts_ on removal
  // match the increment, whatever the port would answer later.
  bool needsClock = false;
};

// Averages the magnitudes. Widening before abs() lets -32768 count as 32768, and saturate() fits
// the average into 16 bits again.
unsigned signalLevel(const int16_t* samples, size_t n) {
  if (n == 0) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(static_cast<int32_t>(samples[i])));
  const int32_t avg = static_cast<int32_t>(sum / n);
  // Logarithmic scale by mu-law, 0 for silence and 255 for full scale.
  return static_cast<unsigned>(linearToUlaw(saturate(avg)) ^ 0xff);
}

// spf_ counts samples over all channels: 16000 Hz at 20 ms is 320 in mono and 640 in stereo. It is
// checked as well because small values can round to nothing: 100 Hz at 5 ms gives 0.
ConfBridge::ConfBridge(const BridgeConfig& config)
    : config_(config), spf_(static_cast<size_t>(config.clockRate) * config.ptimeMs / 1000 * config.channels) {
  if (config.clockRate == 0 || config.channels == 0 || config.ptimeMs == 0 || config.maxPorts == 0 || spf_ == 0)
    throw Error(kEInval, "ConfBridge", "EINVAL: bad bridge format");
  common::LockGuard<common::Mutex> a(apiMutex_);
  common::LockGuard<common::Mutex> t(tickMutex_);
  common::LockGuard<common::Mutex> o(opMutex_);
  apiSlots_.resize(config.maxPorts);
  links_ = std::make_unique<std::atomic<uint32_t>[]>(config.maxPorts);
  slots_.assign(config.maxPorts, nullptr);
  // pushOp() doubles the capacity it finds, so it must not start at zero. Both vectors get the
  // room because the tick swaps them.
  pending_.reserve(1024);
  applying_.reserve(1024);
  accum_.assign(spf_, 0);
}

ConfBridge::~ConfBridge() = default;

ConfBridge::ApiSlot* ConfBridge::apiSlotLocked(int slot) {
  if (slot < 0 || slot >= static_cast<int>(apiSlots_.size()) || !apiSlots_[slot]) return nullptr;
  return apiSlots_[slot].get();
}

// Returns the operation's number, assigned under the same lock as the push. Once appliedGen_ has
// reached it, the operation has taken effect.
uint64_t ConfBridge::pushOp(const Op& op) {
  // A full queue grows here, with its room made and the old one freed
  // outside opMutex_, which the tick takes. Only the tick's swap empties
  // the queue meanwhile: a second round then has room.
  for (;;) {
    size_t room;
    {
      common::LockGuard<common::Mutex> lock(opMutex_);
      if (pending_.size() < pending_.capacity()) {
        pending_.push_back(op);
        return ++pushedGen_;
      }
      room = pending_.capacity() * 2;
    }
    std::vector<Op> bigger;
    bigger.reserve(room);
    common::LockGuard<common::Mutex> lock(opMutex_);
    // Checked again because the tick may have emptied the queue while the memory was reserved.
    // After the swap, bigger holds the old storage and, declared before the lock, is freed after
    // the lock is let go.
    if (pending_.size() == pending_.capacity() && pending_.size() < room) {
      bigger.assign(pending_.begin(), pending_.end());  // within the room reserved
      pending_.swap(bigger);
    }
  }
}

// Moves out the released ports whose removal is applied: with numbers 5, 8 and 12 and 9 applied,
// the first two. Callers declare the receiving vector before taking apiMutex_, so that port
// destructors run after it is unlocked.
std::vector<ConfBridge::Released> ConfBridge::takeFreeableLocked() {
  // The removals are applied in order, so the ports let go of come first.
  if (released_.empty()) return {};
  const uint64_t applied = appliedGen_.load();
  auto end = std::find_if(released_.begin(), released_.end(), [&](const Released& r) { return r.gen > applied; });
  if (end == released_.begin()) return {};
  std::vector<Released> out(std::make_move_iterator(released_.begin()), std::make_move_iterator(end));
  released_.erase(released_.begin(), end);
  return out;
}

void ConfBridge::setClockAttached(bool attached) { clockAttached_ = attached; }

// Returns once operation gen is applied, by the clock or, failing that, by this thread. It may
// take tickMutex_, so it must not be reached from a port's getFrame() or putFrame(), which the
// tick calls with that lock held.
void ConfBridge::waitApplied(uint64_t gen) {
  // Two frames, but never long: past that the queue is applied here.
  const auto bound = std::chrono::milliseconds(std::min<unsigned>(2 * config_.ptimeMs, kApplyWaitMs));
  // At 20 ms frames the bound is 40 ms; at 60 ms it is capped to 100 instead of 120.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool woken = false;
  while (appliedGen_.load() < gen) {
    // No tick can be counted on in these cases. Taking tickMutex_ waits out one in progress, and
    // since gen was queued before, the loop ends after this apply.
    if (!clockAttached_.load() || clockAsleep_.load() || std::chrono::steady_clock::now() >= deadline) {
      common::LockGuard<common::Mutex> lock(tickMutex_);
      applyOpsLocked();
      continue;
    }
    if (!woken) {
      wakeClock();  // it applies the queue now rather than at the next frame
      woken = true;
    }
    std::unique_lock<std::mutex> lk(ackMutex_);
    // The short timeout brings the loop back to the conditions above, because a clock that
    // detaches or falls asleep does not notify ackCv_.
    ackCv_.wait_for(lk, std::chrono::milliseconds(5), [&] { return appliedGen_.load() >= gen; });
  }
}

bool ConfBridge::idle() const { return totalLinks_.load() == 0 && clockPorts_.load() == 0; }

// Blocks the clock thread until there is work or a request. False means it did not sleep, true
// that an unknown time has passed.
bool ConfBridge::sleepWhileIdle() {
  if (!idle()) return false;
  // Set before the queue is drained: a removal queued too late for the drain finds the flag up and
  // applies itself. The other way round, it could wait for a sleeping clock.
  clockAsleep_ = true;  // from here on API threads apply their own changes
  {
    common::LockGuard<common::Mutex> lock(tickMutex_);
    applyOpsLocked();  // what was queued before
  }
  for (;;) {
    // The word before the bridge: a connection made after this reading
    // changes the word, and the wait below then returns at once.
    const uint32_t seen = wakeWord_.load();
    if (seen & kWakeRequested) {
      wakeWord_.fetch_and(~kWakeRequested);
      break;
    }
    // The wait also ends on signals and on links already gone again, so the counters decide, not
    // the wake itself.
    if (!idle()) break;
    futexWait(&wakeWord_, seen, nullptr);
  }
  clockAsleep_ = false;
  return true;
}

// True when the frame is due, false when wakeClock() asked for the clock earlier. A new link also
// changes the word, but the loop then just waits on for the same deadline.
bool ConfBridge::waitFrame(std::chrono::steady_clock::time_point deadline) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // Splits nanoseconds into the kernel's form: 5250000000 becomes 5 s and 250000000 ns.
  const struct timespec at = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  for (;;) {
    const uint32_t seen = wakeWord_.load();
    if (seen & kWakeRequested) {
      wakeWord_.fetch_and(~kWakeRequested);
      return false;
    }
    // A request that came with the deadline still counts (the loop takes it).
    if (!futexWait(&wakeWord_, seen, &at) && !(wakeWord_.load() & kWakeRequested)) return true;
  }
}

// Sets the flag before waking. A clock about to wait finds the word changed and does not sleep, so
// the request is not lost.
void ConfBridge::wakeClock() {
  wakeWord_.fetch_or(kWakeRequested);
  futexWakeAll(&wakeWord_);
}

void ConfBridge::applyQueued() {
  common::LockGuard<common::Mutex> lock(tickMutex_);
  applyOpsLocked();
}

// Call it after the counters were raised. It leaves the request flag alone, so a sleeping clock
// checks idle() again while one in waitFrame() is not called away.
void ConfBridge::notifyLinked() {
  // The clock's work just began (the counters idle() reads have changed).
  wakeWord_.fetch_add(kLinkedStep);
  futexWakeAll(&wakeWord_);
}

// Takes the lowest free slot, which may be one whose removal is still queued: operations apply in
// order, so the old port leaves before the new one enters.
int ConfBridge::addPort(BridgePort* port, PortFormat format, const std::string& name) {
  if (!port || format.clockRate == 0 || format.channels == 0)
    throw Error(kEInval, "ConfBridge::addPort()", "EINVAL: bad port");
  // Built before the lock is taken, which keeps its allocations from holding up other API threads.
  auto runtime = std::make_unique<SlotRuntime>(port, format, config_, spf_);
  std::vector<Released> freeable;  // freed after the lock is let go
  common::LockGuard<common::Mutex> lock(apiMutex_);
  freeable = takeFreeableLocked();
  int slot = -1;
  for (size_t i = 0; i < apiSlots_.size(); ++i) {
    if (!apiSlots_[i]) {
      slot = static_cast<int>(i);
      break;
    }
  }
  if (slot < 0) throw Error(kETooMany, "ConfBridge::addPort()", "ETOOMANY: no free bridge slot");
  auto api = std::make_unique<ApiSlot>();
  api->name = name;
  api->needsClock = port->needsClock();
  SlotRuntime* rt = runtime.get();
  api->runtime = std::move(runtime);
  apiSlots_[slot] = std::move(api);
  pushOp({OpType::kAdd, slot, 0, 0.0f, port, rt});
  // Only the step from zero needs a wake, and it comes after the push, so a clock woken here finds
  // the port in the queue.
  if (apiSlots_[slot]->needsClock && clockPorts_.fetch_add(1) == 0) notifyLinked();
  return slot;
}

// After it returns the clock holds no reference, and the caller may destroy the port. An empty or
// unknown slot is ignored.
void ConfBridge::removePort(int slot) {
  std::vector<Released> freeable;
  std::unique_ptr<ApiSlot> gone;
  uint64_t gen = 0;
  {
    common::LockGuard<common::Mutex> lock(apiMutex_);
    freeable = takeFreeableLocked();
    gone = takeSlotLocked(slot, &gen);
    if (!gone) return;
  }
  // The runtime is freed only after the tick has dropped every reference.
  waitApplied(gen);
}

// Removes a port without waiting for a running clock. The reference in released_ keeps the port
// alive until a later addPort(), removePort(), releasePort(), connect() or disconnect() finds the
// removal applied and frees it.
void ConfBridge::releasePort(int slot, std::shared_ptr<BridgePort> port) {
  std::vector<Released> freeable;  // freed last, outside every lock
  {
    common::LockGuard<common::Mutex> lock(apiMutex_);
    freeable = takeFreeableLocked();
    // Makes the room first: if push_back() failed after the slot was taken, runtime and port could
    // be freed while the tick still uses them.
    released_.reserve(released_.size() + 1);  // kept below whatever happens
    uint64_t gen = 0;
    std::unique_ptr<ApiSlot> gone = takeSlotLocked(slot, &gen);
    if (!gone) return;
    released_.push_back(Released{gen, std::move(gone), std::move(port)});
  }
  // Nothing ticks for now: the queue is applied here, as removePort() would,
  // and the port freed at once.
  if (!clockAttached_.load() || clockAsleep_.load()) {
    applyQueued();
    std::vector<Released> own;
    common::LockGuard<common::Mutex> lock(apiMutex_);
    own = takeFreeableLocked();
  }
}

// Unlinks the slot in the API view, corrects the counters and queues the removal. The caller must
// keep the returned slot until operation *gen is applied. Null, with *gen untouched, when the slot
// is empty.
std::unique_ptr<ConfBridge::ApiSlot> ConfBridge::takeSlotLocked(int slot, uint64_t* gen) {
  ApiSlot* s = apiSlotLocked(slot);
  if (!s) return nullptr;
  for (int d : s->sinks) {
    // A port linked to itself appears in its own lists. It is skipped here, as its counter is
    // reset as a whole below.
    if (d == slot) continue;
    if (ApiSlot* o = apiSlotLocked(d)) o->sources.erase(std::remove(o->sources.begin(), o->sources.end(), slot), o->sources.end());
    --links_[d];
  }
  for (int src : s->sources) {
    if (src == slot) continue;
    if (ApiSlot* o = apiSlotLocked(src)) o->sinks.erase(std::remove(o->sinks.begin(), o->sinks.end(), slot), o->sinks.end());
    --links_[src];
  }
  links_[slot] = 0;
  // A link to itself sits in both lists but was counted once: sinks {1, 2} and sources {1, 3} of
  // slot 1 are 2 + 2 - 1 = 3 links.
  const size_t selfLinks = static_cast<size_t>(std::count(s->sinks.begin(), s->sinks.end(), slot));
  totalLinks_ -= static_cast<uint32_t>(s->sinks.size() + s->sources.size() - selfLinks);
  if (s->needsClock) --clockPorts_;
  std::unique_ptr<ApiSlot> gone = std::move(apiSlots_[slot]);
  *gen = pushOp({OpType::kRemove, slot, 0, 0.0f, nullptr, nullptr});
  return gone;
}

// Connecting twice has no effect, which keeps the link counts right. A port may be connected to
// itself; links_ then counts it twice, as disconnect() does in reverse.
void ConfBridge::connect(int source, int sink) {
  std::vector<Released> freeable;
  common::LockGuard<common::Mutex> lock(apiMutex_);
  freeable = takeFreeableLocked();
  ApiSlot* s = apiSlotLocked(source);
  ApiSlot* d = apiSlotLocked(sink);
  if (!s || !d) throw Error(kEInval, "AudioMedia::startTransmit()", "EINVAL: no such bridge port");
  if (std::find(s->sinks.begin(), s->sinks.end(), sink) != s->sinks.end()) return;
  s->sinks.push_back(sink);
  d->sources.push_back(source);
  ++links_[source];
  ++links_[sink];
  pushOp({OpType::kConnect, source, sink, 0.0f, nullptr, nullptr});
  // Wakes the clock for the first link only, and after the push, so that the connection is already
  // queued when it looks.
  if (totalLinks_.fetch_add(1) == 0) notifyLinked();
}

// A missing connection is ignored, a missing port throws. Dropping the last link needs no wake:
// the clock sees it when it next calls idle().
void ConfBridge::disconnect(int source, int sink) {
  std::vector<Released> freeable;
  common::LockGuard<common::Mutex> lock(apiMutex_);
  freeable = takeFreeableLocked();
  ApiSlot* s = apiSlotLocked(source);
  ApiSlot* d = apiSlotLocked(sink);
  if (!s || !d) throw Error(kEInval, "AudioMedia::stopTransmit()", "EINVAL: no such bridge port");
  auto it = std::find(s->sinks.begin(), s->sinks.end(), sink);
  if (it == s->sinks.end()) return;
  s->sinks.erase(it);
  d->sources.erase(std::remove(d->sources.begin(), d->sources.end(), source), d->sources.end());
  --links_[source];
  --links_[sink];
  --totalLinks_;
  pushOp({OpType::kDisconnect, source, sink, 0.0f, nullptr, nullptr});
}

void ConfBridge::setRxLevel(int slot, float level) {
  // Written as a negation so that NaN, which fails every comparison, is refused too; isfinite()
  // catches infinity.
  if (!(level >= 0.0f) || !std::isfinite(level))
    throw Error(kEInval, "AudioMedia::adjustRxLevel()", "EINVAL: level must be 0 or more");
  common::LockGuard<common::Mutex> lock(apiMutex_);
  ApiSlot* s = apiSlotLocked(slot);
  if (!s) throw Error(kEInval, "AudioMedia::adjustRxLevel()", "EINVAL: no such bridge port");
  // Kept twice: here for portInfo(), and through the queue for the mixer.
  s->rxLevel = level;
  pushOp({OpType::kRxLevel, slot, 0, level, nullptr, nullptr});
}

// Scales what the port is given, after mixing; the receive level scales what it delivers, before
// mixing.
void ConfBridge::setTxLevel(int slot, float level) {
  if (!(level >= 0.0f) || !std::isfinite(level))
    throw Error(kEInval, "AudioMedia::adjustTxLevel()", "EINVAL: level must be 0 or more");
  common::LockGuard<common::Mutex> lock(apiMutex_);
  ApiSlot* s = apiSlotLocked(slot);
  if (!s) throw Error(kEInval, "AudioMedia::adjustTxLevel()", "EINVAL: no such bridge port");
  s->txLevel = level;
  pushOp({OpType::kTxLevel, slot, 0, level, nullptr, nullptr});
}

bool ConfBridge::hasPort(int slot) const {
  common::LockGuard<common::Mutex> lock(apiMutex_);
  return slot >= 0 && slot < static_cast<int>(apiSlots_.size()) && apiSlots_[slot];
}

// Takes no lock, as the counters are atomic and the array keeps its size. Both directions count.
size_t ConfBridge::connectionCount(int slot) const {
  if (slot < 0 || slot >= static_cast<int>(config_.maxPorts)) return 0;
  return links_[slot].load();
}

// Answers from the API view, so a change shows at once, even before a tick has applied it.
ConfPortInfo ConfBridge::portInfo(int slot) const {
  common::LockGuard<common::Mutex> lock(apiMutex_);
  ConfPortInfo info;
  if (slot < 0 || slot >= static_cast<int>(apiSlots_.size()) || !apiSlots_[slot])
    throw Error(kEInval, "AudioMedia::getPortInfo()", "EINVAL: no such bridge port");
  const ApiSlot& s = *apiSlots_[slot];
  info.portId = slot;
  info.name = s.name;
  info.clockRate = s.runtime->format.clockRate;
  info.channelCount = s.runtime->format.channels;
  info.rxLevelAdj = s.rxLevel;
  info.txLevelAdj = s.txLevel;
  info.listeners = s.sinks;
  return info;
}

// The pointer is borrowed: once the lock is let go, a removal may end the port's life.
BridgePort* ConfBridge::portAt(int slot) const {
  common::LockGuard<common::Mutex> lock(apiMutex_);
  if (slot < 0 || slot >= static_cast<int>(apiSlots_.size()) || !apiSlots_[slot]) return nullptr;
  return apiSlots_[slot]->runtime->port;
}

// apiMutex_ keeps the runtime from being taken away during the read; the value is that of the last
// tick.
unsigned ConfBridge::rxSignal(int slot) const {
  common::LockGuard<common::Mutex> lock(apiMutex_);
  if (slot < 0 || slot >= static_cast<int>(apiSlots_.size()) || !apiSlots_[slot]) return 0;
  return apiSlots_[slot]->runtime->rxSignal.load();
}

unsigned ConfBridge::txSignal(int slot) const {
  common::LockGuard<common::Mutex> lock(apiMutex_);
  if (slot < 0 || slot >= static_cast<int>(apiSlots_.size()) || !apiSlots_[slot]) return 0;
  return apiSlots_[slot]->runtime->txSignal.load();
}

// Brings slots_ up to date with the queue. The caller holds tickMutex_, which protects slots_ and
// applying_.
void ConfBridge::applyOpsLocked() {
  uint64_t gen;
  {
    common::LockGuard<common::Mutex> lock(opMutex_);
    // Swapping keeps opMutex_ held briefly. applying_ is empty here, so API threads go on with an
    // empty queue, and gen, read under the same lock, covers exactly the operations taken.
    applying_.swap(pending_);
    gen = pushedGen_;
  }
  if (applying_.empty()) {
    appliedGen_.store(gen);
    return;
  }
  auto drop = [](std::vector<int>& v, int x) { v.erase(std::remove(v.begin(), v.end(), x), v.end()); };
  for (const Op& op : applying_) {
    switch (op.type) {
      case OpType::kAdd:
        slots_[op.a] = op.runtime;
        // The highest slot in use, where the loops of tick() end; a removal lowers it past empty
        // slots.
        highSlot_ = std::max(highSlot_, op.a);
        break;
      case OpType::kRemove: {
        SlotRuntime* rt = slots_[op.a];
        if (!rt) break;
        for (int d : rt->sinks)
          if (slots_[d]) drop(slots_[d]->sources, op.a);
        for (int s : rt->sources)
          if (slots_[s]) drop(slots_[s]->sinks, op.a);
        // From here on the clock cannot reach the runtime. It may be freed once appliedGen_ is
        // stored below.
        slots_[op.a] = nullptr;
        while (highSlot_ >= 0 && !slots_[highSlot_]) --highSlot_;
        break;
      }
      case OpType::kConnect: {
        SlotRuntime* s = slots_[op.a];
        SlotRuntime* d = slots_[op.b];
        if (!s || !d) break;
        if (std::find(s->sinks.begin(), s->sinks.end(), op.b) == s->sinks.end()) {
          s->sinks.push_back(op.b);
          d->sources.push_back(op.a);
        }
        break;
      }
      case OpType::kDisconnect:
        if (slots_[op.a]) drop(slots_[op.a]->sinks, op.b);
        if (slots_[op.b]) drop(slots_[op.b]->sources, op.a);
        break;
      case OpType::kRxLevel:
        if (slots_[op.a]) slots_[op.a]->rxLevel = op.level;
        break;
      case OpType::kTxLevel:
        if (slots_[op.a]) slots_[op.a]->txLevel = op.level;
        break;
    }
  }
  applying_.clear();
  // Stored after the last operation has run, because a waiter may free a runtime as soon as it
  // reads this number.
  appliedGen_.store(gen);
  // Taking the lock orders this with a waiter between its check and its wait.
  { std::lock_guard<std::mutex> lk(ackMutex_); }
  ackCv_.notify_all();
}

namespace {

// Levels 1 and 0 take short cuts. Otherwise samples are rounded and saturated: 20000 at level 2 is
// 40000, more than 16 bits hold.
void applyLevel(int16_t* buf, size_t n, float level) {
  if (level == 1.0f) return;
  if (level == 0.0f) {
    std::memset(buf, 0, n * sizeof(int16_t));
    return;
  }
  for (size_t i = 0; i < n; ++i) buf[i] = saturate(static_cast<int32_t>(std::lrint(buf[i] * level)));
}

}  // namespace

// Produces one frame for the whole bridge. The sources are read completely before a sink is
// served, so the sinks mix audio of the same tick. Port callbacks run with tickMutex_ held, and a
// slow one delays the other ports.
void ConfBridge::tick() {
  common::LockGuard<common::Mutex> lock(tickMutex_);
  applyOpsLocked();
  const unsigned ch = config_.channels;
  const size_t frames = spf_ / ch;

  // Sources: every port that transmits somewhere gives one frame.
  for (int i = 0; i <= highSlot_; ++i) {
    SlotRuntime* rt = slots_[i];
    if (!rt) continue;
    rt->rxValid = false;
    // A port nobody listens to is not asked for audio.
    if (rt->sinks.empty()) {
      rt->rxSignal.store(0, std::memory_order_relaxed);
      continue;
    }
    bool valid = false;
    if (!rt->toBridge) {
      valid = rt->port->getFrame(rt->rxBuf.data(), spf_);
    } else {
      const unsigned pch = rt->format.channels;
      // A few port frames at most (the resampler holds some back at first);
      // what is still missing then is silence.
      for (int round = 0; round < 8 && rt->inFifo.size() < spf_; ++round) {
        const size_t n = rt->counter.next();
        if (rt->port->getFrame(rt->portBuf.data(), n * pch))
          valid = true;
        else
          std::memset(rt->portBuf.data(), 0, n * pch * sizeof(int16_t));
        const size_t out = rt->toBridge->process(rt->portBuf.data(), n, rt->convBuf.data(), rt->convBuf.size() / ch);
        // At very low rates a tick may hold no port frame. With nothing read and nothing
        // converted, this round is the last.
        if (rt->inFifo.push(rt->convBuf.data(), out * ch) == 0 && n == 0) break;
      }
      const size_t got = rt->inFifo.pop(rt->rxBuf.data(), spf_);
      if (got < spf_) std::memset(rt->rxBuf.data() + got, 0, (spf_ - got) * sizeof(int16_t));
    }
    // A source at level 0 counts as silent, which spares the sinks adding zeros.
    if (valid && rt->rxLevel != 0.0f) {
      applyLevel(rt->rxBuf.data(), spf_, rt->rxLevel);
      rt->rxValid = true;
      rt->rxSignal.store(signalLevel(rt->rxBuf.data(), spf_), std::memory_order_relaxed);
    } else {
      rt->rxSignal.store(0, std::memory_order_relaxed);
    }
  }

  // Sinks: the saturated sum of the sources, at the sink's level.
  for (int i = 0; i <= highSlot_; ++i) {
    SlotRuntime* rt = slots_[i];
    if (!rt) continue;
    int16_t* out = rt->txBuf.data();
    bool any = false;
    if (rt->sources.size() == 1) {
      SlotRuntime* s = slots_[rt->sources[0]];
      if (s && s->rxValid) {
        // Copied rather than shared, because the sink's level is applied in place and other sinks
        // may read the same rxBuf.
        std::memcpy(out, s->rxBuf.data(), spf_ * sizeof(int16_t));
        any = true;
      }
    } else if (!rt->sources.empty()) {
      std::fill(accum_.begin(), accum_.end(), 0);
      for (int src : rt->sources) {
        SlotRuntime* s = slots_[src];
        if (!s || !s->rxValid) continue;
        any = true;
        const int16_t* in = s->rxBuf.data();
        // Summed in full and saturated once at the end: 30000 + 10000 - 15000 gives 25000, whereas
        // clamping after the second source would leave 17767.
        for (size_t k = 0; k < spf_; ++k) accum_[k] += in[k];
      }
      if (any)
        for (size_t k = 0; k < spf_; ++k) out[k] = saturate(accum_[k]);
    }
    // A port without audible sources still gets a frame of silence, so putFrame() is called on
    // every tick.
    if (!any) std::memset(out, 0, spf_ * sizeof(int16_t));
    if (any) applyLevel(out, spf_, rt->txLevel);
    rt->txSignal.store(any ? signalLevel(out, spf_) : 0, std::memory_order_relaxed);
    if (!rt->fromBridge) {
      rt->port->putFrame(out, spf_);
    } else {
      // portBuf is free again: what the port delivered has already gone through toBridge. The port
      // receives the n frames converted now, not a fixed count.
      const size_t n = rt->fromBridge->process(out, frames, rt->portBuf.data(),
                                               rt->portBuf.size() / rt->format.channels);
      rt->port->putFrame(rt->portBuf.data(), n * rt->format.channels);
    }
  }
}

}  // namespace sipstack::media
