/*
 * Makes a baresip process that answers video calls on 127.0.0.1. The constructor renders the clip
 * with ffmpeg, picks ports, fills in the config template, writes the config and accounts files,
 * and only then starts the process on that folder. The control port goes both into the config and
 * to the process, so the two must agree.
 */
#include "baresip_video_peer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sipp_peer.h"  // freePort(), makeTempDir()

namespace sipstack::testing {

namespace {

// The @...@ marks are placeholders: the constructor must replace each one before the text is
// written, so a new mark here needs its own replaceAll() there.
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

}  // namespace

BaresipVideo::BaresipVideo() {
  dir_ = makeTempDir("sipstack-baresip-video");
  // Twenty seconds of 75 % colour bars at 640x480, 15 frames a second.
  const std::string ff = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i pal75bars=size=640x480:rate=15 -t 20 "
                         "-c:v libx264 -pix_fmt yuv420p -g 15 '" + dir_ + "/clip.mp4' </dev/null";
  // Without a clip nothing is started and the ports stay 0; tests check ready() before they call.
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
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // on disk before start().
  std::ofstream(dir_ + "/config") << cfg;
  std::ofstream(dir_ + "/accounts") << "<sip:far@127.0.0.1:" << sipPort_
                                    << ">;regint=0;answermode=auto;audio_codecs=PCMU\n";
  process_.start(dir_, ctrlPort_, /*verbose=*/true);
}

BaresipVideo::~BaresipVideo() {
  process_.stop();
  if (!std::getenv("SIPSTACK_KEEP_PEER_DIR")) std::filesystem::remove_all(dir_);
}

std::string BaresipVideo::uri() const { return "sip:far@127.0.0.1:" + std::to_string(sipPort_); }

std::string BaresipVideo::log() const { return process_.log(); }

}  // namespace sipstack::testing
