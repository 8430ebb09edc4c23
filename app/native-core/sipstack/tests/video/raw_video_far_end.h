// A far end of video calls in the test's hands, for what no phone does on
// purpose: its SIP goes over a raw UDP peer (INVITE offering video it only
// sends, ACK, a re-INVITE moving the video to another port, BYE), its RTP
// leaves from sockets of its own, so that the test can send stray packets
// from the very address the call negotiated, restart the source, or keep an
// old port sending after the move.
//
// The pictures are H.264 of the stack's own encoder and packetiser, 15 a
// second at 320 x 240, each source showing one look (the colour bars, or a
// flat grey), so that the receiver's pictures tell whose they are. Each
// sender answers a PLI or FIR on its RTCP socket with a key frame (unless
// told not to: a far end that never does), and counts them with the time
// they came.
//
// On 127.0.0.1 on free ports; every wait is bounded. Methods are called from
// the test's thread; the counters may be read at any time.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raw_sip_peer.h"
#include "video/h264_packetizer.h"
#include "video/video_frame.h"

namespace sipstack::video {
class H264Encoder;
}

namespace sipstack::testing {

enum class Look { kBars, kDark, kLight };
inline constexpr uint8_t kDarkY = 60, kLightY = 200;

// What a decoded picture shows: the bars, one of the flat greys, or
// something else (a damaged picture, a mixture).
enum class Shown { kBars, kDark, kLight, kOther };
Shown shownIn(const video::I420Frame& f);

// What a stream shows, picture by picture (shared with the stream's decoded
// picture observer, which may outlive a test by a moment).
struct Shows {
  std::mutex m;
  std::vector<Shown> seen;
  void add(const video::I420Frame& f) {
    const Shown s = testing::shownIn(f);
    std::lock_guard<std::mutex> l(m);
    seen.push_back(s);
  }
  size_t count(Shown s) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), s));
  }
  size_t size() {
    std::lock_guard<std::mutex> l(m);
    return seen.size();
  }
  // Pictures of `s` from picture `from` on.
  size_t countFrom(size_t from, Shown s) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<size_t>(
        std::count(seen.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen.size())), seen.end(), s));
  }
  // Pictures of `s` from the first one of `after` on, looking from picture `from`.
  size_t countAfterFirst(size_t from, Shown s, Shown after) {
    std::lock_guard<std::mutex> l(m);
    auto first = std::find(seen.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen.size())), seen.end(), after);
    return static_cast<size_t>(std::count(first, seen.end(), s));
  }
};

// H.264 from one RTP socket (and its RTCP socket one port above), 15
// pictures a second, from a thread of its own. It counts what comes to its
// two sockets, and may send RTCP receiver reports from its RTCP socket.
// Its sockets are on 127.0.0.1 unless told (all of 127.0.0.0/8 is the
// loopback's).
class H264Sender {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds on free ports of `address` (host order); rtpPort() is 0 when that
  // failed.
  explicit H264Sender(in_addr_t address = INADDR_LOOPBACK);
  ~H264Sender();
  H264Sender(const H264Sender&) = delete;
  H264Sender& operator=(const H264Sender&) = delete;

  int rtpPort() const { return port_; }
  int rtpFd() const { return rtpFd_; }
  // Sends from now on to `to` as a new source (a new SSRC, numbering and
  // encoder: its first picture is a key frame) showing `look`; besides the
  // key frames asked for, one every keyEvery pictures (0: none).
  void start(const sockaddr_in& to, Look look, int keyEvery = 0);
  // The camera restarts: after the current source's next picture nothing
  // is sent for `gap`, then a new source (as start() makes one) shows
  // `look`. Its key frames are padded with filler data NAL units after the
  // picture to keyFramePackets packets (when more than they take); PLI and
  // FIR get a key frame only when answerKeyRequests (they are counted
  // either way). While sending.
  void restartAfter(std::chrono::milliseconds gap, Look look, size_t keyFramePackets, bool answerKeyRequests);
  void stop();
  uint32_t ssrc() const { return ssrc_.load(); }
  // Pictures sent by the current source.
  uint64_t pictures() const { return pictures_.load(); }
  // PLIs and FIRs that came to the RTCP socket.
  std::vector<Clock::time_point> keyRequests() const;
  // Datagrams that came to the RTP socket and to the RTCP socket so far.
  uint64_t rtpReceived() const { return rtpReceived_.load(); }
  uint64_t rtcpReceived() const { return rtcpReceived_.load(); }
  // From now on, while it sends, a receiver report four times a second to
  // the RTCP port of where it sends (one above), naming `ssrc` as its
  // sender (0: its current source).
  void sendReports(uint32_t ssrc = 0);

