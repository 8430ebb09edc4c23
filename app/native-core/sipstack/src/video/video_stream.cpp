#include "video/video_stream.h"

#include <re.h>

#include <chrono>
#include <cstring>
#include <random>

#include "core/log.h"
#include "media/rtp_receiver.h"
#include "sipstack/error.h"
#include "video/video_windows.h"

namespace sipstack::media {
uint16_t nextRtpPortCandidate();  // audio_stream.cpp: shared by every stream
}

// libre 1.1 exports its RTCP session and the session's own handling of a
// received RTCP message without declaring them; the build accepts only
// libre 1.x, whose signatures these are.
extern "C" {
struct rtcp_sess;
struct rtcp_sess* rtp_rtcp_sess(const struct rtp_sock* rs);
void rtcp_handler(struct rtcp_sess* sess, struct rtcp_msg* msg);
}

namespace sipstack::video {

namespace {
constexpr const char* kLog = "sipstack.video";
constexpr size_t kMaxPayload = 1200;
constexpr size_t kMaxQueuedUnits = 30;
constexpr uint32_t kClock = 90000;
constexpr size_t kMaxHeldBytes = 2048;  // a candidate's packet held for a replay

// An address of the offer/answer: null for none (port 0, unspecified, not
// an address).
std::unique_ptr<struct sa> offeredAddress(const std::string& ip, unsigned port) {
  auto a = std::make_unique<struct sa>();
  if (port == 0 || port > 65535 || sa_set_str(a.get(), ip.c_str(), static_cast<uint16_t>(port)) != 0 ||
      sa_is_any(a.get()))
    a.reset();
  return a;
}

uint64_t nowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

VideoStream::VideoStream(const std::string& localIp, EventFn onEvent) : onEvent_(std::move(onEvent)) {
  struct sa ip;
  if (sa_set_str(&ip, localIp.c_str(), 0) != 0)
    throw Error(kEInval, "createVideoStream", "EINVAL: bad local address '" + localIp + "'");
  int err = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = media::nextRtpPortCandidate();
    err = rtp_listen(&rtp_, IPPROTO_UDP, &ip, port, static_cast<uint16_t>(port + 1), true, rtpHandler, rtcpHandler,
                     this);
    if (err == 0) {
      localPort_ = sa_port(rtp_local(rtp_));
      break;
    }
  }
  if (!rtp_) throw Error(kEBusy, "createVideoStream", std::string("EBUSY: no free RTP port: ") + std::strerror(err));
  err = udp_register_helper(&rtpHelper_, static_cast<struct udp_sock*>(rtp_sock(rtp_)), 0, nullptr, &rtpRecvHelper,
                            this);
  if (!err)
    err = udp_register_helper(&rtcpHelper_, static_cast<struct udp_sock*>(rtcp_sock(rtp_)), 0, nullptr,
                              &rtcpRecvHelper, this);
  if (err) {
    rtpHelper_ = static_cast<struct udp_helper*>(mem_deref(rtpHelper_));
    rtp_ = static_cast<struct rtp_sock*>(mem_deref(rtp_));
    throw Error(kEUnknown, "createVideoStream", std::string("EUNKNOWN: no receive filter: ") + std::strerror(err));
  }
  common::LockGuard<common::Mutex> lock(txMutex_);
  txBuf_ = mbuf_alloc(RTP_HEADER_SIZE + kMaxPayload + 16);
  std::random_device rd;
  tsBase_ = rd();
}

VideoStream::~VideoStream() {
  stop();
  common::LockGuard<common::Mutex> lock(txMutex_);
  txBuf_ = static_cast<struct mbuf*>(mem_deref(txBuf_));
}

void VideoStream::update(const NegotiatedVideo& n) {
  const char* op = "VideoStream::update()";
  if (stopped_ || !rtp_) throw Error(kEInvalidOp, op, "EINVALIDOP: the stream was stopped");
  auto remote = std::make_unique<struct sa>();
  if (sa_set_str(remote.get(), n.remoteAddr.c_str(), n.remoteRtpPort) != 0)
    throw Error(kEInval, op, "EINVAL: bad remote address '" + n.remoteAddr + "'");
  const bool send = n.send && n.remoteRtpPort != 0 && !sa_is_any(remote.get()) && n.txPayloadType >= 0 &&
                    n.txPayloadType < 128;
  // The remote this offer/answer names; the same one as before keeps a
  // sender latched onto, and our RTP goes on to it.
  {
    const auto named = offeredAddress(n.remoteAddr, n.remoteRtpPort);
    rtpLatch_.name(named ? media::endpointKey(named.get()) : 0, media::monotonicNs());
    if (rtpLatch_.remote() != 0 && rtpLatch_.remote() != rtpLatch_.named())
      media::endpointAddress(rtpLatch_.remote(), remote.get());
  }
  {
    common::LockGuard<common::Mutex> ctrl(ctrlMutex_);
    const bool first = current_.rxPayloadType < 0 && current_.txPayloadType < 0;
    const auto& a = current_.param.encFmt;
    const auto& b = n.param.encFmt;
    bool rebuild = first || a.width != b.width || a.height != b.height || a.fpsNum != b.fpsNum ||
                   a.fpsDenum != b.fpsDenum || a.avgBps != b.avgBps || a.maxBps != b.maxBps ||
                   current_.remoteFmtp != n.remoteFmtp || current_.param.ignoreFmtp != n.param.ignoreFmtp;
    std::unique_ptr<H264Encoder> enc;
    if (send && rebuild) enc = std::make_unique<H264Encoder>(n.param, parseH264Fmtp(n.remoteFmtp));
    bool sizeChanged = false;
    {
      common::LockGuard<common::Mutex> tx(txMutex_);
      if (enc) {
        sizeChanged = !encoder_ || encoder_->width() != enc->width() || encoder_->height() != enc->height() ||
                      encoder_->fps() != enc->fps();
        encoder_ = std::move(enc);
        packetizer_ = std::make_unique<H264Packetizer>(kMaxPayload);
        nextDueUs_ = 0;
        keyRequested_ = true;
        encW_ = encoder_->width();
        encH_ = encoder_->height();
      }
      txRemote_ = std::move(remote);
      txPt_ = static_cast<uint8_t>(send ? n.txPayloadType : 0);
      txSend_ = send && encoder_;
    }
    if (first) {
      wantTransmit_ = n.autoTransmit;
      captureDev_ = n.captureDevice;
    }
    current_ = n;
    // A camera runs only while we may send; a new picture size reopens it.
    if (!send || sizeChanged) closeCaptureLocked();
    if (send && wantTransmit_) openCaptureLocked();
  }
  rxPt_ = n.rxPayloadType;
  sendPliOn_ = n.sendPli;
  if (n.recv && !decodeThread_.joinable()) {
    if (n.autoShow) {
      int wid = PJSUA_INVALID_ID;
      if (createVidWin(PJSUA_WND_TYPE_STREAM, n.param.decFmt, n.renderDevice, PJMEDIA_VID_INVALID_DEV, true, 0, wid) ==
          0)
        render_ = vidWinRenderPort(wid);
      if (render_)
        incomingWin_ = wid;
      else
        core::stackLog(core::kLogWarn, kLog, "render device " + std::to_string(n.renderDevice) + " did not open");
    }
    {
      std::lock_guard<std::mutex> lock(qMutex_);
      decFmt_ = n.param.decFmt;
      qStop_ = false;
    }
    decodeThread_ = std::thread([this] { decodeLoop(); });
  }
  recv_ = n.recv;
  setRemote(n);
  core::stackLog(core::kLogDebug, kLog,
                 "stream :" + std::to_string(localPort_) + " -> " + n.remoteAddr + ":" +
                     std::to_string(n.remoteRtpPort) + " H264 pt " + std::to_string(n.txPayloadType) + "/" +
                     std::to_string(n.rxPayloadType) + (send ? " send " + std::to_string(encW_.load()) + "x" +
                                                                   std::to_string(encH_.load())
                                                             : "") +
                     (n.recv ? " recv" : ""));
}

void VideoStream::setRemote(const NegotiatedVideo& n) {
  // update() named the RTP remote; RTCP at a=rtcp's address, else the RTP
  // one, at its port, else the RTP port + 1.
  std::unique_ptr<struct sa> named = offeredAddress(n.remoteAddr, n.remoteRtpPort);
  std::unique_ptr<struct sa> rtcp;
  if (named)
    rtcp = offeredAddress(n.remoteRtcpAddr.empty() ? n.remoteAddr : n.remoteRtcpAddr,
                          n.remoteRtcpPort ? n.remoteRtcpPort : n.remoteRtpPort + 1u);
  rtcpLatch_.name(rtcp ? media::endpointKey(rtcp.get()) : 0, media::monotonicNs());
  // The remote moved: its new source need not wait for the old one, whose
  // packets are no longer taken, to fall silent.
  if (named && lastRtpPeer_ && !sa_cmp(named.get(), lastRtpPeer_.get(), SA_ALL)) depacketizer_.expectNewSource();
  if (named) lastRtpPeer_ = std::make_unique<struct sa>(*named);
  // Our reports go to the RTCP remote named, or to a sender latched onto.
  std::unique_ptr<struct sa> rtcpNow;
  if (rtcpLatch_.remote() != 0) {
    rtcpNow = std::make_unique<struct sa>();
    media::endpointAddress(rtcpLatch_.remote(), rtcpNow.get());
  }
  if (rtcpNow && (!rtcpPeer_ || !sa_cmp(rtcpNow.get(), rtcpPeer_.get(), SA_ALL))) {
    rtcp_start(rtp_, "sipstack", rtcpNow.get());
    rtcp_set_srate(rtp_, kClock, kClock);
  } else if (!rtcpNow && rtcpPeer_) {
    rtcp_start(rtp_, "sipstack", nullptr);  // no reports to nobody
  }
  rtcpPeer_ = std::move(rtcpNow);
}

void VideoStream::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    common::LockGuard<common::Mutex> ctrl(ctrlMutex_);
    wantTransmit_ = false;
    closeCaptureLocked();
    common::LockGuard<common::Mutex> tx(txMutex_);
    txSend_ = false;
  }
  recv_ = false;
  {
    std::lock_guard<std::mutex> lock(qMutex_);
    qStop_ = true;
  }
  qCv_.notify_all();
  if (decodeThread_.joinable()) decodeThread_.join();
  if (render_) {
    render_.reset();
    freeVidWin(incomingWin_.exchange(PJSUA_INVALID_ID));
  }
  const VideoStreamStats st = stats();
  core::stackLog(core::kLogInfo, kLog,
                 "stream :" + std::to_string(localPort_) + " stopped: captured " + std::to_string(st.framesCaptured) +
                     ", encoded " + std::to_string(st.framesEncoded) + " (key " + std::to_string(st.keyFramesSent) +
                     "), sent " + std::to_string(st.rtpSent) + ", received " + std::to_string(st.rtpReceived) +
                     ", decoded " + std::to_string(st.framesDecoded) + ", PLI sent " + std::to_string(st.plisSent) +
                     ", key frame requests " + std::to_string(st.keyRequestsReceived) + ", source restarts " +
                     std::to_string(st.sourceRestarts) + " (" + std::to_string(st.restartsHeldBack) +
                     " held back), strays " + std::to_string(st.strays) + ", dropped from other addresses " +
                     std::to_string(st.rtpForeign) + " RTP / " + std::to_string(st.rtcpForeign) +
                     " RTCP, senders latched onto " + std::to_string(st.rtpLatches) + " RTP / " +
                     std::to_string(st.rtcpLatches) + " RTCP");
  // The helpers first: the sockets' destructors would free them otherwise.
  rtpHelper_ = static_cast<struct udp_helper*>(mem_deref(rtpHelper_));
  rtcpHelper_ = static_cast<struct udp_helper*>(mem_deref(rtcpHelper_));
  if (rtp_) rtp_ = static_cast<struct rtp_sock*>(mem_deref(rtp_));
}

