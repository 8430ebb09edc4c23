// The SIP core's one event emitter. Any thread may emit; events are wrapped
// into {"EventType":name,"Data":data} and handed, without blocking, to the
// sink that the add-on's initialize() installed (a Node-API thread-safe
// function in the product, a capturing sink in C++ tests).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace common {

class JsonBuilder;

// Receives finished envelope texts. post() must not block and must not call
// back into the event system or the logger. It is called with the emitter's
// lock held, so envelopes arrive in emission order.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void post(std::string envelope) = 0;
  // Called once when the sink is withdrawn (shutdown or replacement), with the
  // emitter's lock held.
  virtual void release() {}
};

class EventSystem {
 public:
  static EventSystem& getInstance();

  void emit(std::string_view name, const JsonBuilder& data);
  void emit(std::string_view name, std::string_view dataJson);

  // Installs the channel, releasing an earlier one first.
  void activate(std::shared_ptr<EventSink> sink);
  // Withdraws the channel; later emits are dropped.
  void deactivate();
  bool isActive() const;

 private:
  EventSystem() = default;
  struct State;
  State& state() const;
};

}  // namespace common
