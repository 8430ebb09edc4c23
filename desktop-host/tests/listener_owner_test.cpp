#include "listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backend_ports.h"
#include "child_process.h"
#include "page_scripts.h"
#include "test_support.h"

namespace host::test {
namespace {

TEST(ListenerOwnerTest, OnlyListenersOnTheLoopbackOrTheWildcardAddressCount) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1 0 100 0 0 10 0\n"
      "   1: 00000000:1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2222 1 0 100 0 0 10 0\n"
      "   2: 0100007F:1FF5 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3333 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:1FF6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1 0 100 0 0 10 0\n"
      "   4: 0100007F:1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1 0 100 0 0 10 0\n"
      "   5: 0101A8C0:1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 6666 1 0 100 0 0 10 0\n"
      "garbage\n";
  auto inodes = [](const std::vector<LoopbackListener>& listeners) {
    std::vector<std::pair<unsigned long, bool>> out;
    for (const auto& l : listeners) out.emplace_back(l.inode, l.exact);
    return out;
  };
  // Not the connection, not inode 0, not 192.168.1.1.
  EXPECT_EQ(inodes(loopbackListeners(tcp, 8181)),
            (std::vector<std::pair<unsigned long, bool>>{{1111, true}, {2222, false}}));
  // 1FF6 is 8182, so only row 3 is left.
  EXPECT_EQ(inodes(loopbackListeners(tcp, 8182)), (std::vector<std::pair<unsigned long, bool>>{{4444, true}}));
  EXPECT_TRUE(loopbackListeners(tcp, 80).empty());
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1FF5 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5555 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000000000000:1FF5 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 7777 1 0 100 0 0 10 0\n"
      "   2: 0000000000000000ffff00000100007f:1FF5 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 8888 1 0 100 0 0 10 0\n";
  // ::1 takes no connection to 127.0.0.1; :: and ::ffff:127.0.0.1 do.
  EXPECT_EQ(inodes(loopbackListeners(tcp6, 8181)),
            (std::vector<std::pair<unsigned long, bool>>{{7777, false}, {8888, true}}));
}

// A socket of this process that listens on 127.0.0.1 (port 0: any free one).
int listenOn(int family, const char* address, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large enough for either address family, and zeroed so that the IPv6 fields not set below, such
  // as the scope, are 0.
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a->sin_addr);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  // When socket() itself failed, fd is -1 and bind fails too, so that case also ends in the -1
  // below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it; the port stays taken until then.
  return fd;
}
// Asks the kernel for the bound port, the only way to learn it after binding to port 0. The socket
// must already be bound.
int portOf(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// A real backend-like child that listens, against listeners of this process.
TEST(ListenerOwnerTest, OnlyTheProcessThatTakesTheLoopbackConnectionsOwnsThePort) {
  ASSERT_FALSE(nodePath().empty());
  // Port 0 avoids a clash with whatever else runs on the machine.
  int own = listenOn(AF_INET, "127.0.0.1", 0);
  ASSERT_GE(own, 0);
  const int ownPort = portOf(own);

  TempDir dir;
  const std::string portFile = dir / "port";
  // The child listens on 127.0.0.1 on a port of its own, and on ::1 on this process's port.
  int error = 0;
  // With -e there is no script path in process.argv, so argv[1] is the port file and argv[2] this
  // process's port. The file is written in the callback of the second listener, which starts only
  // after the first one listens.
  auto child = ChildProcess::spawn(
      {nodePath(), "-e",
       "const net = require('net'); const a = net.createServer(); const b = net.createServer();"
       "a.listen(0, '127.0.0.1', () => b.listen(Number(process.argv[2]), '::1', () =>"
       " require('fs').writeFileSync(process.argv[1], String(a.address().port))));",
       portFile, std::to_string(ownPort)},
      error);
  ASSERT_TRUE(child) << error;
  // Text in the file means that both listeners are up. An empty file may just have been created,
  // and stoi would throw on it.
  ASSERT_TRUE(waitUntil([&] { return !readFile(portFile).empty(); }, 10s));
  const int childPort = std::stoi(readFile(portFile));

  EXPECT_TRUE(processListensOn(child->pid(), childPort));
  EXPECT_FALSE(processListensOn(child->pid(), ownPort)) << "its ::1 listener does not vouch for 127.0.0.1";
  EXPECT_EQ(loopbackPortHolder(child->pid(), ownPort), PortHolder::Other);
  EXPECT_TRUE(processListensOn(::getpid(), ownPort));
  EXPECT_FALSE(processListensOn(::getpid(), childPort));
  // Process id 0 stands for no backend: the port is still seen as taken, but never as the
  // backend's.
  EXPECT_EQ(loopbackPortHolder(0, childPort), PortHolder::Other);
  EXPECT_FALSE(processListensOn(0, childPort));
  EXPECT_FALSE(processListensOn(child->pid(), 0));
  child->kill(137);
  // The sockets are closed only once the child has ended, so the checks below must come after this
  // wait.
  child->waitForExit(std::chrono::milliseconds(5000));
  EXPECT_FALSE(processListensOn(child->pid(), childPort)) << "a process that is gone";
  // The same port had a holder above; with the child gone no listener is left, which is a
  // different answer from Other.
  EXPECT_EQ(loopbackPortHolder(::getpid(), childPort), PortHolder::Nobody);

  ::close(own);
}

// A made-up /proc at `root`: listening sockets on port 8181 (v4 address as
// /proc/net/tcp writes it, inode), and process 42 holding the sockets `held`.
void writeFakeProc(const std::string& root, const std::vector<std::pair<const char*, unsigned long>>& listeners,
                   const std::vector<unsigned long>& held) {
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  std::string tcp = header;
  for (const auto& [address, inode] : listeners) {
    tcp += std::string("   0: ") + address + ":1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 " +
           std::to_string(inode) + " 1 0 100 0 0 10 0\n";
  }
  writeFile(root + "/net/tcp", tcp);
  // The IPv6 table has its header but no rows, so each answer comes from the IPv4 rows above.
  writeFile(root + "/net/tcp6", header);
  // Creating a symlink throws when the name exists, so a test that rewrites the same root removes
  // it first.
  fs::create_directories(root + "/42/fd");
  int n = 3;
  // The links point to no real file; only their text counts, in the form /proc uses for sockets.
  // Numbering starts at 3 and so leaves 0 for the link below.
  for (unsigned long inode : held) fs::create_symlink("socket:[" + std::to_string(inode) + "]", root + "/42/fd/" + std::to_string(n++));
  // A descriptor that is not a socket, which the search has to pass over.
  fs::create_symlink("/dev/null", root + "/42/fd/0");
}

// Who holds the port, on a made-up /proc: the process must hold every socket
// of the kind that gets the connections.
TEST(ListenerOwnerTest, TheHolderHoldsEverySocketThatGetsTheConnections) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, unsigned long>> listeners;  // v4 address, inode
    std::vector<unsigned long> held;                               // the process's sockets
    PortHolder expected;
  } cases[] = {
      {"its own socket on 127.0.0.1", {{"0100007F", 1}}, {1}, PortHolder::Process},
      {"its own wildcard socket", {{"00000000", 1}}, {1}, PortHolder::Process},
      {"another's socket on 127.0.0.1 beside its wildcard one", {{"00000000", 1}, {"0100007F", 2}}, {1}, PortHolder::Other},
      {"its socket on 127.0.0.1 beside another's wildcard one", {{"00000000", 2}, {"0100007F", 1}}, {1}, PortHolder::Process},
      {"two sockets on 127.0.0.1, one not its own", {{"0100007F", 1}, {"0100007F", 2}}, {1}, PortHolder::Other},
      {"nobody", {}, {1}, PortHolder::Nobody},
      {"another address only", {{"0101A8C0", 1}}, {1}, PortHolder::Nobody},
  };
  for (const auto& c : cases) {
    TempDir proc;
    writeFakeProc(proc.path(), c.listeners, c.held);
    EXPECT_EQ(loopbackPortHolder(42, 8181, proc.path()), c.expected) << c.name;
  }
}

