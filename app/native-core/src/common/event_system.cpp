/*
 * Keeps one process-wide sink slot behind a mutex. activate() fills it, deactivate() empties it,
 * and emit() wraps and posts an event or drops it when the slot is empty. Posting and swapping
 * share the lock, so a withdrawn sink gets no post after its release().
 */
#include "common/event_system.h"

#include "common/json_builder.h"
#include "common/thread_annotations.h"

namespace common {

struct EventSystem::State {
  Mutex mutex;
  std::shared_ptr<EventSink> sink GUARDED_BY(mutex);
  bool channelActive GUARDED_BY(mutex) = false;
};

EventSystem& EventSystem::getInstance() {
  static EventSystem instance;
  return instance;
}

EventSystem::State& EventSystem::state() const {
  // Never destroyed: engine threads may still emit while the process exits.
  static State* s = new State;
  return *s;
}

void EventSystem::emit(std::string_view name, const JsonBuilder& data) {
  // Builds the text before the lock is taken, which keeps the locked section short.
  const std::string text = data.build();
  emit(name, text);
}

void EventSystem::emit(std::string_view name, std::string_view dataJson) {
  State& s = state();
  LockGuard<Mutex> lock(s.mutex);
  if (!s.channelActive || !s.sink) return;
  JsonBuilder envelope;
  // dataJson goes in unchecked, so it must already be valid JSON.
  envelope.set("EventType", std::string(name)).setRaw("Data", dataJson);
  s.sink->post(envelope.build());
}

void EventSystem::activate(std::shared_ptr<EventSink> sink) {
  State& s = state();
  LockGuard<Mutex> lock(s.mutex);
  if (s.channelActive && s.sink) s.sink->release();
  s.sink = std::move(sink);
  // Tests the member because the parameter has been moved from; a null sink leaves the channel
  // inactive.
  s.channelActive = s.sink != nullptr;
}

void EventSystem::deactivate() {
  State& s = state();
  LockGuard<Mutex> lock(s.mutex);
  if (s.channelActive && s.sink) s.sink->release();
  s.sink.reset();
  s.channelActive = false;
}

bool EventSystem::isActive() const {
  State& s = state();
  LockGuard<Mutex> lock(s.mutex);
  return s.channelActive;
}

}  // namespace common
