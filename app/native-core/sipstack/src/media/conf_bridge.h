// The conference bridge: ports connected one direction at a time, per-port
// levels, saturating sums, rate conversion at each port's edge.
//
// Threads: the API methods (addPort, removePort, connect, ...) run on any API
// thread; they queue their change, and tick() applies the queue at its start,
// so the media clock never waits on an API thread. removePort() returns only
// after the tick has let go of the port: it wakes the clock, which applies
// the queue between frames (applyQueued) without ticking early, so the
// caller does not wait for the next frame. It waits a bounded time for that:
// when no clock is attached, the clock sleeps, or the clock does not answer
// within the bound (it is busy with a device), it applies the queue itself
// under the tick lock. releasePort() does not wait at all: the bridge keeps
// the port (shared with its owner), for a port whose owner needs nothing
// from it afterwards (a tone, a file player).
//
// The tick neither allocates nor frees: API threads make every port's
// runtime (rate converters, buffers) and free it again. A released port and
// its runtime are freed by the first API thread that adds, removes,
// releases, connects or disconnects a port after the tick has let go of
// them, or by the bridge's destructor. Until then the bridge holds the
// memory of the ports released since (a tone generator, a player and its
// file's samples): every such call frees all that the tick has let go of.
//
// The clock sleeps while no connection exists (sleepWhileIdle) and wakes at
// the first connection or when its owner calls wakeClock().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "media/resampler.h"
#include "sipstack/media.h"

namespace sipstack::media {

// A source and/or sink of audio. getFrame/putFrame are called on the media
// clock thread only, with interleaved samples in the port's own format; the
// count may vary by one frame from tick to tick when the port's rate does not
// divide into whole frames.
class BridgePort {
 public:
  virtual ~BridgePort() = default;
  // Fills `samples` samples. Returns false when the port has nothing to give
  // (the bridge then treats it as silence and may leave `out` untouched).
  virtual bool getFrame(int16_t* out, size_t samples) = 0;
  // Receives `samples` samples of what the port's sources sum to.
  virtual void putFrame(const int16_t* in, size_t samples) = 0;
  // True for a port whose time runs also without connections (a call's
  // stream sends silence and digits, a recorder records silence): the clock
  // keeps running while it is in the bridge.
  virtual bool needsClock() const { return false; }
};

struct BridgeConfig {
  unsigned clockRate = 16000;
  unsigned channels = 1;
  unsigned ptimeMs = 20;
  unsigned maxPorts = 254;
  unsigned quality = 8;
};

class ConfBridge {
 public:
  explicit ConfBridge(const BridgeConfig& config);
  // Frees the ports still released. No clock ticks the bridge any more.
  ~ConfBridge();
  ConfBridge(const ConfBridge&) = delete;
  ConfBridge& operator=(const ConfBridge&) = delete;

  const BridgeConfig& config() const { return config_; }
  PortFormat format() const { return {config_.clockRate, config_.channels}; }
  // Samples (all channels) per bridge frame.
  size_t samplesPerFrame() const { return spf_; }

  // Adds a port; the bridge does not own it. It must stay valid until
  // removePort() returns. Throws Error ETOOMANY when every slot is taken.
  int addPort(BridgePort* port, PortFormat format, const std::string& name) EXCLUDES(apiMutex_);
  void removePort(int slot) EXCLUDES(apiMutex_);
  // Takes the port at slot out like removePort(), but returns at once: the
  // bridge holds `port` (the one added at slot) until the tick has let go of
  // it; the next API thread that adds, removes, releases, connects or
  // disconnects a port drops it then (this one, when nothing ticks). The
  // slot may be taken by a new port at once.
  void releasePort(int slot, std::shared_ptr<BridgePort> port) EXCLUDES(apiMutex_, tickMutex_);
  // Throw Error EINVAL for a slot without a port.
  void connect(int source, int sink) EXCLUDES(apiMutex_);
  void disconnect(int source, int sink) EXCLUDES(apiMutex_);
  void setRxLevel(int slot, float level) EXCLUDES(apiMutex_);
  void setTxLevel(int slot, float level) EXCLUDES(apiMutex_);
  bool hasPort(int slot) const EXCLUDES(apiMutex_);
  // Connections from or to the slot, as requested by the API. Lock-free, so
  // the media clock thread may ask.
  size_t connectionCount(int slot) const;
  ConfPortInfo portInfo(int slot) const EXCLUDES(apiMutex_);
  // The port at slot, nullptr when none; valid until its owner removes it.
  BridgePort* portAt(int slot) const EXCLUDES(apiMutex_);
  // Last frame's signal level (0-255) entering and leaving the bridge at slot.
  unsigned rxSignal(int slot) const;
  unsigned txSignal(int slot) const;

