// One call's video over RTP: pictures from the camera are encoded (H.264),
// packetised and sent; received packets are put together, decoded and
// handed to the call's stream window. The camera is taken through its
// preview window, so the call's self-view shows what is sent. RTCP PLI and
// FIR from the remote ask our encoder for a key frame; our decoder's missing
// key frames go out as PLI.
//
// Who may send to the stream: RTP is taken only from the remote's RTP
// address and port of the current offer/answer, RTCP only from its RTCP
// address and port (its a=rtcp, else the RTP port + 1); both change with
// every offer/answer that names another remote, and while the remote's
// address is unknown nothing is taken. A far end that sends from another
// address or port than it announces is followed by the rule of
// media/source_latch.h, RTP and RTCP each on its own: while the remote is
// silent (300 ms for RTP, 8 s for RTCP, counted from its last packet or
// from the last offer/answer), a sender of 10 RTP packets in sequence of
// our H.264 payload type, or of 2 valid RTCP packets in a row naming the
// SSRC of the video followed, becomes the remote: its packets are taken
// (RTP from the candidate's run on, the packets held of it replayed first),
// our RTP or RTCP go to it, and the depacketiser is told that the remote
// moved. Once a source was heard (the announced remote, or one latched
// onto), only a sender on its IP address may become the remote, until an
// offer/answer names another remote; the announced remote takes its place
// back with its first packet at any time. A remote that keeps sending is
// never latched away from. Each latch logs one line and is counted.
// Everything else is dropped as it is read, before libre's RTP and RTCP
// code parses it (no log line, no RTCP member, no PLI, FIR or BYE from a
// third party), and counted.
// From the remote's address, a packet of another source or numbering waits
// on probation in the depacketiser (see H264Depacketizer), and libre's RTCP
// session only sees packets of the source followed (a source left behind
// is taken out of it: it has room for eight). A restart (a new source
// followed) logs one line, sends one PLI and reports a missing key frame;
// restarts are at most one a second, runs held back by that limit are
// counted and shown in the stream's summary line.
//
// Threads:
// - created, updated and stopped on the re loop thread, where RTP and RTCP
//   arrive;
// - onFrame() runs on the capture port's thread: it encodes and sends (the
//   only thread sending RTP on the socket);
// - a decode thread of the stream decodes, renders and reports decoder
//   events to the EventFn (which must not block for long); a restart of
//   the remote's source is reported from the loop thread as a missing key
//   frame;
// - the transmit controls and sendKeyFrame() may be called from any thread
//   other than the capture thread.
// Lock order: ctrlMutex_ before txMutex_; rxMutex_ is a leaf.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "media/source_latch.h"
#include "sipstack/video_codec.h"
#include "video/h264_codec.h"
#include "video/h264_packetizer.h"
#include "video/video_ports.h"

struct rtp_sock;
struct rtp_header;
struct udp_helper;
struct rtcp_msg;
struct mbuf;
struct sa;

namespace sipstack::video {

// The result of an offer/answer for the video stream.
struct NegotiatedVideo {
  std::string remoteAddr;  // IPv4 literal
  uint16_t remoteRtpPort = 0;
  uint16_t remoteRtcpPort = 0;   // 0: remoteRtpPort + 1
  std::string remoteRtcpAddr;    // IPv4 literal; empty: remoteAddr
  int txPayloadType = -1;  // the remote's payload type for H.264
  int rxPayloadType = -1;  // ours
  std::string remoteFmtp; // the remote's H.264 fmtp: its level and limits
  bool send = false;       // we may send (the remote receives)
  bool recv = false;       // the remote sends (we receive)
  VidCodecParam param;     // our codec settings
  int captureDevice = 0;
  int renderDevice = 0;
  bool autoTransmit = true;  // start the camera with the stream
  bool autoShow = true;      // render what arrives
  bool sendPli = true;       // ask the remote for key frames with RTCP PLI
};

struct VideoStreamStats {
  uint64_t framesCaptured = 0, framesEncoded = 0, keyFramesSent = 0, rtpSent = 0;
  uint64_t rtpReceived = 0, framesDecoded = 0, plisSent = 0, keyRequestsReceived = 0;
  uint64_t sourceRestarts = 0;  // the remote's source or numbering changed
  uint64_t strays = 0;          // packets of another source or numbering put on probation
  uint64_t restartsHeldBack = 0;  // new sources due to be followed that waited for the restart limit
  uint64_t rtpForeign = 0, rtcpForeign = 0;  // dropped: not from the remote's address
  uint64_t rtpLatches = 0, rtcpLatches = 0;  // senders latched onto (media/source_latch.h)
  uint32_t encodeWidth = 0, encodeHeight = 0;
};

class VideoStream final : public FrameSink {
 public:
  using EventFn = std::function<void(const H264Decoder::Event&)>;
  using FrameObserver = std::function<void(const I420Frame&)>;

