/*
 * Plays the remote side of a SIP video call against the stack under test, and supplies single RTP
 * packets and frames for tests that inject their own. The call object builds SIP messages as
 * strings, learns the stack's video address from the SDP answer and hands it to one of two
 * senders. A sender owns a thread that paces, encodes and sends pictures while reading RTCP for
 * key frame requests. The test's calls reach that thread through fields under a mutex, picked up
 * at the next picture, and through atomics. So the INVITE has to be answered before a sender is
 * started, and a re-INVITE before the video moves.
 */
#include "raw_video_far_end.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "sipp_peer.h"
#include "video/h264_codec.h"
#include "video/h264_packetizer.h"

namespace sipstack::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Has to match the payload type 97 that sdp() offers for H264/90000.
constexpr uint8_t kPt = 97;
constexpr uint32_t kWidth = 320, kHeight = 240;
// Integer division gives 66666 microseconds; the RTP timestamps advance by exactly 6000 ticks and
// do not follow this rounding.
constexpr auto kFrame = std::chrono::microseconds(1000000 / 15);

// One generator per thread, so the test's thread and the sender threads draw numbers without a
// lock. The seed differs between runs, hence no SSRC, tag or sequence start can be expected by
// value.
std::mt19937& rng() {
  static thread_local std::mt19937 r(std::random_device{}());
  return r;
}

