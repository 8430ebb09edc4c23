#include "media/audio_stream.h"

#include <re.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "media/media_core.h"
#include "media/rtp_receiver.h"
#include "media/sender_filter.h"
#include "sipstack/error.h"

namespace sipstack::media {

namespace {

constexpr const char* kLog = "sipstack.stream";
constexpr uint16_t kFirstPort = 4000;
constexpr uint16_t kLastPort = 60000;
constexpr size_t kMaxPayload = 4000;  // largest packet taken or sent (L16 at 44.1 kHz stereo, 20 ms)
constexpr unsigned kVadStartMs = 600;     // no silence suppression at the start
constexpr unsigned kVadHangoverMs = 200;  // silence before packets stop
constexpr double kVadThreshold = 60.0;    // mean absolute sample value
constexpr unsigned kVadKeepAliveMs = 5000;  // one packet this often during silence
constexpr unsigned kDtmfMs = 200;         // tone length of one digit
constexpr unsigned kDtmfGapMs = 100;      // pause between digits
constexpr uint8_t kDtmfVolume = 10;       // -10 dBm0

std::atomic<uint16_t> gNextPort{kFirstPort};

// The socket is read by RtpReceiver, never through libre's handler.
void noRtpHandler(const struct sa*, const struct rtp_header*, struct mbuf*, void*) {}

int dtmfCode(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  switch (c) {
    case '*': return 10;
    case '#': return 11;
    case 'A': case 'a': return 12;
    case 'B': case 'b': return 13;
    case 'C': case 'c': return 14;
    case 'D': case 'd': return 15;
    case 'R': case 'r': return 16;
    default: return -1;
  }
}

}  // namespace

uint16_t nextRtpPortCandidate() {
  uint16_t p = gNextPort.fetch_add(2);
  if (p >= kLastPort) {
    gNextPort = kFirstPort + 2;
    p = kFirstPort;
  }
  return p;
}

// Codec, conversion and packet buffers; built on the loop thread, used by the
// clock thread after hand-over.
struct AudioStream::CodecState {
  CodecState(const CodecDesc& d, const MediaConfig& cfg, PortFormat bridge, unsigned ptime)
      : desc(d), codecFormat{d.sampleRate, d.channels}, ptimeMs(ptime) {
    packetFrames = d.sampleRate * ptime / 1000;
    const size_t maxFrames = packetFrames * 8 + 4096;  // room for packets up to 8x our packet time
    codec = createCodec(d, cfg.quality, static_cast<unsigned>(maxFrames * d.channels));
    const size_t bridgeFrames = bridge.clockRate * cfg.audioFramePtime / 1000;
    if (!(codecFormat == bridge)) {
      toCodec = std::make_unique<FormatConverter>(bridge, codecFormat, cfg.quality, bridgeFrames + 8);
      fromCodec = std::make_unique<FormatConverter>(codecFormat, bridge, cfg.quality, maxFrames);
    }
    txPcm.assign((packetFrames + bridgeFrames * d.sampleRate / bridge.clockRate + 64) * d.channels * 2, 0);
    rxPcm.assign(maxFrames * d.channels, 0);
    const size_t convSamples = (maxFrames * bridge.clockRate / d.sampleRate + 64) * bridge.channels + bridgeFrames * 4;
    if (fromCodec) conv.assign(convSamples, 0);  // only a codec at another rate needs it
    rxFifo = SampleFifo(convSamples + bridgeFrames * bridge.channels * 4);
    payload.assign(kMaxPayload, 0);
    tsStep = static_cast<uint32_t>(static_cast<uint64_t>(packetFrames) * d.rtpClock / d.sampleRate);
  }
  const CodecDesc& desc;
  PortFormat codecFormat;
  unsigned ptimeMs;
  size_t packetFrames;
  uint32_t tsStep;
  std::unique_ptr<AudioCodec> codec;
  std::unique_ptr<FormatConverter> toCodec, fromCodec;
  std::vector<int16_t> txPcm;
  size_t txUsed = 0;  // samples in txPcm
  std::vector<int16_t> rxPcm, conv;
  SampleFifo rxFifo;
  std::vector<uint8_t> payload;
  size_t lastRxFrames = 0;
};

struct AudioStream::TxParams {
  struct sa remote;
  uint64_t named = 0;  // endpointKey() of remote
  // Clock thread: a sender latched onto in its place (0: none) and its
  // address, where our RTP goes instead.
  uint64_t latchedKey = 0;
  struct sa latched;
  bool send = false;
  uint8_t pt = 0;
  int tePt = -1;
  bool noVad = false;
};

struct AudioStream::DtmfSender {
  int code = -1;          // digit being sent, -1 none
  uint32_t startTs = 0;
  uint32_t duration = 0;  // in RTP clock units
  int endLeft = 0;        // end packets still to send
  unsigned gapPackets = 0;
  bool first = true;
};

AudioStream::AudioStream(std::shared_ptr<MediaCore> core, const std::string& localIp)
    : core_(std::move(core)), config_(core_->config()), dtmf_(std::make_unique<DtmfSender>()) {
  struct sa ip;
  if (sa_set_str(&ip, localIp.c_str(), 0) != 0)
    throw Error(kEInval, "createAudioStream", "EINVAL: bad local address '" + localIp + "'");
  int err = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = nextRtpPortCandidate();
    err = rtp_listen(&rtp_, IPPROTO_UDP, &ip, port, static_cast<uint16_t>(port + 1), true, noRtpHandler, nullptr, this);
    if (err == 0) {
      localPort_ = sa_port(rtp_local(rtp_));
      break;
    }
  }
  if (!rtp_) throw Error(kEBusy, "createAudioStream", std::string("EBUSY: no free RTP port: ") + std::strerror(err));
  err = udp_register_helper(&rtcpGuard_, static_cast<struct udp_sock*>(rtcp_sock(rtp_)), 0, nullptr,
                            &AudioStream::onRtcpArrival, this);
  if (err) {
    rtp_ = static_cast<struct rtp_sock*>(mem_deref(rtp_));
    throw Error(kEUnknown, "createAudioStream", std::string("EUNKNOWN: RTCP socket: ") + std::strerror(err));
  }
  // Until the first update() the kernel queues nothing on either socket.
  rtcpFilter_ = std::make_unique<SenderFilter>(
      udp_sock_fd(static_cast<struct udp_sock*>(rtcp_sock(rtp_)), AF_INET),
      "RTCP :" + std::to_string(localPort_ + 1));
  receiver_ = std::make_unique<RtpReceiver>(rtp_);
  txBuf_ = mbuf_alloc(RTP_HEADER_SIZE + kMaxPayload);
  const unsigned ptime = config_.ptime ? config_.ptime : 20;
  common::LockGuard<common::Mutex> lock(jbMutex_);
  // No payload room until update() knows the codec.
  jb_ = std::make_unique<JitterBuffer>(
      jitterSettingsFromMs(config_.jbInit, config_.jbMinPre, config_.jbMaxPre, config_.jbMax, ptime), 0);
}

