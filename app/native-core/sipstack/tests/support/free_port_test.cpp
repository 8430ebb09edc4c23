// Free ports picked by two test processes at once: each port is claimed by
// the process that picked it, so the other never gets it, and one process
// never gets a port twice.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "sipp_peer.h"

namespace {

using sipstack::testing::freePort;

constexpr int kPicks = 200;  // without the claims, two sets of 200 from ~6400 ports meet almost surely

TEST(FreePortTest, TwoProcessesPickingAtOnceNeverShareAPort) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    std::vector<int> ports;
    for (int i = 0; i < kPicks; ++i) ports.push_back(freePort(2));
    const auto bytes = static_cast<ssize_t>(ports.size() * sizeof(int));
    const bool sent = write(toParent[1], ports.data(), static_cast<size_t>(bytes)) == bytes;
    close(toParent[1]);
    char done;
    (void)!read(toChild[0], &done, 1);  // hold the claims until the parent has picked
    _exit(sent ? 0 : 1);
  }
  close(toParent[1]);
  close(toChild[0]);
  std::vector<int> theirs(kPicks);
  size_t got = 0;
  while (got < theirs.size() * sizeof(int)) {
    const ssize_t n = read(toParent[0], reinterpret_cast<char*>(theirs.data()) + got, theirs.size() * sizeof(int) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(toParent[0]);
  std::vector<int> ours;
  for (int i = 0; i < kPicks; ++i) ours.push_back(freePort(2));
  close(toChild[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, theirs.size() * sizeof(int));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // freePort(2) claims the port and the one above it.
  std::set<int> taken;
  for (const std::vector<int>* picks : {&theirs, &ours})
    for (int port : *picks) {
      ASSERT_GT(port, 0);
      EXPECT_TRUE(taken.insert(port).second) << port << " was picked twice";
      EXPECT_TRUE(taken.insert(port + 1).second) << port + 1 << " was picked twice";
    }
}

}  // namespace