void VideoStream::openCaptureLocked() {
  if (capture_ || stopped_) return;
  uint32_t w, h;
  double fps;
  {
    common::LockGuard<common::Mutex> tx(txMutex_);
    if (!encoder_) return;
    w = encoder_->width();
    h = encoder_->height();
    fps = encoder_->fps();
  }
  keyRequested_ = true;  // the first picture of a camera is a key frame
  capture_ = openCallCapture(captureDev_.load(), current_.renderDevice, w, h, static_cast<unsigned>(fps + 0.5), this);
  if (!capture_)
    core::stackLog(core::kLogWarn, kLog, "capture device " + std::to_string(captureDev_.load()) + " did not open");
  transmitting_ = capture_ != nullptr;
}

void VideoStream::closeCaptureLocked() {
  if (capture_) {
    capture_->close();
    capture_.reset();
  }
  transmitting_ = false;
}

void VideoStream::startTransmit() {
  common::LockGuard<common::Mutex> ctrl(ctrlMutex_);
  bool canSend;
  {
    common::LockGuard<common::Mutex> tx(txMutex_);
    canSend = txSend_;
  }
  if (stopped_ || !canSend)
    throw Error(kEInvalidOp, "Call::vidSetStream()", "EINVALIDOP: the video stream does not send");
  wantTransmit_ = true;
  openCaptureLocked();
  if (!capture_)
    throw Error(kENotFound, "Call::vidSetStream()",
                "ENOTFOUND: capture device " + std::to_string(captureDev_.load()) + " did not open");
}