AudioStream::~AudioStream() {
  stop();
  mem_deref(txBuf_);
}

AudioMedia* AudioStream::media() { return hasMedia_.load() ? &media_ : nullptr; }

void AudioStream::update(const core::NegotiatedAudio& n) {
  if (!rtp_) throw Error(kEInvalidOp, "CallAudioStream::update()", "EINVALIDOP: the stream was stopped");
  const CodecDesc* desc = findCodec(n.codec.name, n.codec.clockRate, n.codec.channels);
  if (!desc)
    throw Error(kENotSup, "CallAudioStream::update()",
                "ENOTSUP: no codec " + n.codec.name + "/" + std::to_string(n.codec.clockRate));
  const unsigned ptime = n.ptime ? n.ptime : 20;

  auto tx = std::make_unique<TxParams>();
  if (sa_set_str(&tx->remote, n.remoteAddr.c_str(), n.remoteRtpPort) != 0)
    throw Error(kEInval, "CallAudioStream::update()", "EINVAL: bad remote address '" + n.remoteAddr + "'");
  tx->send = n.send && n.remoteRtpPort != 0 && !sa_is_any(&tx->remote);
  tx->named = endpointKey(&tx->remote);
  const struct sa remote = tx->remote;
  tx->pt = static_cast<uint8_t>(n.codec.payloadType);
  tx->tePt = n.telephoneEventPt;
  tx->noVad = config_.noVad;

  std::unique_ptr<CodecState> codec;
  const bool codecChanged = desc != codecDesc_ || n.rxPayloadType != rxPt_.load() || ptime != codecPtime_ ||
                            n.codec.payloadType != codecPt_;
  if (codecChanged) codec = std::make_unique<CodecState>(*desc, config_, core_->bridge().format(), ptime);

  {
    common::LockGuard<common::Mutex> lock(changeMutex_);
    retiredCodec_.reset();
    if (codec) pendingCodec_ = std::move(codec);
    pendingTx_ = std::move(tx);
    txChanged_ = true;
  }
  if (codecChanged) {
    // Room for the codec's packets at the remote's packet time; larger
    // packets grow it when they come (onPacket). The room is made, and the
    // old one freed, outside jbMutex_, which the clock takes every frame.
    const size_t maxPayload = maxPacketBytes(*desc, ptime);
    size_t bytes;
    {
      common::LockGuard<common::Mutex> lock(jbMutex_);
      bytes = jb_->payloadBytes(maxPayload);
    }
    std::vector<uint8_t> room(bytes);
    common::LockGuard<common::Mutex> lock(jbMutex_);
    jb_->reset();
    jb_->setMaxPayload(maxPayload, room);
  }
  codecDesc_ = desc;
  codecPt_ = n.codec.payloadType;
  codecPtime_ = ptime;
  rxPt_ = n.rxPayloadType >= 0 ? n.rxPayloadType : n.codec.payloadType;
  tePt_ = n.telephoneEventPt;
  if (running_) recv_ = n.recv;  // before the first frame: below

  // From now on only the remote's RTP and RTCP are taken (or a sender's
  // latched onto while the remote of this offer/answer stays the same, and
  // the named remote's at any time), and our reports go to the remote (none
  // while it has no address).
  receiver_->setRemote(&remote, rxPt_.load(), tePt_.load());
  // RTCP at a=rtcp's address when it names one, else at the RTP address.
  struct sa rtcp = remote;
  if (!n.remoteRtcpAddr.empty() && sa_set_str(&rtcp, n.remoteRtcpAddr.c_str(), 0) != 0) rtcp = remote;
  sa_set_port(&rtcp, n.remoteRtcpPort ? n.remoteRtcpPort : static_cast<uint16_t>(n.remoteRtpPort + 1));
  const uint64_t rtcpKey = endpointKey(&remote) ? endpointKey(&rtcp) : 0;
  const bool rtcpMoved = rtcpKey != rtcpLatch_.named();
  rtcpLatch_.name(rtcpKey, monotonicNs());  // the same one again keeps what is followed and the lock
  if (rtcpMoved) rtcp_start(rtp_, "sipstack", rtcpKey ? &rtcp : nullptr);  // without a peer it stops the reports
  followRtcpLatch();
  rtcp_set_srate(rtp_, desc->rtpClock, desc->rtpClock);
  receiver_->setRxRate(desc->rtpClock);

  if (!running_) {
    // What came before the stream was set up is not heard: the kernel
    // filter dropped it, but for what came between the socket's bind and
    // the filter, read here (what the remote sent only counted for RTCP).
    // From now on the clock thread reads the socket.
    receiver_->readAll(&AudioStream::onPacket, this);
    copyReadCounters();
    recv_ = n.recv;
    receiver_->startReports(&AudioStream::onReportTick, this);
    core_->addPort(media_, this, core_->bridge().format(), "call");
    running_ = true;
    hasMedia_ = true;
  }
  core::stackLog(core::kLogDebug, 
      kLog, "stream :" + std::to_string(localPort_) + " -> " + n.remoteAddr + ":" + std::to_string(n.remoteRtpPort) +
                " " + desc->id + " pt " + std::to_string(n.codec.payloadType) + (n.send ? " send" : "") +
                (n.recv ? " recv" : ""));
}

