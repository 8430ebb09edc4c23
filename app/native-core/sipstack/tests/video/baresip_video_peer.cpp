#include "baresip_video_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sipp_peer.h"  // freePort(), makeTempDir()

namespace sipstack::testing {

namespace {

const char* kConfig = R"(poll_method		epoll
sip_listen		127.0.0.1:@SIP@
sip_trans_def		udp
call_local_timeout	120
call_max_calls		4
audio_player		aubridge,nil
audio_source		ausine,440
audio_alert		aubridge,nil
ausrc_srate		48000
auplay_srate		48000
ausrc_channels		2
auplay_channels		2
rtp_ports		@RTP0@-@RTP1@
rtcp_mux		no
jitter_buffer_delay	5-10
dns_server		127.0.0.1:53
video_source		avformat,@DIR@/clip.mp4
video_display		fakevideo,nil
video_size		640x480
video_bitrate		800000
video_fps		15.00
module_path		/usr/lib/baresip/modules
module			g711.so
module			ausine.so
module			aubridge.so
module			avcodec.so
module			avformat.so
module			fakevideo.so
module_app		account.so
module_app		menu.so
module_app		ctrl_tcp.so
ctrl_tcp_listen		127.0.0.1:@CTRL@
)";

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

}  // namespace

BaresipVideo::BaresipVideo() {
  dir_ = makeTempDir("sipstack-baresip-video");
  // Twenty seconds of 75 % colour bars at 640x480, 15 frames a second.
  const std::string ff = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i pal75bars=size=640x480:rate=15 -t 20 "
                         "-c:v libx264 -pix_fmt yuv420p -g 15 '" + dir_ + "/clip.mp4' </dev/null";
  if (std::system(ff.c_str()) != 0) return;
  sipPort_ = freePort();
  ctrlPort_ = freePort();
  const int rtp = freePort();
  std::string cfg = kConfig;
  replaceAll(cfg, "@SIP@", std::to_string(sipPort_));
  replaceAll(cfg, "@CTRL@", std::to_string(ctrlPort_));
  replaceAll(cfg, "@RTP0@", std::to_string(rtp));
  replaceAll(cfg, "@RTP1@", std::to_string(rtp + 3));
  replaceAll(cfg, "@DIR@", dir_);
  std::ofstream(dir_ + "/config") << cfg;
  std::ofstream(dir_ + "/accounts") << "<sip:far@127.0.0.1:" << sipPort_
                                    << ">;regint=0;answermode=auto;audio_codecs=PCMU\n";
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
    const int out = open((dir_ + "/baresip.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    execlp("baresip", "baresip", "-v", "-f", dir_.c_str(), "-n", "127.0.0.1", static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ctrlPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      timeval tv{0, 50000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ctrlFd_ = fd;
      break;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

BaresipVideo::~BaresipVideo() {
  if (ctrlFd_ >= 0) close(ctrlFd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 40; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!std::getenv("SIPSTACK_KEEP_PEER_DIR")) std::filesystem::remove_all(dir_);
}

std::string BaresipVideo::uri() const { return "sip:far@127.0.0.1:" + std::to_string(sipPort_); }

std::string BaresipVideo::log() const {
  std::ifstream in(dir_ + "/baresip.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace sipstack::testing