  // A clock that calls tick() is attached; removePort() then waits for it
  // (bounded).
  void setClockAttached(bool attached);
  // Media clock thread, between frames: while no connection exists (and no
  // port that needs the clock is in), sleeps until that changes or
  // wakeClock() is called. Changes queued
  // before are applied first; while asleep, API threads apply their changes
  // themselves. Returns false at once when there is a connection.
  bool sleepWhileIdle() EXCLUDES(tickMutex_);
  // Media clock thread: waits until deadline; returns false early when
  // wakeClock() is called (the owner has work for the clock).
  bool waitFrame(std::chrono::steady_clock::time_point deadline);
  // Any thread: ends sleepWhileIdle() or waitFrame() now (or the next one).
  void wakeClock();
  // Media clock thread, between frames (after waitFrame() returned early):
  // applies the queued changes now, for an API thread that waits on them.
  void applyQueued() EXCLUDES(tickMutex_);
  // One bridge frame: apply queued changes, pull sources, mix, push to sinks.
  // Called by the media clock thread (or a test) only.
  void tick() EXCLUDES(tickMutex_);

 private:
  enum class OpType : uint8_t { kAdd, kRemove, kConnect, kDisconnect, kRxLevel, kTxLevel };
  struct Op {
    OpType type;
    int a;
    int b;
    float level;
    BridgePort* port;
    struct SlotRuntime* runtime;
  };
  struct ApiSlot;

  // A released port and its runtime, kept until its removal (generation
  // `gen`) is applied.
  struct Released {
    uint64_t gen;
    std::unique_ptr<ApiSlot> slot;
    std::shared_ptr<BridgePort> port;
  };

  // Queues an op; returns its generation. The caller holds apiMutex_, so it
  // is the only thread that adds to the queue.
  uint64_t pushOp(const Op& op) REQUIRES(apiMutex_) EXCLUDES(opMutex_);
  // Takes out the released ports the tick has let go of, for the caller to
  // free once it has let go of the bridge's locks.
  std::vector<Released> takeFreeableLocked() REQUIRES(apiMutex_);
  // Takes the slot out of the API's view and queues its removal (its
  // generation in *gen); nullptr when there is no port at slot.
  std::unique_ptr<ApiSlot> takeSlotLocked(int slot, uint64_t* gen) REQUIRES(apiMutex_);
  void applyOpsLocked() REQUIRES(tickMutex_);
  void waitApplied(uint64_t gen) EXCLUDES(tickMutex_);
  bool idle() const;
  void notifyLinked();
  ApiSlot* apiSlotLocked(int slot) REQUIRES(apiMutex_);

  const BridgeConfig config_;
  const size_t spf_;

  mutable common::Mutex apiMutex_ ACQUIRED_BEFORE(opMutex_);
  std::vector<std::unique_ptr<ApiSlot>> apiSlots_ GUARDED_BY(apiMutex_);
  std::unique_ptr<std::atomic<uint32_t>[]> links_;  // written under apiMutex_
  // In the order of their removals; the tick never touches them.
  std::vector<Released> released_ GUARDED_BY(apiMutex_);

  // Leaf: guards the queue only, and nothing allocates or frees while it is
  // held (the tick takes it at every frame).
  common::Mutex opMutex_;
  std::vector<Op> pending_ GUARDED_BY(opMutex_);
  uint64_t pushedGen_ GUARDED_BY(opMutex_) = 0;
  std::atomic<uint64_t> appliedGen_{0};
  std::mutex ackMutex_;
  std::condition_variable ackCv_;
  std::atomic<bool> clockAttached_{false};
  std::atomic<bool> clockAsleep_{false};
  std::atomic<uint32_t> totalLinks_{0};   // written under apiMutex_
  std::atomic<uint32_t> clockPorts_{0};   // ports that need the clock; written under apiMutex_

  // Wake-ups of the clock in one futex word: bit 0 is its owner's request
  // (wakeClock(), taken by the wait it ends), the bits above count the first
  // connections (notifyLinked()), so that a clock that has just seen the
  // bridge idle cannot sleep through one. The clock sleeps on it fifty times
  // a second: a bare futex wait is the cheapest sleep there is, where a
  // condition variable adds a mutex to take again at every wake.
  std::atomic<uint32_t> wakeWord_{0};

  // Tick-side state: touched only while tickMutex_ is held (the clock thread,
  // or an API thread applying the queue while no clock is attached).
  common::Mutex tickMutex_;
  std::vector<Op> applying_ GUARDED_BY(tickMutex_);
  std::vector<SlotRuntime*> slots_ GUARDED_BY(tickMutex_);
  int highSlot_ GUARDED_BY(tickMutex_) = -1;
  std::vector<int32_t> accum_ GUARDED_BY(tickMutex_);
};

// Signal level of a frame as the bridge reports it: 0 (silence) to 255.
unsigned signalLevel(const int16_t* samples, size_t n);

}  // namespace sipstack::media