void AudioStream::stop() {
  hasMedia_ = false;
  if (running_) {
    core_->removePort(media_);  // after this the clock never calls us again
    running_ = false;
    copyReadCounters();  // the kernel's drops until now
    const AudioStreamStats st = stats();
    core::stackLog(core::kLogInfo, 
        kLog, "stream :" + std::to_string(localPort_) + " stopped: sent " + std::to_string(st.rtpSent) +
                  " (dtmf " + std::to_string(st.dtmfPacketsSent) + ", silent " + std::to_string(st.vadSuppressed) +
                  "), received " + std::to_string(st.rtpReceived) + ", played " + std::to_string(st.jitter.played) +
                  ", lost " + std::to_string(st.jitter.lost) + ", late " + std::to_string(st.jitter.late) +
                  ", duplicate " + std::to_string(st.jitter.duplicate) + ", underflows " +
                  std::to_string(st.jitter.underflows) + "; dropped from other senders: RTP " +
                  std::to_string(st.rtpForeign) + ", RTCP " + std::to_string(st.rtcpForeign) +
                  "; dropped by the kernel (other senders, no room): RTP " + std::to_string(st.rtpKernelDropped) +
                  ", RTCP " + std::to_string(st.rtcpKernelDropped) + "; reads cut at the time budget " +
                  std::to_string(st.readCutoffs) + "; senders latched onto: RTP " + std::to_string(st.rtpLatches) +
                  ", RTCP " + std::to_string(st.rtcpLatches));
  }
  recv_ = false;
  if (receiver_) receiver_->stopReports();
  receiver_.reset();
  rtcpFilter_.reset();
  rtcpGuard_ = static_cast<struct udp_helper*>(mem_deref(rtcpGuard_));  // before its socket goes
  if (rtp_) rtp_ = static_cast<struct rtp_sock*>(mem_deref(rtp_));
}

