// A call's video: the H.264 codec table, m=video in the offer/answer, the
// call's video stream and its controls, and the stream's media events.
#include <cstring>

#include "core/stack.h"

namespace sipstack::core {

namespace {

// Reported to the application as the index of the video medium, and the one index besides -1 that
// vidSetStream() takes.
constexpr unsigned kVideoMediaIndex = 1;  // after the audio line
// Kept as text because sdp_format_add() takes the payload type as a string. The codec id in
// defaultVideoCodecs() repeats the number, so change both together.
constexpr const char* kH264Pt = "97";

// H.264 formats match when both use packetization-mode 1 (ours).
bool h264Match(const char* params1, const char* params2, void*) {
  // Missing fmtp text, or text without the parameter, counts as mode 0, which is H.264's default
  // for RTP, so such a format does not match. atoi() stops at the next ';', so
  // "packetization-mode=1;profile-level-id=42e01f" gives 1.
  auto mode = [](const char* p) {
    if (!p) return 0;
    const char* m = std::strstr(p, "packetization-mode=");
    return m ? std::atoi(m + std::strlen("packetization-mode=")) : 0;
  };
  return mode(params1) == 1 && mode(params2) == 1;
}

// %j prints the address without its port, which the callers read separately.
std::string ipText(const struct sa* a) {
  char buf[64];
  re_snprintf(buf, sizeof(buf), "%j", a);
  return buf;
}

// Encoding is what we send and decoding what we receive. Both bits together make sendrecv, and
// neither leaves inactive.
enum sdp_dir sdpDir(pjmedia_dir d) {
  int v = 0;
  if (d & PJMEDIA_DIR_ENCODING) v |= SDP_SENDONLY;
  if (d & PJMEDIA_DIR_DECODING) v |= SDP_RECVONLY;
  return static_cast<enum sdp_dir>(v);
}

}  // namespace

std::vector<Stack::VideoCodec> Stack::defaultVideoCodecs() {
  VideoCodec h264;
  h264.info.codecId = "H264/97";
  h264.info.priority = 0;  // the application enables video codecs
  h264.info.desc = "H.264 (OpenH264), packetization-mode 1";
  h264.param = video::defaultH264Param();
  return {h264};
}

// Runs on the loop and hands back a copy, so the caller holds no reference into the codec table.
CodecInfoVector2 Stack::videoCodecEnum() {
  return loop_.call([this] {
    CodecInfoVector2 out;
    for (const auto& v : vcodecs_) out.push_back(v.info);
    return out;
  });
}

void Stack::videoCodecSetPriority(const std::string& id, uint8_t prio) {
  loop_.call([&] {
    bool found = false;
    // The id is matched as a prefix: "H264" finds "H264/97". An empty id would be a prefix of
    // everything, so it is made to match nothing and ends in kENotFound.
    for (auto& v : vcodecs_)
      if (!id.empty() && v.info.codecId.compare(0, id.size(), id) == 0) {
        v.info.priority = prio;
        found = true;
      }
    if (!found)
      throw Error(kENotFound, "Endpoint::videoCodecSetPriority()", statusName(kENotFound) + ": unknown codec " + id);
  });
}

VidCodecParam Stack::videoCodecParam(const std::string& id) {
  return loop_.call([&] {
    for (const auto& v : vcodecs_)
      if (!id.empty() && v.info.codecId.compare(0, id.size(), id) == 0) return v.param;
    throw Error(kENotFound, "Endpoint::getVideoCodecParam()", statusName(kENotFound) + ": unknown codec " + id);
  });
}

void Stack::setVideoCodecParam(const std::string& id, const VidCodecParam& param) {
  const char* op = "Endpoint::setVideoCodecParam()";
  const MediaFormatVideo& e = param.encFmt;
  // Checked before the table is touched, so a refused parameter changes nothing. Only the
  // encoder's format is checked; 4096 is the largest side accepted.
  if (e.width <= 0 || e.height <= 0 || e.width > 4096 || e.height > 4096 || e.fpsNum <= 0 || e.fpsDenum <= 0)
    throw Error(kEInval, op, statusName(kEInval) + ": invalid encoder size or frame rate");
  loop_.call([&] {
    for (auto& v : vcodecs_)
      if (!id.empty() && v.info.codecId.compare(0, id.size(), id) == 0) {
        // Only stored here. setupVideo() reads the decoder's fmtp when it builds the m=video line,
        // and videoUpdated() passes the whole parameter to the stream, so a running stream sees
        // the change at its next update.
        v.param = param;
        return;
      }
    throw Error(kENotFound, op, statusName(kENotFound) + ": unknown codec " + id);
  });
}

// ---------------------------------------------------------------- SDP

void Stack::setupVideo(CallState& c) {
  // Does nothing when the line exists already. No failure below is thrown: the call simply goes on
  // without video.
  if (c.video || c.setting.videoCount == 0) return;
  const VideoCodec* h264 = nullptr;
  // Priority 0 switches a codec off, so with the default table no call gets a video line until the
  // application raises it.
  for (const auto& v : vcodecs_)
    if (v.info.priority > 0) h264 = &v;
  if (!h264) return;
  // The event callback captures the id, not the CallState, because an event may still be on its
  // way when the call is gone. The posted task looks the call up again for the same reason.
  const int id = c.id;
  try {
    c.vstream = std::make_unique<video::VideoStream>("0.0.0.0", [this, id](const video::H264Decoder::Event& e) {
      // Decode thread: the report goes out from the loop.
      try {
        loop_.post([this, id, e] {
          CallState* cs = findCall(id);
          if (!cs || cs->state == PJSIP_INV_STATE_DISCONNECTED) return;
          OnCallMediaEventParam prm;
          prm.medIdx = kVideoMediaIndex;
          prm.ev.type = e.type;
          prm.ev.data.fmtChanged.newWidth = e.width;
          prm.ev.data.fmtChanged.newHeight = e.height;
          emitCall(*cs, [prm](Call& obj) mutable { obj.onCallMediaEvent(prm); }, false);
        });
      } catch (...) {
        // The loop is going away.
      }
    });
  } catch (const std::exception& ex) {
    log(2, "Call " + std::to_string(c.id) + ": no video stream: " + ex.what());
    return;
  }
  const std::string fmtp = video::fmtpText(h264->param.decFmtp);
  // The stream has to exist by now, since the line advertises its local RTP port.
  int err = sdp_media_add(&c.video, c.sdp, "video", c.vstream->localRtpPort(), "RTP/AVP");
  // As the audio's: answered in RTP/AVPF when offered so.
  if (!err) err = sdp_media_set_alt_protos(c.video, 2, "RTP/AVP", "RTP/AVPF");
  if (!err)
    err = sdp_format_add(nullptr, c.video, false, kH264Pt, "H264", 90000, 1, nullptr, h264Match, nullptr, false,
                         "%s", fmtp.c_str());
  // The first call replaces any rtcp-fb attribute and the second adds to it. With true in both,
  // "ccm fir" would push out "nack pli".
  if (!err) err = sdp_media_set_lattr(c.video, true, "rtcp-fb", "* nack pli");
  if (!err) err = sdp_media_set_lattr(c.video, false, "rtcp-fb", "* ccm fir");
  if (err) {
    log(2, "Call " + std::to_string(c.id) + ": m=video set-up failed");
    // Stream and line are dropped together, so a null c.video lets a later offer try the set-up
    // again.
    c.vstream.reset();
    c.video = static_cast<struct sdp_media*>(mem_deref(c.video));
  }
}

void Stack::prepareVideoSdp(CallState& c, bool offer) {
  if (!c.video && offer && c.setting.videoCount > 0) setupVideo(c);  // video added by a re-INVITE
  if (!c.video) return;
  // The answer to an offer without video keeps the line off.
  const bool wanted = c.setting.videoCount > 0 && (offer || c.remVideo > 0);
  // The line is switched off rather than removed, because SDP media lines must keep their number
  // and order through a session's later offers and answers.
  sdp_media_set_disabled(c.video, !wanted);
  // Keeps only the directions that both the call and its video allow: a call at sendonly with
  // video at recvonly gives inactive.
  sdp_media_set_ldir(c.video, static_cast<enum sdp_dir>(c.wantedDir & c.videoDir));
}

void Stack::videoUpdated(CallState& c) {
  if (!c.video || !c.vstream) return;
  video::NegotiatedVideo n;
  const struct sdp_format* f = sdp_media_rformat(c.video, "H264");
  const uint16_t rport = sdp_media_rport(c.video);
  const bool on = f && rport != 0 && !sdp_media_disabled(c.video) && c.setting.videoCount > 0;
  if (on) {
    n.remoteAddr = ipText(sdp_media_raddr(c.video));
    n.remoteRtpPort = rport;
    struct sa rtcp;
    sdp_media_raddr_rtcp(c.video, &rtcp);
    // RTCP may go to another place than RTP. The port is taken in either case, the address only
    // when one is set.
    n.remoteRtcpPort = sa_port(&rtcp);
    if (sa_isset(&rtcp, SA_ADDR)) n.remoteRtcpAddr = ipText(&rtcp);
    // We send with the number the remote gave the format, which need not be our 97.
    n.txPayloadType = f->pt;
    n.rxPayloadType = std::atoi(kH264Pt);
    n.remoteFmtp = f->params ? f->params : "";
    const enum sdp_dir dir = sdp_media_dir(c.video);
    n.send = (dir & SDP_SENDONLY) != 0;
    n.recv = (dir & SDP_RECVONLY) != 0;
  } else {
    // The stream is updated in this case too, so that it learns when video has been turned off.
    n.remoteAddr = "0.0.0.0";
    if (rport != 0 && !f)
      log(4, "Call " + std::to_string(c.id) + ": the remote's video has no H.264 with packetization-mode=1");
  }
  for (const auto& v : vcodecs_)
    if (v.info.codecId.rfind("H264", 0) == 0) n.param = v.param;
  auto it = accounts_.find(c.accId);
  // If the account is gone, the device and automatic start settings keep the defaults of
  // NegotiatedVideo.
  if (it != accounts_.end()) {
    const AccountVideoConfig& vc = it->second->cfg.videoConfig;
    n.captureDevice = vc.defaultCaptureDevice;
    n.renderDevice = vc.defaultRenderDevice;
    n.autoTransmit = vc.autoTransmitOutgoing;
    n.autoShow = vc.autoShowIncoming;
  }
  n.sendPli = (c.setting.reqKeyframeMethod & PJSUA_VID_REQ_KEYFRAME_RTCP_PLI) != 0;
  // A stream that cannot take the new settings costs the call its video update, not the
  // negotiation this runs in.
  try {
    c.vstream->update(n);
  } catch (const std::exception& e) {
    log(2, "Call " + std::to_string(c.id) + ": video stream update failed: " + e.what());
  }
}

void Stack::videoMediaInfo(const CallState& c, CallInfo& i) const {
  // Video announced by the remote is listed even when we have no line for it, so the application
  // can see that it was offered.
  if (!c.video && c.remVideo == 0) return;
  CallMediaInfo vm;
  vm.index = kVideoMediaIndex;
  vm.type = PJMEDIA_TYPE_VIDEO;
  const bool on = c.video && c.vstream && c.negotiated && sdp_media_rport(c.video) != 0 &&
                  !sdp_media_disabled(c.video) && sdp_media_rformat(c.video, "H264") &&
                  c.state != PJSIP_INV_STATE_DISCONNECTED;
  if (on) {
    const enum sdp_dir dir = sdp_media_dir(c.video);
    int d = 0;
    if (dir & SDP_SENDONLY) d |= PJMEDIA_DIR_ENCODING;
    if (dir & SDP_RECVONLY) d |= PJMEDIA_DIR_DECODING;
    vm.dir = static_cast<pjmedia_dir>(d);
    // Our own hold is tested first and wins when both sides hold. libre stores the remote
    // direction as seen from us, so a peer's "sendonly" reads as recvonly and lacks the send bit.
    // That counts as remote hold only while our video is sendrecv: if the application chose
    // recvonly, the same answer is expected and the video is reported active.
    if (c.wantedDir != SDP_SENDRECV)
      vm.status = PJSUA_CALL_MEDIA_LOCAL_HOLD;
    else if (!(sdp_media_rdir(c.video) & SDP_SENDONLY) && c.videoDir == SDP_SENDRECV)
      vm.status = PJSUA_CALL_MEDIA_REMOTE_HOLD;
    else
      vm.status = PJSUA_CALL_MEDIA_ACTIVE;
    vm.videoCapDev = c.vstream->captureDevice();
    if (d & PJMEDIA_DIR_DECODING) vm.videoIncomingWindowId = c.vstream->incomingWindowId();
  }
  i.media.push_back(vm);
}

void Stack::videoInfoRequest(int callId, const struct sip_msg* msg) {
  // Returning early is enough for a request that does not concern us, since info_handler() answers
  // 200 in either case.
  if (!msg || !msg->mb || !msg_ctype_cmp(&msg->ctyp, "application", "media_control+xml")) return;
  CallState* c = findCall(callId);
  if (!c || !c->vstream) return;
  const std::string body(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
  if (body.find("picture_fast_update") == std::string::npos) return;
  log(4, "Call " + std::to_string(callId) + ": key frame asked for by INFO");
  c->vstream->sendKeyFrame();
}

// ---------------------------------------------------------------- controls

void Stack::vidSetStream(int callId, pjsua_call_vid_strm_op op, const CallVidSetStreamParam& prm) {
  const char* name = "Call::vidSetStream()";
  loop_.call([&] {
    CallState& c = needCall(callId, name);
    // A call has one video medium at most, so -1 and 1 mean the same here.
    if (prm.medIdx != -1 && prm.medIdx != static_cast<int>(kVideoMediaIndex))
      throw Error(kEInval, name, statusName(kEInval) + ": no video medium at index " + std::to_string(prm.medIdx));
    // Comes before the stream check, so this operation succeeds even on a call without video.
    if (op == PJSUA_CALL_VID_STRM_NO_OP) return;
    if (op == PJSUA_CALL_VID_STRM_ADD || op == PJSUA_CALL_VID_STRM_REMOVE)
      throw Error(kENotSup, name, statusName(kENotSup) + ": adding or removing video streams is not available");
    if (!c.video || !c.vstream || !c.negotiated || sdp_media_rport(c.video) == 0)
      throw Error(kEInvalidOp, name, statusName(kEInvalidOp) + ": the call has no video stream");
    switch (op) {
      case PJSUA_CALL_VID_STRM_CHANGE_DIR: {
        // The new direction must be in place before modifyLocked(), because prepareVideoSdp()
        // reads it from the call. It is put back on failure, so that a later offer does not carry
        // a change the application was told had failed.
        const enum sdp_dir prev = c.videoDir;
        c.videoDir = sdpDir(prm.dir);
        try {
          modifyLocked(c, name);
        } catch (...) {
          c.videoDir = prev;
          throw;
        }
        break;
      }
      case PJSUA_CALL_VID_STRM_CHANGE_CAP_DEV: c.vstream->changeCaptureDevice(prm.capDev); break;
      case PJSUA_CALL_VID_STRM_START_TRANSMIT: c.vstream->startTransmit(); break;
      case PJSUA_CALL_VID_STRM_STOP_TRANSMIT: c.vstream->stopTransmit(); break;
      case PJSUA_CALL_VID_STRM_SEND_KEYFRAME: c.vstream->sendKeyFrame(); break;
      default: throw Error(kEInval, name, statusName(kEInval) + ": unknown operation " + std::to_string(op));
    }
  });
}

int Stack::vidGetStreamIdx(int callId) {
  try {
    return loop_.call([&] {
      CallState* c = findCall(callId);
      // Stricter than vidSetStream(), which does not test for a disabled line. An Error from the
      // loop call also ends up as -1.
      if (!c || !c->video || !c->vstream || sdp_media_rport(c->video) == 0 || sdp_media_disabled(c->video))
        return -1;
      return static_cast<int>(kVideoMediaIndex);
    });
  } catch (const Error&) {
    return -1;
  }
}

void Stack::withCallVideo(int callId, const std::function<void(video::VideoStream*)>& fn) {
  loop_.call([&] {
    CallState* c = findCall(callId);
    // fn runs on the loop and gets null when the call or its stream does not exist. The call owns
    // the stream, so the pointer must not be kept after fn returns.
    fn(c ? c->vstream.get() : nullptr);
  });
}

}  // namespace sipstack::core