  // Binds RTP/RTCP on localIp (a port pair from the stack's range). Throws
  // Error when no pair is free.
  VideoStream(const std::string& localIp, EventFn onEvent);
  ~VideoStream() override;
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  uint16_t localRtpPort() const { return localPort_; }
  // Starts the stream or applies a new offer/answer.
  void update(const NegotiatedVideo& n);
  // Stops capture, decoding and rendering and closes the socket.
  void stop();

  // Camera on or off for this stream (no renegotiation).
  void startTransmit();
  void stopTransmit();
  void changeCaptureDevice(int devId);
  void sendKeyFrame();
  bool transmitting() const { return transmitting_.load(); }
  int captureDevice() const { return captureDev_.load(); }
  // The stream window showing the remote's video, PJSUA_INVALID_ID while
  // there is none (not receiving, or not shown).
  int incomingWindowId() const { return incomingWin_.load(); }

  // Decoded pictures, besides the render port (tests, benchmarks).
  void setDecodedFrameObserver(FrameObserver fn);
  // Drops received packets whose sequence number fn rejects (tests).
  void setReceiveFilterForTest(std::function<bool(uint16_t seq)> fn);
  VideoStreamStats stats() const;

  void onFrame(const I420Frame& frame) override;

 private:
  static void rtpHandler(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb, void* arg);
  static void rtcpHandler(const struct sa* src, struct rtcp_msg* msg, void* arg);
  // Run first on every datagram read from the RTP / RTCP socket; true: it
  // was handled here (dropped or taken), libre's RTP layer never sees it.
  static bool rtpRecvHelper(struct sa* src, struct mbuf* mb, void* arg);
  static bool rtcpRecvHelper(struct sa* src, struct mbuf* mb, void* arg);
  bool admitRtp(const struct sa& src, struct mbuf* mb);
  void holdCandidate(const media::SourceLatch::Verdict& v, struct mbuf* mb);
  void followLatch(const media::SourceLatch::Verdict& v, const struct sa& src);
  void setRemote(const NegotiatedVideo& n);
  void forgetSource(uint32_t ssrc);
  void onRtp(const struct rtp_header* hdr, struct mbuf* mb);
  void decodeLoop();
  void openCaptureLocked() REQUIRES(ctrlMutex_);
  void closeCaptureLocked() REQUIRES(ctrlMutex_);
  void sendPli();

  const EventFn onEvent_;
  struct rtp_sock* rtp_ = nullptr;
  struct udp_helper* rtpHelper_ = nullptr;   // on rtp_'s sockets, released before it
  struct udp_helper* rtcpHelper_ = nullptr;
  uint16_t localPort_ = 0;
  // Loop thread: whose RTP and RTCP are taken (the remote the offer/answer
  // names, or a sender latched onto; none: nothing is taken), where our
  // RTCP goes (null: nowhere), and a candidate's RTP packets of its run,
  // held by its place in rtpLatch_ for a replay when it is latched onto (at
  // most kRtp.run - 1 of at most 2 KiB each).
  media::SourceLatch rtpLatch_{media::SourceLatch::kRtp};
  media::SourceLatch rtcpLatch_{media::SourceLatch::kRtcp};
  std::unique_ptr<struct sa> rtcpPeer_;
  std::array<std::vector<std::vector<uint8_t>>, media::SourceLatch::kCandidates> held_;
  std::unique_ptr<struct sa> lastRtpPeer_;  // the last one known (a new one: a new source may follow)
  std::atomic<bool> stopped_{false};

