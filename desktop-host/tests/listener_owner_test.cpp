#include "listener_owner.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child_process.h"
#include "page_scripts.h"
#include "test_support.h"

namespace host::test {
namespace {

TEST(ListenerOwnerTest, ListeningInodesOfAPort) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1 0 100 0 0 10 0\n"
      "   1: 00000000:1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2222 1 0 100 0 0 10 0\n"
      "   2: 0100007F:1FF5 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3333 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:1FF6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1 0 100 0 0 10 0\n"
      "   4: 0100007F:1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 0 0 10 0\n"
      "garbage\n";
  EXPECT_EQ(listeningInodes(tcp, 8181), (std::vector<unsigned long>{1111, 2222}));  // not the connection, not inode 0
  EXPECT_EQ(listeningInodes(tcp, 8182), (std::vector<unsigned long>{4444}));
  EXPECT_TRUE(listeningInodes(tcp, 80).empty());
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1FF5 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5555 1 0 100 0 0 10 0\n";
  EXPECT_EQ(listeningInodes(tcp6, 8181), (std::vector<unsigned long>{5555}));
}

// A real backend-like child that listens, against a listener of this process.
TEST(ListenerOwnerTest, OnlyTheProcessThatListensOwnsThePort) {
  ASSERT_FALSE(nodePath().empty());
  int own = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(own, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(own, reinterpret_cast<sockaddr*>(&a), &len);
  const int ownPort = ntohs(a.sin_port);

  TempDir dir;
  const std::string portFile = dir / "port";
  int error = 0;
  auto child = ChildProcess::spawn(
      {nodePath(), "-e",
       "const s = require('net').createServer(); s.listen(0, '127.0.0.1', () => "
       "require('fs').writeFileSync(process.argv[1], String(s.address().port)));",
       portFile},
      error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(waitUntil([&] { return !readFile(portFile).empty(); }, 10s));
  const int childPort = std::stoi(readFile(portFile));

  EXPECT_TRUE(processListensOn(child->pid(), childPort));
  EXPECT_FALSE(processListensOn(child->pid(), ownPort)) << "another process's listener";
  EXPECT_TRUE(processListensOn(::getpid(), ownPort));
  EXPECT_FALSE(processListensOn(::getpid(), childPort));
  EXPECT_FALSE(processListensOn(0, childPort));
  EXPECT_FALSE(processListensOn(child->pid(), 0));
  child->kill(137);
  child->waitForExit(std::chrono::milliseconds(5000));
  EXPECT_FALSE(processListensOn(child->pid(), childPort)) << "a process that is gone";
  ::close(own);
}

TEST(PageScriptsTest, ValuesAreInsertedAsScriptLiterals) {
  std::string bridge = loginBridge(9000, "k\"ey</script>");
  EXPECT_NE(bridge.find("'ws://127.0.0.1:' + 9000 + '/sign-in/' + \"k\\\"ey\\u003c/script>\""), std::string::npos) << bridge;
  EXPECT_EQ(bridge.find("__VALTO_"), std::string::npos);
  std::string guarded = guardedScript("SHIM();", {"file:///opt/a b/app/ui/", "http://127.0.0.1:8181"});
  EXPECT_NE(guarded.find("SHIM();"), std::string::npos);
  EXPECT_NE(guarded.find("([\"file:///opt/a b/app/ui/\",\"http://127.0.0.1:8181\"])"), std::string::npos) << guarded;
  std::string shim = webViewShim("k\"ey</script>");
  EXPECT_NE(shim.find("var WS_PORT = 8181;"), std::string::npos);
  EXPECT_NE(shim.find("'/pages/' + \"k\\\"ey\\u003c/script>\""), std::string::npos) << shim;
  EXPECT_EQ(shim.find("__VALTO_"), std::string::npos);
  EXPECT_EQ(jsonString(std::string("a\nb\\\x01", 5)), "\"a\\u000ab\\\\\\u0001\"");
}

// The engine's patterns that decide which pages get a script at all.
TEST(PageScriptsTest, PagePatternsNameTheHostAndTheFolder) {
  EXPECT_EQ(pagePatterns({"http://127.0.0.1:8181", "https://agent.example.com", "file:///opt/a%20b/app/ui/",
                          "https://user:pw@pbx.example:8443", "http://[::1]:8080", "file:///opt/x*y", "no-scheme",
                          "http://:80", "http://*.example"}),
            (std::vector<std::string>{"http://127.0.0.1/*", "https://agent.example.com/*", "file:///opt/a%20b/app/ui/*",
                                      "https://pbx.example/*", "http://[::1]/*", "file:///opt/x%2Ay/*"}));
}

}  // namespace
}  // namespace host::test