void VideoStream::stopTransmit() {
  common::LockGuard<common::Mutex> ctrl(ctrlMutex_);
  wantTransmit_ = false;
  closeCaptureLocked();
}

void VideoStream::changeCaptureDevice(int devId) {
  common::LockGuard<common::Mutex> ctrl(ctrlMutex_);
  captureDev_ = devId;
  if (capture_) {
    closeCaptureLocked();
    openCaptureLocked();
    if (!capture_)
      throw Error(kENotFound, "Call::vidSetStream()",
                  "ENOTFOUND: capture device " + std::to_string(devId) + " did not open");
  }
}

void VideoStream::sendKeyFrame() { keyRequested_ = true; }

void VideoStream::setDecodedFrameObserver(FrameObserver fn) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  observer_ = std::move(fn);
}

void VideoStream::setReceiveFilterForTest(std::function<bool(uint16_t)> fn) {
  common::LockGuard<common::Mutex> lock(rxMutex_);
  rxFilter_ = std::move(fn);
}

VideoStreamStats VideoStream::stats() const {
  VideoStreamStats s;
  s.framesCaptured = framesCaptured_;
  s.framesEncoded = framesEncoded_;
  s.keyFramesSent = keyFramesSent_;
  s.rtpSent = rtpSent_;
  s.rtpReceived = rtpReceived_;
  s.framesDecoded = framesDecoded_;
  s.plisSent = plisSent_;
  s.keyRequestsReceived = keyRequestsReceived_;
  s.sourceRestarts = sourceRestarts_;
  s.strays = strays_;
  s.restartsHeldBack = restartsHeldBack_;
  s.rtpForeign = rtpForeign_;
  s.rtcpForeign = rtcpForeign_;
  s.rtpLatches = rtpLatches_;
  s.rtcpLatches = rtcpLatches_;
  s.encodeWidth = encW_;
  s.encodeHeight = encH_;
  return s;
}

