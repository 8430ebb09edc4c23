// One call's audio over RTP: a bridge port that encodes what the bridge
// gives it and sends it, and plays what arrives through the jitter buffer.
//
// Who is heard: the remote of the current offer/answer. RTP is taken from
// the address and RTP port the remote announced, RTCP from its RTCP address
// and port (a=rtcp's, else the RTP address and port + 1), both replaced at
// every update() that names another remote; from anyone else both are
// dropped unheard and uncounted (our receiver reports know nothing of
// them), and while the remote's address is unspecified (0.0.0.0, port 0)
// nothing is taken. A far end that sends from another address or port than
// it announces is followed by the rule of source_latch.h, RTP and RTCP each
// on its own: while the remote is silent (300 ms for RTP, 8 s for RTCP,
// counted from its last packet or from the last update), a sender of 10 RTP
// packets in sequence of a payload type we receive (the codec's or
// telephone-event's), or of 2 valid RTCP packets in a row naming the SSRC
// of the RTP taken, becomes the remote: its packets are taken, our RTP
// (DTMF included) or our reports go to it, and the kernel filter follows.
// Once a source was heard (the announced remote, or one latched onto), only
// a sender on its IP address may become the remote, until an update names
// another remote; the announced remote takes its place back with its first
// packet at any time. A remote that keeps sending is never latched away
// from. The kernel drops the others' datagrams first, by a socket filter on
// each of the two sockets (sender_filter.h) that lets the announced remote
// in beside a sender latched onto, and candidates only while a latch is
// open; the stream's own checks stay behind it. Each latch logs one line
// and is counted (stats(), the stop line).
//
// Play-out: the packets taken of the payload type received go through the
// jitter buffer (jitter_buffer.h), which plays one source at a time. A new
// SSRC, or numbering that restarted far back or far ahead, starts play-out
// afresh once the next packet follows it in sequence (early media, then the
// answering phone's RTP from the remote of a new offer/answer; a far end
// that switches sources; a sender that renumbers), and so does a sender
// latched onto, at once; a single stray packet leaves play-out alone.
// Telephone-events are counted, never played: with a numbering of their own
// they do not disturb the audio's; in the audio's numbering play-out passes
// over their numbers (no loss concealed, no delay added).
//
// Threads (see core/media_port.h): created, updated, stopped and destroyed
// on the re loop thread, which also reads RTCP and so runs its latch and
// filter. The bridge port side (getFrame/putFrame, RTP receiving, its latch
// and its filter, and sending) runs on the media clock thread: the packets
// waiting are read once per frame (rtp_receiver.h).
// dialDtmf() and media() come from API threads. Changes from the loop thread
// reach the clock thread through a leaf lock that the clock only try-locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/thread_annotations.h"
#include "core/media_port.h"
#include "media/codec.h"
#include "media/conf_bridge.h"
#include "media/jitter_buffer.h"
#include "media/source_latch.h"

struct rtp_sock;
struct mbuf;
struct sa;
struct udp_helper;

namespace sipstack::media {

class MediaCore;
class RtpReceiver;
class SenderFilter;
struct RtpPacket;

struct AudioStreamStats {
  uint64_t rtpSent = 0, rtpReceived = 0, dtmfPacketsSent = 0, teReceived = 0, vadSuppressed = 0;
  uint64_t rtpForeign = 0, rtcpForeign = 0;  // read and dropped: sent by another than the remote
  // Dropped by the kernel unread: another's (the socket filter) or for want
  // of room in the receive buffer.
  uint64_t rtpKernelDropped = 0, rtcpKernelDropped = 0;
  uint64_t readCutoffs = 0;                  // frames whose read of the socket stopped at its time budget
  uint64_t rtpLatches = 0, rtcpLatches = 0;  // senders latched onto (source_latch.h)
  JitterStats jitter;
  size_t jitterBytes = 0;  // payload storage of the jitter buffer
};

class AudioStream final : public core::CallAudioStream, public BridgePort {
 public:
  // Binds RTP/RTCP on localIp, on the next free even port from 4000 upward
  // (RTCP one above). Throws Error when no port pair is free.
  AudioStream(std::shared_ptr<MediaCore> core, const std::string& localIp);
  ~AudioStream() override;