// `address` is in host order and replaces the one loopbackAddress() filled in. Returns -1 on
// failure with nothing left open; otherwise the caller owns the descriptor.
int boundUdp(int port, in_addr_t address = INADDR_LOOPBACK) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopbackAddress(port);
  a.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendRtp(int fd, const sockaddr_in& to, uint32_t ssrc, uint16_t seq, uint32_t ts, bool marker,
             const uint8_t* payload, size_t len) {
  // A fixed 12-byte RTP header: 0x80 is version 2 without padding, extension or CSRC entries. With
  // payload type 97 the second byte is 0x61, or 0xE1 when the marker is set. Sequence number,
  // timestamp and SSRC follow in network byte order.
  std::vector<uint8_t> pkt(12 + len);
  pkt[0] = 0x80;
  pkt[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | kPt);
  pkt[2] = static_cast<uint8_t>(seq >> 8);
  pkt[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) {
    pkt[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    pkt[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  }
  std::copy(payload, payload + len, pkt.begin() + 12);
  sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// The far end's encoder: 320 x 240 at 15 pictures a second; its first
// picture is a key frame.
std::unique_ptr<video::H264Encoder> newEncoder() {
  VidCodecParam p = video::defaultH264Param();
  p.encFmt.width = p.decFmt.width = kWidth;
  p.encFmt.height = p.decFmt.height = kHeight;
  p.encFmt.fpsNum = p.decFmt.fpsNum = 15;
  p.encFmt.fpsDenum = p.decFmt.fpsDenum = 1;
  p.ignoreFmtp = true;
  return std::make_unique<video::H264Encoder>(p, video::H264Limits{});
}

// Both greys differ only in luma. U and V lie one after the other at the end of the buffer, so a
// single fill from u() to the end sets both to 128, which is colourless.
void paint(video::I420Frame& f, Look look) {
  if (look == Look::kBars) {
    video::fillColourBars(f, kWidth, kHeight);
    return;
  }
  f.resize(kWidth, kHeight);
  std::fill(f.y(), f.y() + size_t{kWidth} * kHeight, look == Look::kDark ? kDarkY : kLightY);
  std::fill(f.u(), f.data.data() + f.data.size(), uint8_t{128});
}

}  // namespace

// Inverse of paint(), with tolerance for coding loss. The bars are tried first; a flat grey must
// then pass two tests on every fourth pixel of every fourth row (80 x 60 samples at 320 x 240).
Shown shownIn(const video::I420Frame& f) {
  if (!f.valid()) return Shown::kOther;
  if (video::colourBarsError(f) < 12) return Shown::kBars;
  uint64_t sum = 0, n = 0;
  int lo = 255, hi = 0;
  for (uint32_t y = 0; y < f.height; y += 4)
    for (uint32_t x = 0; x < f.width; x += 4, ++n) {
      const int v = f.y()[size_t{y} * f.width + x];
      sum += static_cast<uint64_t>(v);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  const int mean = static_cast<int>(sum / std::max<uint64_t>(n, 1));
  // The spread is checked before the mean, because a mixture of dark and light could average near
  // one of the greys. A flat picture then counts as dark with a mean of 50 to 70 and as light with
  // 190 to 210.
  if (hi - lo > 24) return Shown::kOther;
  if (std::abs(mean - kDarkY) <= 10) return Shown::kDark;
  if (std::abs(mean - kLightY) <= 10) return Shown::kLight;
  return Shown::kOther;
}

void sendRtpRun(int fd, const sockaddr_in& to, uint32_t ssrc, uint16_t seq, int count, int markerEvery) {
  std::vector<uint8_t> slice(300);
  slice[0] = 0x41;  // a P slice, NRI 2: its body is noise
  // Setting the lowest bit keeps every byte nonzero, so the noise can never contain a start code
  // or an emulation prevention sequence.
  for (size_t i = 1; i < slice.size(); ++i) slice[i] = static_cast<uint8_t>(rng()() | 1);
  const uint32_t ts = rng()();
  for (int k = 0; k < count; ++k) {
    // With markerEvery 3, packets 2, 5 and 8 carry the marker, and the timestamp steps by 6000
    // after each of them: packets 0 to 2 share one, 3 to 5 the next. With 0 no packet is marked
    // and each one gets a timestamp of its own.
    const bool marker = markerEvery > 0 && k % markerEvery == markerEvery - 1;
    sendRtp(fd, to, ssrc, static_cast<uint16_t>(seq + k), ts + 6000u * static_cast<uint32_t>(k / std::max(markerEvery, 1)),
            marker, slice.data(), slice.size());
  }
}

// Empty when the encoder fails or its first picture is not a key frame, so callers should check
// before indexing.
std::vector<video::RtpPayload> keyFramePair(Look look) {
  video::I420Frame picture;
  paint(picture, look);
  std::vector<uint8_t> au;
  bool key = false;
  if (!newEncoder()->encode(picture, au, key) || !key) return {};
  // The parameter sets (SPS, PPS) in one packet, the rest in the other.
  std::vector<uint8_t> params, rest;
  for (const video::NalUnit& n : video::splitAnnexB(au.data(), au.size())) {
    const uint8_t type = n.data[0] & 0x1F;
    auto& part = type == 7 || type == 8 ? params : rest;
    // The start code is put back in front of each unit, as the packetizer is given Annex B data
    // here just as in sendPicture().
    part.insert(part.end(), {0, 0, 0, 1});
    part.insert(part.end(), n.data, n.data + n.size);
  }
  const video::H264Packetizer packetizer(1200);
  std::vector<video::RtpPayload> out = packetizer.packetize(params.data(), params.size());
  for (video::RtpPayload& p : packetizer.packetize(rest.data(), rest.size())) out.push_back(std::move(p));
  // The two packetize() calls know nothing of each other, so the marker is set anew over the
  // joined list: only the last payload ends the frame.
  for (video::RtpPayload& p : out) p.marker = &p == &out.back();
  return out;
}

void sendRtpFrame(int fd, const sockaddr_in& to, uint32_t ssrc, uint16_t seq, uint32_t ts,
                  const std::vector<video::RtpPayload>& payloads) {
  // The sequence number wraps at 16 bits, 65535 being followed by 0; all packets share one
  // timestamp because they form one picture.
  for (size_t i = 0; i < payloads.size(); ++i)
    sendRtp(fd, to, ssrc, static_cast<uint16_t>(seq + i), ts, i + 1 == payloads.size(), payloads[i].data.data(),
            payloads[i].data.size());
}

// ------------------------------------------------------------------ H264Sender

H264Sender::H264Sender(in_addr_t address) {
  // RTCP needs the port right above RTP, so both binds must succeed together. If either fails,
  // both descriptors are released and another pair is tried, at most five times.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int p = freePort(2);
    rtpFd_ = boundUdp(p, address);
    rtcpFd_ = boundUdp(p + 1, address);
    if (rtpFd_ >= 0 && rtcpFd_ >= 0) {
      port_ = p;
    } else {
      if (rtpFd_ >= 0) close(rtpFd_);
      if (rtcpFd_ >= 0) close(rtcpFd_);
      rtpFd_ = rtcpFd_ = -1;
    }
  }
  // Started last, once the descriptors are settled, since the thread reads them without the lock.
  // It runs even when no port was found; it then sends nothing and just sleeps in readRtcp().
  thread_ = std::thread([this] { run(); });
}

// The join comes before the closes, so the thread never touches a closed descriptor. It sees quit_
// within about one wait of at most 50 ms.
H264Sender::~H264Sender() {
  quit_ = true;
  thread_.join();
  if (rtpFd_ >= 0) close(rtpFd_);
  if (rtcpFd_ >= 0) close(rtcpFd_);
}

void H264Sender::start(const sockaddr_in& to, Look look, int keyEvery) {
  std::lock_guard<std::mutex> l(m_);
  to_ = to;
  look_ = look;
  keyEvery_ = keyEvery;
  keyFramePackets_ = 0;
  answerKeyRequests_ = true;
  // A restart still pending belongs to the previous source and must not cut off this one.
  restart_.reset();
  sending_ = true;
  // The encoder belongs to the thread, so it is not replaced here; sendPicture() does that when it
  // finds the flag.
  fresh_ = true;
  pictures_ = 0;  // counted for the new source from here on
}

void H264Sender::restartAfter(std::chrono::milliseconds gap, Look look, size_t keyFramePackets,
                              bool answerKeyRequests) {
  std::lock_guard<std::mutex> l(m_);
  // Only recorded here and acted on at the end of sendPicture(). A second call before that
  // replaces the first.
  restart_ = Restart{gap, look, keyFramePackets, answerKeyRequests};
}

// A picture already past its check of sending_ may still go out. Reports stop too, while incoming
// packets go on being counted.
void H264Sender::stop() {
  std::lock_guard<std::mutex> l(m_);
  sending_ = false;
}

std::vector<H264Sender::Clock::time_point> H264Sender::keyRequests() const {
  std::lock_guard<std::mutex> l(m_);
  return keyRequests_;
}

void H264Sender::sendReports(uint32_t ssrc) {
  std::lock_guard<std::mutex> l(m_);
  reports_ = true;
  reportSsrc_ = ssrc;
}

// Reads without blocking until the socket is empty. The contents are dropped; only the number of
// datagrams matters.
void H264Sender::drainRtp() {
  uint8_t buf[2048];
  while (rtpFd_ >= 0 && recv(rtpFd_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++rtpReceived_;
}

void H264Sender::sendReport() {
  sockaddr_in to;
  uint32_t ssrc;
  {
    // Settings are copied under the lock and the packet is sent after its release, so the test's
    // calls do not wait on the socket.
    std::lock_guard<std::mutex> l(m_);
    if (!reports_ || !sending_ || rtcpFd_ < 0) return;
    to = to_;
    ssrc = reportSsrc_ ? reportSsrc_ : ssrc_.load();
  }
  to.sin_port = htons(static_cast<uint16_t>(ntohs(to.sin_port) + 1));
  // An RTCP receiver report (type 201) with no report blocks. Its length field is 1, the number of
  // 32-bit words minus one, which makes 8 bytes.
  const uint8_t rr[8] = {0x80, 201, 0, 1, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                         static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  sendto(rtcpFd_, rr, sizeof(rr), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// One loop does all the sender's work, and the wait inside readRtcp() is what paces it.
void H264Sender::run() {
  auto next = Clock::now();
  while (!quit_) {
    const auto now = Clock::now();
    if (now >= next) {
      if (const std::optional<Clock::duration> gap = sendPicture()) {
        next = Clock::now() + *gap;  // from the old source's last picture
      } else {
        next += kFrame;
        if (next < now) next = now + kFrame;  // fell behind (a loaded machine): no burst to catch up
      }
    }
    drainRtp();
    if (now >= nextReport_) {
      sendReport();
      // Moves on even when sendReport() sent nothing, so reports switched on later begin within
      // roughly a quarter of a second.
      nextReport_ = now + std::chrono::milliseconds(250);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // A picture that is overdue gives a wait of 0. The cap of 50 ms keeps quit_ and the report
    // timer served during a long restart gap.
    readRtcp(static_cast<int>(std::clamp<int64_t>(wait, 0, 50)));
  }
}

// PLI (payload-specific feedback, FMT 1), FIR (FMT 4) and the older FIR
// packet, anywhere in a compound packet.
void H264Sender::readRtcp(int waitMs) {
  // Without a socket there is nothing to poll, and returning at once would make run() spin.
  if (rtcpFd_ < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return;
  }
  pollfd p{rtcpFd_, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return;
  uint8_t buf[2048];
  const ssize_t n = recv(rtcpFd_, buf, sizeof(buf), MSG_DONTWAIT);
  if (n >= 0) ++rtcpReceived_;
  for (ssize_t pos = 0; n > 0 && pos + 4 <= n;) {
    const uint8_t fmt = buf[pos] & 0x1f, pt = buf[pos + 1];
    // The length field counts 32-bit words minus one: a PLI carries 2, giving 12 bytes. The result
    // is at least 4, so the walk always advances, even over a zero length.
    const size_t len = (static_cast<size_t>(buf[pos + 2] << 8 | buf[pos + 3]) + 1) * 4;
    if ((pt == 206 && (fmt == 1 || fmt == 4)) || pt == 192) {
      // Several requests between two pictures merge into one key frame through this flag, yet each
      // is listed with its time.
      keyAsked_ = true;
      std::lock_guard<std::mutex> l(m_);
      keyRequests_.push_back(Clock::now());
    }
    pos += static_cast<ssize_t>(len);
  }
}

std::optional<H264Sender::Clock::duration> H264Sender::sendPicture() {
  sockaddr_in to;
  int keyEvery;
  size_t keyFramePackets;
  bool answerKeyRequests;
  {
    std::lock_guard<std::mutex> l(m_);
    if (!sending_ || rtpFd_ < 0) return std::nullopt;
    to = to_;
    keyEvery = keyEvery_;
    keyFramePackets = keyFramePackets_;
    answerKeyRequests = answerKeyRequests_;
    // Done under the lock because look_ is shared. The random SSRC, sequence number and timestamp
    // make the source unrelated to the one before, and a request meant for the old source is
    // dropped.
    if (fresh_) {
      fresh_ = false;
      enc_ = newEncoder();
      paint(picture_, look_);
      ssrc_ = rng()();
      seq_ = static_cast<uint16_t>(rng()());
      ts_ = rng()();
      keyAsked_ = false;
    }
  }
  // The exchange stands first so that a request is used up even when it is not to be answered.
  const bool asked = keyAsked_.exchange(false) && answerKeyRequests;
  // pictures_ starts at 0 for each source, so keyEvery 30 asks for a key frame at pictures 0, 30,
  // 60 and so on.
  if (asked || (keyEvery > 0 && pictures_ % static_cast<uint64_t>(keyEvery) == 0)) enc_->requestKeyFrame();
  std::vector<uint8_t> au;
  bool key = false;
  // Encoding happens outside the lock, so that the test's thread is not held up. On failure the
  // timestamp and picture count stay put and a pending restart keeps waiting.
  if (!enc_->encode(picture_, au, key)) return std::nullopt;
  const video::H264Packetizer packetizer(1200);
  std::vector<video::RtpPayload> payloads = packetizer.packetize(au.data(), au.size());
  // Filler data (NAL unit type 12, skipped by decoders), each in a packet
  // of its own, until the key frame takes the packets asked for.
  while (key && payloads.size() < keyFramePackets) {
    // One filler unit is its header byte 12, 1000 bytes of 0xFF and the closing 0x80. The whole
    // access unit is then packetized again, so the markers come from a single pass over the
    // complete frame.
    au.insert(au.end(), {0, 0, 0, 1, 12});
    au.insert(au.end(), 1000, 0xFF);
    au.push_back(0x80);
    payloads = packetizer.packetize(au.data(), au.size());
  }
  for (const video::RtpPayload& p : payloads)
    sendRtp(rtpFd_, to, ssrc_, seq_++, ts_, p.marker, p.data.data(), p.data.size());
  // The 90 kHz video clock advances 6000 ticks per picture.
  ts_ += 90000 / 15;
  ++pictures_;
  std::lock_guard<std::mutex> l(m_);
  if (!restart_) return std::nullopt;
  // The camera restarts: a new source after the gap.
  const Restart r = *restart_;
  restart_.reset();
  look_ = r.look;
  keyFramePackets_ = r.keyFramePackets;
  answerKeyRequests_ = r.answerKeyRequests;
  // The new source sends no periodic key frames, even if start() had asked for them.
  keyEvery_ = 0;
  fresh_ = true;
  pictures_ = 0;
  return r.gap;
}

// ------------------------------------------------------------------ RawVideoFarEnd

RawVideoFarEnd::RawVideoFarEnd() {
  // The audio socket holds the port named in the SDP; no audio is sent or read on it here.
  audioPort_ = freePort(2);
  audioFd_ = boundUdp(audioPort_);
  // Call-ID and From tag are made once per object, since the re-INVITE and BYE must carry the same
  // ones to belong to the dialog.
  callId_ = "far-" + std::to_string(rng()()) + "@127.0.0.1";
  fromTag_ = std::to_string(rng()());
}

RawVideoFarEnd::~RawVideoFarEnd() {
  hangup();
  if (audioFd_ >= 0) close(audioFd_);
}

// The CSeq number serves as the SDP session version, so it rises with every new offer.
std::string RawVideoFarEnd::sdp(int version, int videoPort) const {
  return "v=0\r\no=- 1 " + std::to_string(version) +
         " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=audio " +
         std::to_string(audioPort_) +
         " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n"
         "m=video " +
         std::to_string(videoPort) + " " + videoProfile_ +
         " 97\r\na=rtpmap:97 H264/90000\r\n"
         "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\na=sendonly\r\n";
}

// Sends the INVITE, waits for its final answer, ACKs a 200. "" on a 200.
std::string RawVideoFarEnd::invite(int cseq, int videoPort, std::string& answer) {
  const std::string me = "127.0.0.1:" + std::to_string(sip_.port());
  const std::string target = "sip:" + user_ + "@127.0.0.1:" + std::to_string(sipPort_);
  const std::string body = sdp(cseq, videoPort);
  // Captures by reference: the first INVITE goes out without a To tag, while the ACK built after
  // the answer picks up the tag stored in toTag_ by then. Each request gets its own branch, as an
  // ACK for a 200 is a transaction of its own.
  auto request = [&](const std::string& method, const std::string& uri, const std::string& content) {
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=z9hG4bK-" + std::to_string(rng()()) +
           "\r\nFrom: <sip:far@" + me + ">;tag=" + fromTag_ + "\r\nTo: <" + target + ">" +
           (toTag_.empty() ? "" : ";tag=" + toTag_) + "\r\nCall-ID: " + callId_ +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:far@" + me +
           ">\r\nMax-Forwards: 70\r\n" + (content.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
  };
  if (!sip_.connect(sipPort_) || !sip_.send(request("INVITE", target, body))) return "the INVITE was not sent";
  const auto end = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Recomputed from one deadline, so provisional answers cannot stretch the wait beyond 10
    // seconds in total.
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return "no final answer to the INVITE";
    answer = sip_.waitFor("SIP/2.0 ", left);
    if (answer.empty()) return "no final answer to the INVITE";
    // Passes over provisional answers such as 100 or 180, and answers that belong to another CSeq,
    // for instance a repeated 200 for the earlier INVITE.
    if (headerOf(answer, "CSeq") != std::to_string(cseq) + " INVITE" || statusOf(answer) < 200) continue;
    break;
  }
  if (statusOf(answer) != 200) return "the INVITE was answered " + std::to_string(statusOf(answer));
  stackAnswer_ = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
  const std::string toHeader = headerOf(answer, "To");
  const size_t tag = toHeader.find(";tag=");
  // Cuts the tag at the next parameter: ";tag=ab;x=1" gives "ab". With no further semicolon the
  // length is huge and substr() stops at the end of the string.
  if (tag != std::string::npos) toTag_ = toHeader.substr(tag + 5, toHeader.find(';', tag + 5) - tag - 5);
  const std::string contact = headerOf(answer, "Contact");
  const size_t lt = contact.find('<'), gt = contact.find('>');
  // The ACK for a 200 goes to the URI in the answer's Contact; without a bracketed one, the
  // INVITE's target is used.
  const std::string ackUri = lt != std::string::npos && gt > lt ? contact.substr(lt + 1, gt - lt - 1) : target;
  if (!sip_.send(request("ACK", ackUri, ""))) return "the ACK was not sent";
  // Where the stack takes video.
  const size_t m = answer.find("m=video ");
  if (m == std::string::npos) return "the answer has no video";
  // Skips the 8 characters of "m=video " and reads up to the space after the port. Port 0 is how
  // SDP declines a stream.
  const int port = std::atoi(answer.c_str() + m + 8);
  if (port <= 0) return "the answer declines video";
  stackVideo_ = loopbackAddress(port);
  return "";
}

std::string RawVideoFarEnd::call(const std::string& user, int sipPort, Look look) {
  user_ = user;
  sipPort_ = sipPort;
  // The second sender is checked already here because moveVideo() will offer its port.
  if (sender(0).rtpPort() == 0 || sender(1).rtpPort() == 0 || audioFd_ < 0) return "no free ports";
  std::string answer;
  cseq_ = 1;
  const std::string err = invite(cseq_, sender(0).rtpPort(), answer);
  if (!err.empty()) return err + "\n" + answer;
  // Set only once the call stands; hangup() sends a BYE on the strength of it.
  inCall_ = true;
  current_ = 0;
  sender(0).start(stackVideo_, look);
  return "";
}

std::string RawVideoFarEnd::moveVideo(Look look, bool keepOld) {
  std::string answer;
  const std::string err = invite(++cseq_, sender(1).rtpPort(), answer);
  if (!err.empty()) return err + "\n" + answer;
  // The first sender stops only after the move is accepted. If the re-INVITE fails, it goes on
  // sending and stays the current one.
  if (!keepOld) sender(0).stop();
  current_ = 1;
  sender(1).start(stackVideo_, look);
  return "";
}

// May be called repeatedly: inCall_ lets the BYE out once per call, and the destructor relies on
// that. The senders are stopped in any case.
void RawVideoFarEnd::hangup() {
  senders_[0].stop();
  senders_[1].stop();
  if (!inCall_) return;
  inCall_ = false;
  const std::string me = "127.0.0.1:" + std::to_string(sip_.port());
  const std::string target = "sip:" + user_ + "@127.0.0.1:" + std::to_string(sipPort_);
  // A new request in the dialog needs a CSeq above that of the last INVITE.
  ++cseq_;
  sip_.send("BYE " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=z9hG4bK-" + std::to_string(rng()()) +
            "\r\nFrom: <sip:far@" + me + ">;tag=" + fromTag_ + "\r\nTo: <" + target + ">;tag=" + toTag_ +
            "\r\nCall-ID: " + callId_ + "\r\nCSeq: " + std::to_string(cseq_) +
            " BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
  // Waits at most 3 seconds and ignores the outcome, so a stack that does not answer cannot hang
  // the test.
  sip_.waitFor("SIP/2.0 200", 3000);
}

}  // namespace sipstack::testing