// ------------------------------------------------------------------ sending (capture thread)

void VideoStream::onFrame(const I420Frame& frame) {
  ++framesCaptured_;
  common::LockGuard<common::Mutex> tx(txMutex_);
  if (!encoder_ || !txSend_ || !txBuf_ || !rtp_) return;
  const uint64_t t = frame.timestampUs ? frame.timestampUs : nowUs();
  // Pictures faster than the encoder's rate are dropped; a quarter of a
  // frame's time is allowed for the camera's jitter.
  const uint64_t interval = static_cast<uint64_t>(1e6 / encoder_->fps());
  if (nextDueUs_ && t + interval / 4 < nextDueUs_) return;
  nextDueUs_ = (nextDueUs_ == 0 || t > nextDueUs_ + interval) ? t + interval : nextDueUs_ + interval;
  if (firstCaptureUs_ == 0) firstCaptureUs_ = t;
  if (keyRequested_.exchange(false)) encoder_->requestKeyFrame();
  // A preview opened before the call may show the camera at another size.
  const I420Frame* picture = &frame;
  if (frame.width != encoder_->width() || frame.height != encoder_->height()) {
    scaleI420(frame, encoder_->width(), encoder_->height(), scaled_);
    picture = &scaled_;
  }
  bool key = false;
  if (!encoder_->encode(*picture, au_, key)) return;
  ++framesEncoded_;
  if (key) ++keyFramesSent_;
  const uint32_t ts = tsBase_ + static_cast<uint32_t>((t - firstCaptureUs_) * kClock / 1000000);
  for (const RtpPayload& p : packetizer_->packetize(au_.data(), au_.size())) {
    txBuf_->pos = RTP_HEADER_SIZE;
    txBuf_->end = RTP_HEADER_SIZE;
    if (mbuf_write_mem(txBuf_, p.data.data(), p.data.size()) != 0) return;
    txBuf_->pos = RTP_HEADER_SIZE;
    if (rtp_send(rtp_, txRemote_.get(), false, p.marker, txPt_, ts, txBuf_) == 0) ++rtpSent_;
  }
}

