// Creation that fails half-way (no memory, no thread) must throw to the
// caller and leave nothing behind: no crash, no abort, no port or thread left
// running. Each case runs in a child process whose address space is capped a
// little above what it already uses, so that the allocation or thread that
// the settings ask for cannot be had.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/media_port.h"
#include "core/threads.h"
#include "sipstack/media_config.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_ASAN 1
#endif
#endif

namespace sipstack {
namespace {

// Caps the address space at what the process maps now plus headroom.
void capAddressSpace(size_t headroomBytes) {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = pages * 4096ul + headroomBytes;
  if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
}

class CreationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ORV_ASAN
    GTEST_SKIP() << "an address-space cap does not work with the sanitizer's shadow memory";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// Exit codes of the child: 0 threw as it should, 1 did not throw.
TEST_F(CreationFailureTest, MediaCoreWhoseSoundDeviceCannotBeMadeThrows) {
  // The bridge itself is small (8000 Hz); only the device side asks for a
  // huge rate, so its controller is the part that fails.
  for (unsigned sndRate : {0x7fffffffu, 0xffffffffu, 0x80000000u}) {
    EXPECT_EXIT(
        {
          MediaConfig cfg;
          cfg.clockRate = 8000;
          cfg.sndClockRate = sndRate;
          capAddressSpace(64u << 20);
          try {
            auto engine = core::createMediaEngine(cfg);
          } catch (...) {
            std::_Exit(0);
          }
          std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "")
        << "sndClockRate " << sndRate;
  }
}

TEST_F(CreationFailureTest, DispatcherThatCannotStartEveryThreadThrows) {
  EXPECT_EXIT(
      {
        capAddressSpace(256u << 20);  // room for a few dozen thread stacks
        try {
          core::Dispatcher d(100000);
        } catch (const std::exception&) {
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sipstack
