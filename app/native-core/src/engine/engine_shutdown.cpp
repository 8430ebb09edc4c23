// SipManager::shutdown: stops the monitor and the ring, ends the calls, waits
// (bounded) for the channels and the counted threads, unregisters, and
// destroys the stack only when nothing can touch it any more.
#include <chrono>
#include <mutex>
#include <thread>

#include "common/logger.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";
// Up to 3 s for the calls and then up to 2 s for the threads, so these two waits together take
// about 5 s at most.
constexpr auto CALL_DRAIN_TIMEOUT_MS = std::chrono::milliseconds(3000);
constexpr auto CALL_DRAIN_POLL_MS = std::chrono::milliseconds(50);
constexpr auto THREAD_DRAIN_TIMEOUT_MS = std::chrono::milliseconds(2000);

common::Logger& logger() { return common::Logger::getInstance(); }

}  // namespace

bool SipManager::shutdown() {
  // A shutdown that ran meanwhile on another thread leaves this one the no-op.
  common::LockGuard<common::RecursiveMutex> life(lifecycleMutex);
  if (!initialized.load()) {
    logger().info(kComponent, "shutdown() called while already shut down — no-op");
    return true;
  }
  logger().info(kComponent, "Shutting down SIP Manager");
  // Set before anything is torn down: the conference threads test this flag between their steps
  // and give up, which lets the thread count fall.
  shuttingDown = true;
  audio_.stopAudioDeviceMonitor();
  stopRingTone();
  hangupAll();

  bool callsDrained = true;
  const auto callDeadline = std::chrono::steady_clock::now() + CALL_DRAIN_TIMEOUT_MS;
  // This method does not take channelMutex itself, so other threads can still get the lock they
  // need to finish the calls.
  while (anyChannelActive()) {
    if (std::chrono::steady_clock::now() >= callDeadline) {
      logger().error(kComponent,
                     "Timed out waiting for calls to disconnect; skipping libDestroy() to avoid a use-after-free");
      callsDrained = false;
      break;
    }
    std::this_thread::sleep_for(CALL_DRAIN_POLL_MS);
  }

  bool threadsDrained = true;
  {
    std::unique_lock<std::mutex> lock(trackedThreadsMutex.native());
    if (trackedThreadCount.load() > 0) {
      logger().info(kComponent,
                    "Waiting for " + std::to_string(trackedThreadCount.load()) + " deletion thread(s) to complete...");
      // The wait releases the mutex while it sleeps and ends early once the count is zero.
      const bool done = trackedThreadsCv.wait_for(lock, THREAD_DRAIN_TIMEOUT_MS,
                                                  [this] { return trackedThreadCount.load() == 0; });
      if (!done && trackedThreadCount.load() > 0) {
        logger().error(kComponent,
                       "Timed out waiting for deletion threads; skipping libDestroy() to avoid a use-after-free");
        threadsDrained = false;
      }
    }
  }

  unregister();
  // Skipped while a counted thread may still be running.
  if (threadsDrained && trackedThreadCount.load() == 0) useNullSoundDevice();

  if (callsDrained && threadsDrained) {
    bool ok = true;
    if (initialized.load()) {
      try {
        endpoint.libDestroy();
      } catch (const sipstack::Error& e) {
        logger().error(kComponent, "Error destroying PJSIP: " + e.info());
        ok = false;
      }
    }
    // Cleared even when libDestroy() threw. A later initialize() then destroys whatever stack is
    // left before it creates a new one.
    initialized = false;
    logger().info(kComponent, "SIP Manager shutdown complete");
    return ok;
  }
  logger().info(kComponent, "SIP Manager shutdown skipped libDestroy() (unsafe — barrier timeout)");
  // initialized stays true on this path, so another shutdown() call runs the whole sequence again
  // instead of returning as a no-op.
  return false;
}

}  // namespace engine
