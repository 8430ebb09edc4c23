// The emitter with a capturing sink, as engine and store tests use it.
#include "common/event_system.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_builder.h"

using common::EventSink;
using common::EventSystem;
using common::JsonBuilder;

namespace {

// Collects each envelope under a mutex, since ThreadsKeepTheirOwnOrder emits from four threads at
// once. events() hands back a copy, so a test can walk the list without holding the lock. The
// release count sits outside the mutex: the tests read it after deactivate(), on the thread that
// made that call.
class CaptureSink : public EventSink {
 public:
  void post(std::string envelope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(envelope));
  }
  void release() override { ++releases_; }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int releases() const { return releases_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  int releases_ = 0;
};

TEST(EventSystemTest, EnvelopeAndActivation) {
  EventSystem& events = EventSystem::getInstance();
  // With no sink set the event is lost, not queued: activate() does not replay it. This holds
  // because each test here ends with the system deactivated.
  events.emit("dropped-before", "{}");
  auto sink = std::make_shared<CaptureSink>();
  events.activate(sink);
  events.emit("call-connected", JsonBuilder().set("CallId", "x"));
  events.emit("we\"ird\\name", "{}");
  // The data text goes into the envelope unchecked, so the caller answers for its being valid
  // JSON; the event name, by contrast, is escaped.
  events.emit("raw", "not json");
  events.deactivate();
  events.emit("dropped-after", "{}");
  EXPECT_EQ(sink->events(), (std::vector<std::string>{
                                R"({"EventType":"call-connected","Data":{"CallId":"x"}})",
                                R"({"EventType":"we\"ird\\name","Data":{}})",
                                R"({"EventType":"raw","Data":not json})",
                            }));
  EXPECT_EQ(sink->releases(), 1);
  EXPECT_FALSE(events.isActive());
}

TEST(EventSystemTest, ReplacingReleasesTheEarlierSink) {
  EventSystem& events = EventSystem::getInstance();
  auto first = std::make_shared<CaptureSink>();
  auto second = std::make_shared<CaptureSink>();
  events.activate(first);
  events.activate(second);
  events.emit("e", "{}");
  events.deactivate();
  // A second deactivate() finds no sink and must not release again, so the count stays at 1.
  events.deactivate();
  EXPECT_EQ(first->releases(), 1);
  EXPECT_EQ(second->releases(), 1);
  EXPECT_TRUE(first->events().empty());
  EXPECT_EQ(second->events().size(), 1u);
}

TEST(EventSystemTest, ThreadsKeepTheirOwnOrder) {
  auto sink = std::make_shared<CaptureSink>();
  EventSystem::getInstance().activate(sink);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) EventSystem::getInstance().emit("tick", JsonBuilder().set("t", t).set("i", i));
    });
  }
  for (auto& th : threads) th.join();
  EventSystem::getInstance().deactivate();
  std::map<int, int> next;
  const auto events = sink->events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& e : events) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(e.c_str(), R"({"EventType":"tick","Data":{"t":%d,"i":%d}})", &t, &i), 2) << e;
    // The order between threads is left open. Each thread's i is compared with its own counter,
    // which next[t] creates at 0 and which runs to 499.
    EXPECT_EQ(i, next[t]++) << e;
  }
}

}  // namespace