  // Transmit side.
  common::Mutex ctrlMutex_ ACQUIRED_BEFORE(txMutex_);
  std::unique_ptr<CapturePort> capture_ GUARDED_BY(ctrlMutex_);
  bool wantTransmit_ GUARDED_BY(ctrlMutex_) = false;
  NegotiatedVideo current_ GUARDED_BY(ctrlMutex_);
  std::atomic<bool> transmitting_{false};
  std::atomic<int> captureDev_{-3};
  common::Mutex txMutex_;
  std::unique_ptr<H264Encoder> encoder_ GUARDED_BY(txMutex_);
  std::unique_ptr<H264Packetizer> packetizer_ GUARDED_BY(txMutex_);
  std::unique_ptr<struct sa> txRemote_ GUARDED_BY(txMutex_);
  bool txSend_ GUARDED_BY(txMutex_) = false;
  uint8_t txPt_ GUARDED_BY(txMutex_) = 0;
  struct mbuf* txBuf_ GUARDED_BY(txMutex_) = nullptr;
  uint64_t firstCaptureUs_ GUARDED_BY(txMutex_) = 0;
  uint64_t nextDueUs_ GUARDED_BY(txMutex_) = 0;
  uint32_t tsBase_ GUARDED_BY(txMutex_) = 0;
  std::vector<uint8_t> au_ GUARDED_BY(txMutex_);
  I420Frame scaled_ GUARDED_BY(txMutex_);  // a picture of another size, at the encoder's
  std::atomic<bool> keyRequested_{false};

  // Receive side: loop thread.
  H264Depacketizer depacketizer_;
  std::atomic<int> rxPt_{-1};
  std::atomic<bool> recv_{false};
  std::atomic<uint32_t> remoteSsrc_{0};
  std::atomic<bool> sendPliOn_{true};
  common::Mutex rxMutex_;
  std::function<bool(uint16_t)> rxFilter_ GUARDED_BY(rxMutex_);

  // Loop thread -> decode thread.
  std::mutex qMutex_;
  std::condition_variable qCv_;
  std::deque<AccessUnit> queue_;  // guarded by qMutex_
  bool qStop_ = false;            // guarded by qMutex_
  bool qDropped_ = false;         // guarded by qMutex_: units were dropped, the next is incomplete
  MediaFormatVideo decFmt_;       // guarded by qMutex_ until the thread starts
  std::thread decodeThread_;
  // The incoming video's stream window and its render port: opened before
  // the decode thread starts, closed after it ends.
  std::shared_ptr<RenderPort> render_;
  std::atomic<int> incomingWin_{-1};
  FrameObserver observer_;             // guarded by observerMutex_
  std::mutex observerMutex_;

  std::atomic<uint64_t> framesCaptured_{0}, framesEncoded_{0}, keyFramesSent_{0}, rtpSent_{0};
  std::atomic<uint64_t> rtpReceived_{0}, framesDecoded_{0}, plisSent_{0}, keyRequestsReceived_{0};
  std::atomic<uint64_t> sourceRestarts_{0}, strays_{0}, restartsHeldBack_{0}, rtpForeign_{0}, rtcpForeign_{0};
  std::atomic<uint64_t> rtpLatches_{0}, rtcpLatches_{0};
  std::atomic<uint32_t> encW_{0}, encH_{0};
};

}  // namespace sipstack::video