void AudioStream::dialDtmf(const std::string& digits) {
  const char* op = "Call::dialDtmf()";
  if (!hasMedia_.load()) throw Error(kEInvalidOp, op, "EINVALIDOP: the call has no active audio");
  if (tePt_.load() < 0) throw Error(kENotSup, op, "ENOTSUP: the remote party does not accept telephone-event");
  if (digits.empty()) throw Error(kEInval, op, "EINVAL: no digits");
  for (char c : digits)
    if (dtmfCode(c) < 0) throw Error(kEInval, op, std::string("EINVAL: invalid DTMF digit '") + c + "'");
  common::LockGuard<common::Mutex> lock(dtmfMutex_);
  if (dtmfQueue_.size() + digits.size() > 64) throw Error(kETooMany, op, "ETOOMANY: too many digits queued");
  dtmfQueue_ += digits;
}

void AudioStream::readRtp() {
  receiver_->readAll(&AudioStream::onPacket, this);
  copyReadCounters();
  rtpRead_ = true;
}

void AudioStream::copyReadCounters() {
  rtpForeign_.store(receiver_->foreignDropped(), std::memory_order_relaxed);
  readCutoffs_.store(receiver_->budgetCutoffs(), std::memory_order_relaxed);
  rtpKernelDropped_.store(receiver_->kernelDropped(), std::memory_order_relaxed);
  rtcpKernelDropped_.store(rtcpFilter_->kernelDropped(), std::memory_order_relaxed);
  rtpLatches_.store(receiver_->latches(), std::memory_order_relaxed);
}

