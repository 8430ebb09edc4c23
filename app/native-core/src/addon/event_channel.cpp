#include "addon/event_channel.h"

#include <string>

#include "addon/gated_tsfn.h"

namespace addon {

namespace {

// JavaScript thread: hands one envelope text to the initialize() callback.
// Also called with an empty env while Node tears the function down; the text
// is freed either way. An exception thrown by the callback goes to Node's
// uncaught-exception handling.
void deliverEventToJs(Napi::Env env, Napi::Function callback, std::nullptr_t*, std::string* envelope) {
  if (envelope && env != nullptr && !callback.IsEmpty()) {
    napi_value text = nullptr;
    if (napi_create_string_utf8(env, envelope->data(), envelope->size(), &text) == napi_ok)
      callFromThreadsafeFunction(env, callback, text);
  }
  delete envelope;
}

using EventTsfn = GatedTsfn<std::string, deliverEventToJs>;

class TsfnEventSink : public AddonEventSink {
 public:
  explicit TsfnEventSink(std::shared_ptr<EventTsfn> tsfn) : tsfn_(std::move(tsfn)) {}

  // Any thread, under the emitter's lock.
  void post(std::string envelope) override {
    auto* copy = new std::string(std::move(envelope));
    if (tsfn_->call(copy) != napi_ok) delete copy;
  }

  // Under the emitter's lock, at shutdown or when a new channel replaces this one.
  void release() override { tsfn_->release(); }

  void letLoopEnd(Napi::Env env) override { tsfn_->unref(env); }

 private:
  std::shared_ptr<EventTsfn> tsfn_;
};

}  // namespace

std::shared_ptr<AddonEventSink> makeEventSink(Napi::Env env, Napi::Function callback, bool keepLoopAlive) {
  auto tsfn = EventTsfn::create(env, callback, "SipEventCallback", 0);
  if (!tsfn) return nullptr;
  if (!keepLoopAlive) tsfn->unref(env);
  return std::make_shared<TsfnEventSink>(std::move(tsfn));
}

}  // namespace addon