// ------------------------------------------------------------------ receiving (loop thread)

bool VideoStream::rtpRecvHelper(struct sa* src, struct mbuf* mb, void* arg) {
  return src && mb && static_cast<VideoStream*>(arg)->admitRtp(*src, mb);
}

bool VideoStream::admitRtp(const struct sa& src, struct mbuf* mb) {
  const size_t pos = mb->pos;
  struct rtp_header hdr;
  std::memset(&hdr, 0, sizeof(hdr));
  const bool rtp = rtp_hdr_decode(&hdr, mb) == 0 && hdr.ver == RTP_VERSION;
  media::SourceLatch::Packet p;
  p.from = media::endpointKey(&src);
  p.atNs = media::monotonicNs();
  p.eligible = rtp && static_cast<int>(hdr.pt) == rxPt_.load();
  p.ssrc = hdr.ssrc;
  p.seq = hdr.seq;
  const media::SourceLatch::Verdict v = rtpLatch_.offer(p);
  if (v.take == media::SourceLatch::Take::kDropped) {
    mb->pos = pos;
    holdCandidate(v, mb);
    ++rtpForeign_;
    return true;
  }
  if (v.take == media::SourceLatch::Take::kLatched) followLatch(v, src);
  if (!rtp) return true;
  // Packets of the source followed go on through libre's RTP layer (its
  // RTCP session counts them for our receiver reports); packets of any
  // other source are taken here, so that the session never holds a member
  // for a source nobody follows.
  if (depacketizer_.follows(hdr.ssrc, hdr.seq)) {
    mb->pos = pos;
    return false;
  }
  onRtp(&hdr, mb);
  return true;
}

// A candidate's packet, kept while its run lasts (a run started again drops
// what was kept; the remote's packets clear every run).
void VideoStream::holdCandidate(const media::SourceLatch::Verdict& v, struct mbuf* mb) {
  if (v.slot < 0) return;
  auto& held = held_[static_cast<size_t>(v.slot)];
  if (v.run <= 1) held.clear();
  const size_t len = mbuf_get_left(mb);
  if (v.run >= 1 && held.size() + 1 < media::SourceLatch::kRtp.run && len <= kMaxHeldBytes)
    held.emplace_back(mbuf_buf(mb), mbuf_buf(mb) + len);
}