void AudioStream::onPacket(void* arg, const RtpPacket& p) {
  auto* self = static_cast<AudioStream*>(arg);
  if (!self->recv_.load()) return;
  ++self->rtpReceived_;
  if (p.newRemote) {
    // Another sender's numbering from here on.
    common::LockGuard<common::Mutex> lock(self->jbMutex_);
    self->jb_->reset();
  }
  if (p.pt == self->rxPt_.load()) {
    common::LockGuard<common::Mutex> lock(self->jbMutex_);
    // The remote sends longer packets than it announced: make room (rare,
    // and bounded).
    if (p.len > self->jb_->maxPayload() && p.len <= kMaxPayload) self->jb_->setMaxPayload(p.len);
    // The buffer follows the SSRC and numbering of the audio alone (a new
    // source or a restart starts play-out afresh); telephone-events never
    // start it again.
    self->jb_->put(p.ssrc, p.seq, p.ts, p.payload, p.len, p.marker);
  } else if (static_cast<int>(p.pt) == self->tePt_.load()) {
    ++self->teReceived_;
    // In the audio's numbering, a digit's packets take the place of audio:
    // play-out passes over their numbers rather than concealing them.
    common::LockGuard<common::Mutex> lock(self->jbMutex_);
    self->jb_->passOver(p.ssrc, p.seq);
  }
}

bool AudioStream::onRtcpArrival(struct sa* src, struct mbuf* mb, void* arg) {
  auto* self = static_cast<AudioStream*>(arg);
  if (!self->receiver_ || !self->rtcpFilter_ || !src || !mb) return true;
  SourceLatch::Packet p;
  p.from = endpointKey(src);
  p.atNs = monotonicNs();
  const uint32_t followed = self->receiver_->followedSsrc();
  p.eligible = followed != 0 && rtcpSenderSsrc(mbuf_buf(mb), mbuf_get_left(mb)) == followed;
  const SourceLatch::Verdict v = self->rtcpLatch_.offer(p);
  if (v.take == SourceLatch::Take::kDropped) {
    self->rtcpForeign_.fetch_add(1, std::memory_order_relaxed);
    return true;  // dropped
  }
  if (v.take == SourceLatch::Take::kLatched) {
    rtcp_start(self->rtp_, "sipstack", src);  // our reports go there
    self->rtcpLatches_.fetch_add(1, std::memory_order_relaxed);
    core::stackLog(core::kLogInfo, kLog,
                   "stream :" + std::to_string(self->localPort_) + ": RTCP now taken from " + endpointName(p.from) +
                       " and sent there instead of " + endpointName(v.was) + " (" +
                       std::to_string(self->rtcpLatches_.load()) + " in the call)");
  }
  self->followRtcpLatch();
  return false;  // to the RTCP session
}

void AudioStream::onReportTick(void* arg) { static_cast<AudioStream*>(arg)->followRtcpLatch(); }

void AudioStream::followRtcpLatch() {
  CandidateMatch also;
  if (rtcpLatch_.open(monotonicNs())) {
    also.kind = CandidateMatch::Kind::kRtcp;
    also.ssrc = receiver_->followedSsrc();
    also.address = rtcpLatch_.lockedAddress();
  }
  rtcpFilter_->set(rtcpLatch_.remote(), rtcpLatch_.named(), also);
}

void AudioStream::pickUpChanges() {
  if (!changeMutex_.try_lock()) return;  // next frame then
  if (pendingCodec_) {
    retiredCodec_ = std::move(codec_);  // freed by the loop thread
    codec_ = std::move(pendingCodec_);
  }
  if (txChanged_) {
    std::swap(tx_, pendingTx_);  // the old one goes back, freed by the loop thread
    txChanged_ = false;
  }
  changeMutex_.unlock();
}

