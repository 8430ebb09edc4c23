/*
 * Runs a baresip process as the far end of test calls and steers it over a local control
 * connection. The constructor writes a filled-in configuration and an account to a temporary
 * folder, then starts the process on them. Commands go out and events come in as netstrings, and
 * received bytes wait in a buffer until a message is whole. Recordings are looked up in the same
 * folder, which is deleted with the object.
 */
#include "baresip_peer.h"

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace sipstack::testing {

namespace {

// The constructor replaces each @...@ mark, so a new mark needs its own replaceAll there. snd_path
// is the temporary folder, where decodedRecording() and decodedBytes() search.
const char* kConfig = R"(poll_method		epoll
sip_listen		127.0.0.1:@SIP@
sip_trans_def		udp
call_local_timeout	120
call_max_calls		4
audio_player		aubridge,nil
audio_source		ausine,@TONE@
audio_alert		aubridge,nil
ausrc_srate		48000
auplay_srate		48000
ausrc_channels		2
auplay_channels		2
rtp_ports		@RTP0@-@RTP1@
rtcp_mux		no
jitter_buffer_delay	5-10
dns_server		127.0.0.1:53
module_path		/usr/lib/baresip/modules
module			g711.so
module			g722.so
module			gsm.so
module			l16.so
module			ausine.so
module			aubridge.so
module			sndfile.so
module_app		account.so
module_app		menu.so
snd_path		@DIR@
module_app		ctrl_tcp.so
ctrl_tcp_listen		127.0.0.1:@CTRL@
)";

// The string value of "key" in a flat JSON object ("" when absent).
std::string jsonString(const std::string& json, const std::string& key) {
  size_t p = json.find("\"" + key + "\"");
  if (p == std::string::npos) return {};
  p = json.find(':', p);
  if (p == std::string::npos) return {};
  p = json.find('"', p);
  if (p == std::string::npos) return {};
  const size_t end = json.find('"', p + 1);
  return end == std::string::npos ? std::string() : json.substr(p + 1, end - p - 1);
}

}  // namespace

Baresip::Baresip(const std::string& codec, int toneHz) {
  dir_ = makeTempDir("sipstack-baresip");
  sipPort_ = freePort();
  ctrlPort_ = freePort();
  const int rtp = freePort();
  std::string cfg = kConfig;
  replaceAll(cfg, "@SIP@", std::to_string(sipPort_));
  replaceAll(cfg, "@CTRL@", std::to_string(ctrlPort_));
  replaceAll(cfg, "@RTP0@", std::to_string(rtp));
  replaceAll(cfg, "@RTP1@", std::to_string(rtp + 1));
  replaceAll(cfg, "@DIR@", dir_);
  replaceAll(cfg, "@TONE@", std::to_string(toneHz));
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before the process starts.
  std::ofstream(dir_ + "/config") << cfg;
  std::ofstream(dir_ + "/accounts") << "<sip:far@127.0.0.1:" << sipPort_
                                    << ">;regint=0;answermode=auto;audio_codecs=" << codec << "\n";
  process_.start(dir_, ctrlPort_);
}

Baresip::~Baresip() {
  process_.stop();
  std::filesystem::remove_all(dir_);
}

std::string Baresip::uri() const { return "sip:far@127.0.0.1:" + std::to_string(sipPort_); }

// Reads for the whole of `ms` even if events come sooner, but returns at once without a control
// connection. The result holds every event since the start, not just the new ones, so callers
// count afresh each time.
std::vector<std::string> Baresip::events(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (process_.controlFd() >= 0 && std::chrono::steady_clock::now() < end) {
    char tmp[4096];
    const ssize_t n = recv(process_.controlFd(), tmp, sizeof(tmp), 0);
    if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
    // Netstrings: <length>:<json>,
    for (;;) {
      const size_t colon = buf_.find(':');
      if (colon == std::string::npos) break;
      const size_t len = std::stoul(buf_.substr(0, colon));
      // The extra 1 is the closing comma. For "5:hello," colon is 1 and len 5, so 8 bytes must be
      // there; with fewer, the partial message stays for the next recv.
      if (buf_.size() < colon + 1 + len + 1) break;
      const std::string msg = buf_.substr(colon + 1, len);
      buf_.erase(0, colon + 1 + len + 1);
      events_.push_back(jsonString(msg, "type") + " " + jsonString(msg, "param"));
    }
  }
  return events_;
}

void Baresip::command(const std::string& cmd, const std::string& params) {
  const std::string json = "{\"command\":\"" + cmd + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
  // The length counts the JSON alone, without the comma.
  const std::string ns = std::to_string(json.size()) + ":" + json + ",";
  if (process_.controlFd() >= 0) (void)!send(process_.controlFd(), ns.data(), ns.size(), 0);
}

std::string Baresip::decodedRecording() const {
  // Directory order is unspecified, so with several matches any one may be returned.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name.find("dec") != std::string::npos && name.size() > 4 && name.substr(name.size() - 4) == ".wav")
      return e.path().string();
  }
  return {};
}

uint64_t Baresip::decodedBytes() const {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name.find("dec") != std::string::npos && name.size() > 4 && name.substr(name.size() - 4) == ".wav")
      total += e.file_size();
  }
  return total;
}

std::string Baresip::log() const { return process_.log(); }

}  // namespace sipstack::testing