// A sender became the remote: ours go to it, the depacketiser starts on its
// source at once, and the packets of its run kept so far come first.
void VideoStream::followLatch(const media::SourceLatch::Verdict& v, const struct sa& src) {
  {
    common::LockGuard<common::Mutex> tx(txMutex_);
    txRemote_ = std::make_unique<struct sa>(src);
  }
  depacketizer_.expectNewSource();
  ++rtpLatches_;
  core::stackLog(core::kLogInfo, kLog,
                 "stream :" + std::to_string(localPort_) + ": RTP now taken from " + media::endpointName(rtpLatch_.remote()) +
                     " and sent there instead of " + media::endpointName(v.was) + " (" +
                     std::to_string(rtpLatches_.load()) + " in the call)");
  std::vector<std::vector<uint8_t>> replay;
  if (v.slot >= 0) replay.swap(held_[static_cast<size_t>(v.slot)]);
  for (auto& h : held_) h.clear();
  for (auto& d : replay) {
    struct mbuf m;
    mbuf_init(&m);
    m.buf = d.data();
    m.size = m.end = d.size();
    struct rtp_header hdr;
    std::memset(&hdr, 0, sizeof(hdr));
    if (rtp_hdr_decode(&hdr, &m) == 0) onRtp(&hdr, &m);
  }
}

// libre's RTCP session keeps a member for each source it saw, eight at
// most, and logs a line for every packet of a source it has no room for.
// A source no longer followed leaves as its BYE would make it leave, so
// that the next one finds room (and gets its receiver reports).
void VideoStream::forgetSource(uint32_t ssrc) {
  struct rtcp_sess* sess = rtp_rtcp_sess(rtp_);
  if (!sess) return;
  uint32_t src = ssrc;
  struct rtcp_msg bye;
  std::memset(&bye, 0, sizeof(bye));
  bye.hdr.version = RTCP_VERSION;
  bye.hdr.pt = RTCP_BYE;
  bye.hdr.count = 1;
  bye.r.bye.srcv = &src;
  rtcp_handler(sess, &bye);
}

bool VideoStream::rtcpRecvHelper(struct sa* src, struct mbuf* mb, void* arg) {
  auto* self = static_cast<VideoStream*>(arg);
  if (!src || !mb) {
    ++self->rtcpForeign_;
    return true;
  }
  media::SourceLatch::Packet p;
  p.from = media::endpointKey(src);
  p.atNs = media::monotonicNs();
  const uint32_t followed = self->remoteSsrc_.load();
  p.eligible = followed != 0 && media::rtcpSenderSsrc(mbuf_buf(mb), mbuf_get_left(mb)) == followed;
  const media::SourceLatch::Verdict v = self->rtcpLatch_.offer(p);
  if (v.take == media::SourceLatch::Take::kDropped) {
    ++self->rtcpForeign_;
    return true;
  }
  if (v.take == media::SourceLatch::Take::kLatched) {
    self->rtcpPeer_ = std::make_unique<struct sa>(*src);
    rtcp_start(self->rtp_, "sipstack", src);  // our reports and PLIs go there
    ++self->rtcpLatches_;
    core::stackLog(core::kLogInfo, kLog,
                   "stream :" + std::to_string(self->localPort_) + ": RTCP now taken from " +
                       media::endpointName(p.from) + " and sent there instead of " + media::endpointName(v.was) +
                       " (" + std::to_string(self->rtcpLatches_.load()) + " in the call)");
  }
  return false;
}

void VideoStream::rtpHandler(const struct sa*, const struct rtp_header* hdr, struct mbuf* mb, void* arg) {
  static_cast<VideoStream*>(arg)->onRtp(hdr, mb);
}