  uint16_t localRtpPort() const override { return localPort_; }
  void update(const core::NegotiatedAudio& negotiated) override;
  void stop() override;
  AudioMedia* media() override;
  void dialDtmf(const std::string& digits) override;

  bool getFrame(int16_t* out, size_t samples) override;
  void putFrame(const int16_t* in, size_t samples) override;
  bool needsClock() const override { return true; }

  // Counters for tests and benchmarks; any thread (loosely consistent).
  AudioStreamStats stats() const;

 private:
  struct CodecState;
  struct TxParams;
  struct DtmfSender;
  static void onPacket(void* arg, const RtpPacket& packet);
  static bool onRtcpArrival(struct sa* src, struct mbuf* mb, void* arg);
  static void onReportTick(void* arg);
  void followRtcpLatch();
  void readRtp();
  void copyReadCounters();  // the receiver's drop counts into stats(), after a read
  void pickUpChanges();
  void sendPacket(bool marker, uint8_t pt, uint32_t ts, const uint8_t* payload, size_t len);

  std::shared_ptr<MediaCore> core_;
  const MediaConfig config_;
  struct rtp_sock* rtp_ = nullptr;
  std::unique_ptr<RtpReceiver> receiver_;  // reads on the clock thread once running_
  uint16_t localPort_ = 0;
  bool running_ = false;       // loop thread
  struct udp_helper* rtcpGuard_ = nullptr;  // loop thread: drops RTCP from others (onRtcpArrival)
  std::unique_ptr<SenderFilter> rtcpFilter_;  // loop thread sets it; the kernel drops RTCP from others
  // Loop thread: whose RTCP is taken and where our reports go (endpoint
  // keys, rtp_receiver.h).
  SourceLatch rtcpLatch_{SourceLatch::kRtcp};
  std::atomic<uint64_t> rtcpForeign_{0}, rtcpLatches_{0};
  AudioMedia media_;
  std::atomic<bool> hasMedia_{false};
  const CodecDesc* codecDesc_ = nullptr;  // loop thread: the codec in use
  int codecPt_ = -1;
  unsigned codecPtime_ = 0;

  // Loop thread -> clock thread.
  common::Mutex changeMutex_;
  std::unique_ptr<CodecState> pendingCodec_ GUARDED_BY(changeMutex_);
  std::unique_ptr<CodecState> retiredCodec_ GUARDED_BY(changeMutex_);
  std::unique_ptr<TxParams> pendingTx_ GUARDED_BY(changeMutex_);
  bool txChanged_ GUARDED_BY(changeMutex_) = false;

  // API thread -> clock thread.
  common::Mutex dtmfMutex_;
  std::string dtmfQueue_ GUARDED_BY(dtmfMutex_);
  std::atomic<int> tePt_{-1};

  // Clock thread (put and get); loop thread (reset, room, stats).
  common::Mutex jbMutex_;
  std::unique_ptr<JitterBuffer> jb_ GUARDED_BY(jbMutex_);
  std::atomic<int> rxPt_{-1};
  std::atomic<bool> recv_{false};

  // Clock thread only.
  std::unique_ptr<CodecState> codec_;
  std::unique_ptr<TxParams> tx_;
  std::unique_ptr<DtmfSender> dtmf_;
  struct mbuf* txBuf_ = nullptr;
  uint32_t txTs_ = 0;
  bool marker_ = true;
  unsigned silentMs_ = 0;
  unsigned sentMs_ = 0;
  bool rtpRead_ = false;  // in this frame

  std::atomic<uint64_t> rtpSent_{0}, rtpReceived_{0}, dtmfSent_{0}, teReceived_{0}, vadSuppressed_{0};
  // Copied from the receiver and the RTCP filter after each read.
  std::atomic<uint64_t> rtpForeign_{0}, readCutoffs_{0}, rtpKernelDropped_{0}, rtcpKernelDropped_{0}, rtpLatches_{0};
};

// Next RTP port to try; shared by every stream of the process.
uint16_t nextRtpPortCandidate();

}  // namespace sipstack::media
