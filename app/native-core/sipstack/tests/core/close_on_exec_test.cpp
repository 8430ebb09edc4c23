// The descriptors libre and librem make are close-on-exec: libre's epoll
// descriptor and mqueue pipe, its UDP and TCP sockets (listening,
// connecting, accepted) and the files libre and librem write. The link wraps
// their calls (src/core/close_on_exec.cpp); this program is linked as the
// add-on is, with libre's static archives, so that the wrappers reach
// libre's own calls. Code of the program itself is wrapped as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re.h>
#define DEBUG_MODULE "cloexec_test"
#define DEBUG_LEVEL 0
#include <re_dbg.h>
#include <rem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// The open descriptors of this process as "fd target" (the target as /proc
// shows it).
std::set<std::string> openFiles() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) out.insert(entry.path().filename().string() + " " + target.string());
  }
  return out;
}

struct TcpPair {
  struct tcp_sock* listener = nullptr;
  struct tcp_conn* accepted = nullptr;
  struct tcp_conn* connecting = nullptr;
  bool acceptedUp = false;
  bool connectingUp = false;
};

void stopWhenBothUp(TcpPair& p) {
  if (p.acceptedUp && p.connectingUp) re_cancel();
}

}  // namespace

TEST(CloseOnExec, EveryDescriptorLibreAndLibremMakeIsCloseOnExec) {
  char dirTemplate[] = "/tmp/sipstack-cloexec-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const mode_t mask = umask(0);
  umask(mask);
  const std::set<std::string> before = openFiles();

  ASSERT_EQ(libre_init(), 0);
  struct mqueue* queue = nullptr;
  ASSERT_EQ(mqueue_alloc(&queue, [](int, void*, void*) {}, nullptr), 0);
  struct sa local;
  sa_set_str(&local, "127.0.0.1", 0);
  struct udp_sock* udp = nullptr;
  ASSERT_EQ(udp_listen(&udp, &local, [](const struct sa*, struct mbuf*, void*) {}, nullptr), 0);

  // A connection from libre to itself: a connecting and an accepted socket.
  TcpPair tcp;
  auto onConnect = [](const struct sa*, void* arg) {
    auto* p = static_cast<TcpPair*>(arg);
    tcp_accept(&p->accepted, p->listener, [](void* a) {
      static_cast<TcpPair*>(a)->acceptedUp = true;
      stopWhenBothUp(*static_cast<TcpPair*>(a));
    }, nullptr, nullptr, p);
  };
  ASSERT_EQ(tcp_listen(&tcp.listener, &local, onConnect, &tcp), 0);
  struct sa bound;
  ASSERT_EQ(tcp_sock_local_get(tcp.listener, &bound), 0);
  ASSERT_EQ(tcp_connect(&tcp.connecting, &bound, [](void* a) {
    static_cast<TcpPair*>(a)->connectingUp = true;
    stopWhenBothUp(*static_cast<TcpPair*>(a));
  }, nullptr, nullptr, &tcp), 0);
  struct tmr deadline;
  tmr_init(&deadline);
  tmr_start(&deadline, 5000, [](void*) { re_cancel(); }, nullptr);
  re_main(nullptr);
  tmr_cancel(&deadline);
  EXPECT_TRUE(tcp.acceptedUp && tcp.connectingUp) << "no connection within 5 s";

  // Files written by libre (its debug log) and by librem (a WAV file).
  ASSERT_EQ(dbg_logfile_set((dir + "/libre.log").c_str()), 0);
  struct aufile* wav = nullptr;
  struct aufile_prm prm = {8000, 1, AUFMT_S16LE};
  ASSERT_EQ(aufile_open(&wav, &prm, (dir + "/rec.wav").c_str(), AUFILE_WRITE), 0);
  // The program's own open(), with the mode it gives for a new file.
  const int own = ::open((dir + "/own").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(own, 0);

  std::vector<std::string> made;
  for (const std::string& entry : openFiles()) {
    if (before.count(entry) == 0) made.push_back(entry);
  }
  int sockets = 0, pipes = 0, epolls = 0, files = 0;
  for (const std::string& entry : made) {
    const int fd = std::atoi(entry.c_str());
    const std::string target = entry.substr(entry.find(' ') + 1);
    if (target.rfind("/proc/", 0) == 0) continue;  // the listing's own
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << entry << " is inherited by a program this one runs";
    sockets += target.rfind("socket:", 0) == 0;
    pipes += target.rfind("pipe:", 0) == 0;
    epolls += target == "anon_inode:[eventpoll]";
    files += target.rfind(dir, 0) == 0;
  }
  EXPECT_EQ(epolls, 1);
  EXPECT_EQ(pipes, 2);
  EXPECT_EQ(sockets, 4) << "UDP, listening, connecting and accepted TCP";
  EXPECT_EQ(files, 3);
  struct stat st{};
  ASSERT_EQ(fstat(own, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);

  ::close(own);
  mem_deref(wav);
  dbg_logfile_set(nullptr);
  mem_deref(tcp.accepted);
  mem_deref(tcp.connecting);
  mem_deref(tcp.listener);
  mem_deref(udp);
  mem_deref(queue);
  libre_close();
  std::filesystem::remove_all(dir);
}