void VideoStream::onRtp(const struct rtp_header* hdr, struct mbuf* mb) {
  if (!recv_.load() || static_cast<int>(hdr->pt) != rxPt_.load()) return;
  {
    common::LockGuard<common::Mutex> lock(rxMutex_);
    if (rxFilter_ && !rxFilter_(hdr->seq)) return;
  }
  ++rtpReceived_;
  std::vector<AccessUnit> units;
  const uint64_t restarts = depacketizer_.stats().restarts;
  const uint32_t oldSsrc = depacketizer_.ssrc();
  depacketizer_.push(hdr->ssrc, hdr->seq, hdr->ts, hdr->m, mbuf_buf(mb), mbuf_get_left(mb), nowUs() / 1000, units);
  remoteSsrc_ = depacketizer_.ssrc();
  strays_ = depacketizer_.stats().strays;
  restartsHeldBack_ = depacketizer_.stats().heldBack;
  if (depacketizer_.stats().restarts != restarts) {
    // A new source or a new numbering: what the decoder holds refers to
    // pictures of the old one, so ask for a key frame at once. The
    // depacketiser restarts at most once a second, so this line and the
    // PLI do too.
    ++sourceRestarts_;
    if (oldSsrc != depacketizer_.ssrc()) forgetSource(oldSsrc);
    core::stackLog(core::kLogInfo, kLog,
                   "stream :" + std::to_string(localPort_) + ": the remote's video restarted (ssrc " +
                       std::to_string(hdr->ssrc) + ", seq " + std::to_string(hdr->seq) + "; " +
                       std::to_string(depacketizer_.stats().heldBack) +
                       " restarts held back so far); asking for a key frame");
    sendPli();
    if (onEvent_) {
      H264Decoder::Event e;
      e.type = PJMEDIA_EVENT_KEYFRAME_MISSING;
      e.timestamp = hdr->ts;
      onEvent_(e);
    }
  }
  if (units.empty()) return;
  {
    std::lock_guard<std::mutex> lock(qMutex_);
    for (auto& u : units) {
      if (queue_.size() >= kMaxQueuedUnits) {
        queue_.pop_front();  // the decoder is behind: the next picture lacks its reference
        qDropped_ = true;
      }
      if (qDropped_ && queue_.empty()) {
        u.complete = false;
        qDropped_ = false;
      }
      queue_.push_back(std::move(u));
    }
  }
  qCv_.notify_one();
}

void VideoStream::rtcpHandler(const struct sa*, struct rtcp_msg* msg, void* arg) {
  auto* self = static_cast<VideoStream*>(arg);
  // PLI (RFC 4585), FIR (RFC 5104, payload-specific feedback type 4) and
  // the older FIR of RFC 2032.
  const bool psfb = msg->hdr.pt == RTCP_PSFB && (msg->hdr.count == RTCP_PSFB_PLI || msg->hdr.count == 4);
  if (psfb || msg->hdr.pt == RTCP_FIR) {
    ++self->keyRequestsReceived_;
    self->keyRequested_ = true;
  }
}

// ------------------------------------------------------------------ decoding (decode thread)

void VideoStream::sendPli() {
  if (!rtp_ || !sendPliOn_.load()) return;
  if (rtcp_send_pli(rtp_, remoteSsrc_.load()) == 0) ++plisSent_;
}

void VideoStream::decodeLoop() {
  MediaFormatVideo fmt;
  {
    std::lock_guard<std::mutex> lock(qMutex_);
    fmt = decFmt_;
  }
  std::unique_ptr<H264Decoder> decoder;
  try {
    decoder = std::make_unique<H264Decoder>(fmt, [this](const H264Decoder::Event& e) {
      if (e.type == PJMEDIA_EVENT_KEYFRAME_MISSING) sendPli();
      if (onEvent_) onEvent_(e);
    });
  } catch (const std::exception& e) {
    core::stackLog(core::kLogError, kLog, std::string("no H.264 decoder: ") + e.what());
    return;
  }
  I420Frame picture;
  for (;;) {
    AccessUnit u;
    {
      std::unique_lock<std::mutex> lock(qMutex_);
      qCv_.wait(lock, [this] { return qStop_ || !queue_.empty(); });
      if (qStop_) return;
      u = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!decoder->decode(u.annexB.data(), u.annexB.size(), u.complete, u.timestamp, picture)) continue;
    ++framesDecoded_;
    picture.timestampUs = nowUs();
    if (render_) render_->onFrame(picture);
    std::lock_guard<std::mutex> lock(observerMutex_);
    if (observer_) observer_(picture);
  }
}

}  // namespace sipstack::video