bool AudioStream::getFrame(int16_t* out, size_t samples) {
  if (!rtpRead_) readRtp();  // what arrived since the last frame, before it is played
  pickUpChanges();
  CodecState* c = codec_.get();
  if (!c) return false;
  const unsigned ch = c->desc.channels;
  uint8_t* payload = c->payload.data();
  while (c->rxFifo.size() < samples) {
    size_t len = 0;
    uint32_t ts = 0;
    JitterBuffer::Get got;
    {
      common::LockGuard<common::Mutex> lock(jbMutex_);
      got = jb_->get(payload, &len, &ts);
    }
    size_t frames = 0;
    const size_t capFrames = c->rxPcm.size() / ch;
    if (got == JitterBuffer::Get::kFrame) {
      frames = c->codec->decode(payload, len, c->rxPcm.data(), capFrames);
      c->lastRxFrames = frames;
    } else if (got == JitterBuffer::Get::kLost) {
      frames = std::min(c->lastRxFrames ? c->lastRxFrames : c->packetFrames, capFrames);
      c->codec->conceal(c->rxPcm.data(), frames);
    } else {
      break;
    }
    if (frames == 0) continue;
    if (c->fromCodec) {
      const size_t bf = c->fromCodec->process(c->rxPcm.data(), frames, c->conv.data(),
                                              c->conv.size() / core_->bridge().config().channels);
      c->rxFifo.push(c->conv.data(), bf * core_->bridge().config().channels);
    } else {
      c->rxFifo.push(c->rxPcm.data(), frames * ch);
    }
  }
  if (c->rxFifo.size() == 0) return false;
  const size_t n = c->rxFifo.pop(out, samples);
  if (n < samples) std::memset(out + n, 0, (samples - n) * sizeof(int16_t));
  return true;
}

void AudioStream::sendPacket(bool marker, uint8_t pt, uint32_t ts, const uint8_t* payload, size_t len) {
  txBuf_->pos = RTP_HEADER_SIZE;
  txBuf_->end = RTP_HEADER_SIZE;
  if (mbuf_write_mem(txBuf_, payload, len) != 0) return;
  txBuf_->pos = RTP_HEADER_SIZE;
  // To the sender the receiver latched onto in the named remote's place.
  const struct sa* to = &tx_->remote;
  const uint64_t latched = tx_->named ? receiver_->sendTo(tx_->named) : 0;
  if (latched != tx_->named) {
    if (latched != tx_->latchedKey) {
      tx_->latchedKey = latched;
      endpointAddress(latched, &tx_->latched);
    }
    to = &tx_->latched;
  }
  if (rtp_send(rtp_, to, false, marker, pt, ts, txBuf_) == 0) ++rtpSent_;
}