// A look for the backend (process 42) at port 8181 is settled at once when
// the backend holds the port, or when the backend itself said what became of
// its listener there; anything else keeps a search going.
TEST(BackendPortsTest, TheBackendsOwnWordSettlesTheAnswer) {
  // The marker holds the writer's process id on its first line, then one line for each port with
  // its outcome. It affects only whether the answer is settled; the holder comes from /proc, even
  // when the backend claims to listen. One malformed line discredits the whole marker: 818100 is
  // no port, so the valid 8181 line after it does not count either.
  struct Case {
    const char* name;
    bool backendHolds;        // else another process holds the port
    std::string marker;       // empty: none
    PortHolder holder;
    bool settled;
  } cases[] = {
      {"the backend holds it", true, "", PortHolder::Process, true},
      {"another holds it, the backend has said nothing yet", false, "", PortHolder::Other, false},
      {"the backend could not take it", false, "42\n9000 listening\n8181 EADDRINUSE\n", PortHolder::Other, true},
      {"the backend says it listens, but another holds it", false, "42\n8181 listening\n", PortHolder::Other, true},
      {"another backend's word", false, "41\n8181 EADDRINUSE\n", PortHolder::Other, false},
      {"a word of other ports only", false, "42\n9000 EADDRINUSE\n", PortHolder::Other, false},
      {"no outcome", false, "42\n8181 \n", PortHolder::Other, false},
      {"not a process id", false, "42x\n8181 EADDRINUSE\n", PortHolder::Other, false},
      {"not a port", false, "42\n818100 EADDRINUSE\n8181 EADDRINUSE\n", PortHolder::Other, false},
      {"too long to be the backend's", false, "42\n8181 EADDRINUSE\n" + std::string(5000, 'x'), PortHolder::Other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The listening socket has inode 1, so a process 42 that holds only inode 2 leaves the port to
    // another.
    writeFakeProc(dir / "proc", {{"0100007F", 1}}, {c.backendHolds ? 1ul : 2ul});
    const std::string marker = dir / "backend.listeners";
    if (!c.marker.empty()) writeFile(marker, c.marker);
    BackendPorts ports(marker, dir / "proc");
    BackendPorts::Answer answer = ports.look(42, 8181);
    EXPECT_EQ(answer.holder, c.holder);
    EXPECT_EQ(answer.settled, c.settled);
  }
  // A link in the marker's place is not followed.
  TempDir dir;
  // The same words in a regular file would settle the answer, so the false below comes from the
  // link alone.
  writeFakeProc(dir / "proc", {{"0100007F", 1}}, {2});
  writeFile(dir / "elsewhere", "42\n8181 EADDRINUSE\n");
  fs::create_symlink(dir / "elsewhere", dir / "backend.listeners");
  EXPECT_FALSE(BackendPorts(dir / "backend.listeners", dir / "proc").look(42, 8181).settled);
}

// Without the backend's word, the end of the first search settles the
// answer for that backend start; a backend that takes the port later is
// still found, and another backend searches afresh.
TEST(BackendPortsTest, AnEndedSearchSettlesItForThatBackendOnly) {
  TempDir dir;
  writeFakeProc(dir / "proc", {{"0100007F", 1}}, {2});
  BackendPorts ports(dir / "backend.listeners", dir / "proc");
  // No marker is ever written in this test, so only searchEnded or the backend holding the port
  // can settle an answer.
  EXPECT_FALSE(ports.look(42, 8181).settled);
  // Remembered for this process id and port together, as the looks at 8182 and at process 0 show.
  ports.searchEnded(42, 8181);
  BackendPorts::Answer answer = ports.look(42, 8181);
  EXPECT_TRUE(answer.settled);
  EXPECT_EQ(answer.holder, PortHolder::Other);
  EXPECT_FALSE(ports.look(42, 8182).settled) << "another port";
  EXPECT_FALSE(ports.look(0, 8181).settled) << "no backend runs: nothing is settled";
  EXPECT_TRUE(ports.look(42, 8181).settled) << "a look without a backend forgets nothing";
  // The backend takes the port after all (it was slow to start).
  fs::remove_all(dir / "proc");
  // Process 42 now holds inode 1, the listening socket. The holder is read from /proc at each
  // look, so the ended search does not hide the change.
  writeFakeProc(dir / "proc", {{"0100007F", 1}}, {1});
  EXPECT_EQ(ports.look(42, 8181).holder, PortHolder::Process);
  // A new backend (another process id) has its own search.
  fs::remove_all(dir / "proc");
  writeFakeProc(dir / "proc", {{"0100007F", 1}}, {2});
  // Looking for another backend drops what was remembered about 42, so this look has to come
  // before the next one.
  EXPECT_FALSE(ports.look(43, 8181).settled);
  EXPECT_FALSE(ports.look(42, 8181).settled) << "the earlier backend's search was forgotten";
}

TEST(PageScriptsTest, ValuesAreInsertedAsScriptLiterals) {
  std::string bridge = loginBridge(9000, "k\"ey</script>");
  EXPECT_NE(bridge.find("'ws://127.0.0.1:' + 9000 + '/sign-in/' + \"k\\\"ey\\u003c/script>\""), std::string::npos) << bridge;
  // No placeholder with this prefix may be left in the finished script.
  EXPECT_EQ(bridge.find("__VALTO_"), std::string::npos);
  // The allowed addresses go in as one array literal, with their ports and the space in the path
  // kept.
  std::string guarded = guardedScript("SHIM();", {"file:///opt/a b/app/ui/", "http://127.0.0.1:8181"});
  EXPECT_NE(guarded.find("SHIM();"), std::string::npos);
  EXPECT_NE(guarded.find("([\"file:///opt/a b/app/ui/\",\"http://127.0.0.1:8181\"])"), std::string::npos) << guarded;
  std::string shim = webViewShim("k\"ey</script>");
  // The port is written into this shim as 8181, while loginBridge takes its port as an argument.
  EXPECT_NE(shim.find("var WS_PORT = 8181;"), std::string::npos);
  EXPECT_NE(shim.find("'/pages/' + \"k\\\"ey\\u003c/script>\""), std::string::npos) << shim;
  EXPECT_EQ(shim.find("__VALTO_"), std::string::npos);
  EXPECT_EQ(jsonString(std::string("a\nb\\\x01", 5)), "\"a\\u000ab\\\\\\u0001\"");
}

// The engine's patterns that decide which pages get a script at all.
TEST(PageScriptsTest, PagePatternsNameTheHostAndTheFolder) {
  // Port and user name are dropped, so a pattern alone cannot tell two ports of one host apart. A
  // file address keeps its folder, gains a slash at the end if it has none, and has a literal *
  // written as %2A so that it does not act as a wildcard. The last three of the nine inputs give
  // no pattern: one has no scheme, one no host, and one a wildcard in its host.
  EXPECT_EQ(pagePatterns({"http://127.0.0.1:8181", "https://agent.example.com", "file:///opt/a%20b/app/ui/",
                          "https://user:pw@pbx.example:8443", "http://[::1]:8080", "file:///opt/x*y", "no-scheme",
                          "http://:80", "http://*.example"}),
            (std::vector<std::string>{"http://127.0.0.1/*", "https://agent.example.com/*", "file:///opt/a%20b/app/ui/*",
                                      "https://pbx.example/*", "http://[::1]/*", "file:///opt/x%2Ay/*"}));
}

}  // namespace
}  // namespace host::test
