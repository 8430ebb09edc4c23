// A libre event loop on its own thread for tests; run() executes a function
// on it and waits for the result.
#pragma once

#include <re.h>

#include <functional>
#include <future>
#include <thread>

namespace sipstack::testing {

class ReLoop {
 public:
  ReLoop() {
    std::promise<void> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] {
      libre_init();
      mqueue_alloc(&mq_, &ReLoop::handler, this);
      ready.set_value();
      re_main(nullptr);
      mq_ = static_cast<struct mqueue*>(mem_deref(mq_));
      libre_close();
    });
    f.wait();
  }
  ~ReLoop() {
    run([] { re_cancel(); });
    thread_.join();
  }
  void run(std::function<void()> fn) {
    std::promise<void> done;
    auto f = done.get_future();
    auto* item = new Item{std::move(fn), &done};
    mqueue_push(mq_, 0, item);
    f.get();  // rethrows what fn threw
  }

 private:
  struct Item {
    std::function<void()> fn;
    std::promise<void>* done;
  };
  static void handler(int, void* data, void*) {
    auto* item = static_cast<Item*>(data);
    try {
      item->fn();
      item->done->set_value();
    } catch (...) {
      item->done->set_exception(std::current_exception());
    }
    delete item;
  }
  struct mqueue* mq_ = nullptr;
  std::thread thread_;
};

}  // namespace sipstack::testing
