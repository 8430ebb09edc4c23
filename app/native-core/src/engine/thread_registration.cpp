#include "engine/thread_registration.h"

#include <atomic>

#include "sipstack/endpoint.h"
#include "sipstack/error.h"

namespace engine {

namespace {

// Bumped for every stack instance, so that a mark made for an earlier stack
// does not count for the current one.
std::atomic<uint64_t> gStackGeneration{1};
thread_local uint64_t tRegisteredGeneration = 0;

}  // namespace

void noteStackCreated() { gStackGeneration.fetch_add(1); }

void registerPjThread() {
  const uint64_t generation = gStackGeneration.load();
  if (tRegisteredGeneration == generation) return;
  try {
    sipstack::Endpoint& ep = sipstack::Endpoint::instance();
    if (!ep.libIsThreadRegistered()) ep.libRegisterThread("napi_thread");
    tRegisteredGeneration = generation;
  } catch (const sipstack::Error&) {
    // Not registered: the next call tries again.
  }
}

}  // namespace engine
