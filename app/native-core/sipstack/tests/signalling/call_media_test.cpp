// The audio medium a call hands out (Call::getMedia) belongs to the call
// object: the stack frees the call's stream when the call ends, and the
// medium the application holds stays valid and goes inert (EINVALIDOP),
// also while another thread is using it at that moment.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "peers.h"
#include "sipstack/audio_device.h"

namespace sigtest {
namespace {

using namespace sipstack;

class CallMediaTest : public StackFixture {};

int statusOf(const std::function<void()>& op) {
  try {
    op();
  } catch (const Error& e) {
    return e.status;
  }
  return 0;
}

TEST_F(CallMediaTest, AHandedOutMediumOutlivesItsStreamAndGoesInert) {
  startStack();
  ep_->audDevManager().setNullDev();
  Sipp sipp(scenario("uas_plain.xml"), {"-t", "u1"});
  auto acc = makeAccount();
  auto call = std::make_unique<TestCall>(*acc);
  call->makeCall("sip:2000@127.0.0.1:" + std::to_string(sipp.port()), CallOpParam(true));
  ASSERT_TRUE(call->waitState(PJSIP_INV_STATE_CONFIRMED));
  ASSERT_TRUE(call->w.waitFor([&] { return !call->mediaStatus.empty(); }));
  auto* medium = dynamic_cast<AudioMedia*>(call->getMedia(0));
  ASSERT_NE(medium, nullptr);
  EXPECT_EQ(call->getMedia(0), medium);  // one medium for the call's one stream
  EXPECT_EQ(call->getMedia(1), nullptr);
  AudioMedia& capture = ep_->audDevManager().getCaptureDevMedia();
  EXPECT_GE(medium->getPortId(), 0);
  EXPECT_EQ(statusOf([&] { capture.startTransmit(*medium); }), 0);

  // Another thread keeps connecting and disconnecting the microphone while
  // the call ends under it.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread user([&] {
    bool on = false;
    while (!stop.load()) {
      const int status = statusOf([&] {
        if (on)
          capture.startTransmit(*medium);
        else
          capture.stopTransmit(*medium);
      });
      if (status == kEInvalidOp) ++refused;
      on = !on;
      std::this_thread::yield();
    }
  });
  call->hangup(CallOpParam());
  ASSERT_TRUE(call->waitState(PJSIP_INV_STATE_DISCONNECTED));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  user.join();
  EXPECT_GT(refused.load(), 0);

  // The stack's view: no medium any more. The one handed out: inert.
  EXPECT_EQ(call->getMedia(0), nullptr);
  EXPECT_EQ(medium->getType(), kMediaTypeAudio);
  EXPECT_EQ(medium->getPortId(), -1);
  const std::function<void()> ops[] = {
      [&] { capture.startTransmit(*medium); },  [&] { capture.stopTransmit(*medium); },
      [&] { medium->startTransmit(capture); },  [&] { medium->adjustRxLevel(0.5f); },
      [&] { (void)medium->getTxLevel(); },      [&] { (void)medium->getPortInfo(); },
  };
  for (size_t i = 0; i < std::size(ops); ++i) EXPECT_EQ(statusOf(ops[i]), kEInvalidOp) << "operation " << i;
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
  call.reset();  // the medium goes with its call object
}

}  // namespace
}  // namespace sigtest