void AudioStream::putFrame(const int16_t* in, size_t samples) {
  // Every frame calls putFrame, getFrame only while the stream is heard
  // somewhere: the socket is read in each frame either way.
  if (!rtpRead_) readRtp();
  rtpRead_ = false;
  pickUpChanges();
  CodecState* c = codec_.get();
  if (!c || !tx_ || !tx_->send) {
    if (c) c->txUsed = 0;
    return;
  }
  const unsigned ch = c->desc.channels;
  const unsigned bridgeCh = core_->bridge().config().channels;
  // Into the codec's format, after what is left from the last frame.
  size_t frames;
  if (c->toCodec) {
    frames = c->toCodec->process(in, samples / bridgeCh, c->txPcm.data() + c->txUsed,
                                 (c->txPcm.size() - c->txUsed) / ch);
  } else {
    frames = std::min(samples / ch, (c->txPcm.size() - c->txUsed) / ch);
    std::memcpy(c->txPcm.data() + c->txUsed, in, frames * ch * sizeof(int16_t));
  }
  c->txUsed += frames * ch;

  const size_t packetSamples = c->packetFrames * ch;
  while (c->txUsed >= packetSamples) {
    DtmfSender& d = *dtmf_;
    if (d.code < 0 && d.gapPackets == 0 && tx_->tePt >= 0 && dtmfMutex_.try_lock()) {
      if (!dtmfQueue_.empty()) {
        d.code = dtmfCode(dtmfQueue_.front());
        dtmfQueue_.erase(0, 1);  // no allocation: shrinks in place
        d.startTs = txTs_;
        d.duration = 0;
        d.endLeft = 3;
        d.first = true;
      }
      dtmfMutex_.unlock();
    }
    if (d.code >= 0) {
      d.duration += c->tsStep;
      const uint32_t full = c->desc.rtpClock * kDtmfMs / 1000;
      const bool end = d.duration >= full;
      uint8_t ev[4] = {static_cast<uint8_t>(d.code), static_cast<uint8_t>((end ? 0x80 : 0) | kDtmfVolume),
                       static_cast<uint8_t>(d.duration >> 8), static_cast<uint8_t>(d.duration & 0xff)};
      // The end packet goes out three times, as RFC 4733 recommends.
      const int copies = end ? d.endLeft : 1;
      for (int i = 0; i < copies; ++i) sendPacket(d.first, static_cast<uint8_t>(tx_->tePt), d.startTs, ev, 4);
      dtmfSent_ += static_cast<uint64_t>(copies);
      d.first = false;
      if (end) {
        d.code = -1;
        d.gapPackets = std::max(1u, kDtmfGapMs / c->ptimeMs);
        marker_ = true;
      }
    } else {
      if (d.gapPackets > 0) --d.gapPackets;
      bool silent = false;
      if (!tx_->noVad) {
        double sum = 0;
        for (size_t i = 0; i < packetSamples; ++i) sum += std::abs(static_cast<int>(c->txPcm[i]));
        const bool quiet = sum / packetSamples < kVadThreshold;
        silentMs_ = quiet ? silentMs_ + c->ptimeMs : 0;
        sentMs_ += c->ptimeMs;
        silent = quiet && sentMs_ > kVadStartMs && silentMs_ > kVadHangoverMs;
        if (silent && silentMs_ % kVadKeepAliveMs < c->ptimeMs) silent = false;  // keeps NAT and peer timers alive
      }
      if (silent) {
        ++vadSuppressed_;
        marker_ = true;
      } else {
        const size_t len = c->codec->encode(c->txPcm.data(), c->packetFrames, c->payload.data(), c->payload.size());
        if (len > 0) sendPacket(marker_, tx_->pt, txTs_, c->payload.data(), len);
        marker_ = false;
      }
    }
    txTs_ += c->tsStep;
    c->txUsed -= packetSamples;
    std::memmove(c->txPcm.data(), c->txPcm.data() + packetSamples, c->txUsed * sizeof(int16_t));
  }
}

AudioStreamStats AudioStream::stats() const {
  AudioStreamStats s;
  s.rtpSent = rtpSent_.load();
  s.rtpReceived = rtpReceived_.load();
  s.dtmfPacketsSent = dtmfSent_.load();
  s.teReceived = teReceived_.load();
  s.vadSuppressed = vadSuppressed_.load();
  s.rtpForeign = rtpForeign_.load(std::memory_order_relaxed);
  s.rtcpForeign = rtcpForeign_.load(std::memory_order_relaxed);
  s.readCutoffs = readCutoffs_.load(std::memory_order_relaxed);
  s.rtpKernelDropped = rtpKernelDropped_.load(std::memory_order_relaxed);
  s.rtcpKernelDropped = rtcpKernelDropped_.load(std::memory_order_relaxed);
  s.rtpLatches = rtpLatches_.load(std::memory_order_relaxed);
  s.rtcpLatches = rtcpLatches_.load(std::memory_order_relaxed);
  common::LockGuard<common::Mutex> lock(const_cast<common::Mutex&>(jbMutex_));
  s.jitter = jb_->stats();
  s.jitterBytes = jb_->reservedBytes();
  return s;
}

}  // namespace sipstack::media