 private:
  void run();
  void readRtcp(int waitMs);
  // Sends the next picture; when the camera restarts after it, the gap
  // before the new source's first.
  std::optional<Clock::duration> sendPicture();
  void drainRtp();
  void sendReport();

  int rtpFd_ = -1, rtcpFd_ = -1, port_ = 0;
  std::thread thread_;
  std::atomic<bool> quit_{false};

  mutable std::mutex m_;
  // Guarded by m_: what start() sets for the thread.
  bool sending_ = false;
  bool fresh_ = false;  // a new source: the thread makes a new encoder
  sockaddr_in to_{};
  Look look_ = Look::kBars;
  int keyEvery_ = 0;
  size_t keyFramePackets_ = 0;  // 0: key frames as encoded
  bool answerKeyRequests_ = true;
  struct Restart {
    Clock::duration gap;
    Look look;
    size_t keyFramePackets;
    bool answerKeyRequests;
  };
  std::optional<Restart> restart_;  // due after the next picture
  std::vector<Clock::time_point> keyRequests_;
  bool reports_ = false;
  uint32_t reportSsrc_ = 0;

  // The thread's own: the current source's encoder, picture and numbering.
  std::unique_ptr<video::H264Encoder> enc_;
  video::I420Frame picture_;
  uint16_t seq_ = 0;
  uint32_t ts_ = 0;

  std::atomic<uint32_t> ssrc_{0};
  std::atomic<uint64_t> pictures_{0};
  std::atomic<bool> keyAsked_{false};
  std::atomic<uint64_t> rtpReceived_{0}, rtcpReceived_{0};
  Clock::time_point nextReport_{};  // the thread's
};

// Stray RTP (a 300-byte P slice, pt 97) from socket fd to `to`: `count`
// packets in sequence under ssrc from seq on, every markerEvery-th one
// ending a frame (0: none).
void sendRtpRun(int fd, const sockaddr_in& to, uint32_t ssrc, uint16_t seq, int count, int markerEvery);
// One picture showing `look` as RTP payloads: a key frame of a fresh
// encoder, its parameter sets in one packet and the picture in the other.
std::vector<video::RtpPayload> keyFramePair(Look look);
// Payloads as one frame's RTP (pt 97, the last one marked) from socket fd
// to `to`, under ssrc from seq on.
void sendRtpFrame(int fd, const sockaddr_in& to, uint32_t ssrc, uint16_t seq, uint32_t ts,
                  const std::vector<video::RtpPayload>& payloads);

class RawVideoFarEnd {
 public:
  RawVideoFarEnd();
  ~RawVideoFarEnd();  // hangs up when in a call
  RawVideoFarEnd(const RawVideoFarEnd&) = delete;
  RawVideoFarEnd& operator=(const RawVideoFarEnd&) = delete;

  // Calls `user` at the stack's SIP port on 127.0.0.1 with audio and H.264
  // video it only sends (from its first sender), waits for the answer
  // (bounded) and ACKs it; then sends pictures of `look`. "" when the call
  // stands, else what went wrong.
  std::string call(const std::string& user, int sipPort, Look look);
  // A re-INVITE moving the video to the second sender; once answered, that
  // one sends `look` as a new source. The first one goes on sending when
  // keepOld (what a third party could do from the old address).
  std::string moveVideo(Look look, bool keepOld);
  void hangup();

  H264Sender& sender() { return senders_[current_]; }
  H264Sender& sender(int i) { return senders_[i]; }
  // Where the stack takes our video (from its answer).
  const sockaddr_in& stackVideo() const { return stackVideo_; }
  // The profile of the video line we offer from the next INVITE on.
  void setVideoProfile(const std::string& profile) { videoProfile_ = profile; }
  // The SDP of the stack's last 200.
  const std::string& stackAnswer() const { return stackAnswer_; }

 private:
  std::string invite(int cseq, int videoPort, std::string& answer);
  std::string sdp(int version, int videoPort) const;

  RawSipPeer sip_{RawSipPeer::Transport::kUdp};
  H264Sender senders_[2];
  int current_ = 0;
  int audioFd_ = -1, audioPort_ = 0;
  int sipPort_ = 0;
  std::string user_, callId_, fromTag_, toTag_, contact_;
  int cseq_ = 0;
  bool inCall_ = false;
  sockaddr_in stackVideo_{};
  std::string videoProfile_ = "RTP/AVP";
  std::string stackAnswer_;
};

}  // namespace sipstack::testing
