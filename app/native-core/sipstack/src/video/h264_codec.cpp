// H.264 on OpenH264, scaling with libyuv.
#include "video/h264_codec.h"

#include <libyuv/scale.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <stdexcept>

#include "core/log.h"
#include "video/h264_packetizer.h"

namespace sipstack::video {

namespace {

constexpr const char* kLog = "h264";
constexpr int kDefaultKeyframeInterval = 15;
constexpr int kMaxKeyframeInterval = 1000;

// What a level allows: macroblocks (16x16 pixels) in a picture and macroblocks per second. Levels
// are written times ten. Level 3.1 is 31: its 3600 macroblocks are 80 x 45, a picture of 1280x720,
// and 108000 per second make 30 of those.
struct LevelLimits {
  uint8_t level;
  uint32_t maxFs;
  uint32_t maxMbps;
};
// Has to stay in ascending order of level: levelLimits() keeps the last entry that is not above
// the level asked for.
constexpr LevelLimits kLevels[] = {
    {10, 99, 1485},     {11, 396, 3000},     {12, 396, 6000},     {13, 396, 11880},
    {20, 396, 11880},   {21, 792, 19800},    {22, 1620, 20250},   {30, 1620, 40500},
    {31, 3600, 108000}, {32, 5120, 216000},  {40, 8192, 245760},  {41, 8192, 245760},
    {42, 8704, 522240}, {50, 22080, 589824}, {51, 36864, 983040}, {52, 36864, 2073600},
};

const LevelLimits& levelLimits(uint8_t level) {
  // Unknown levels take the nearest lower one.
  const LevelLimits* best = &kLevels[0];
  // Level 14 ends at the entry for 13; anything below 10 keeps the first entry.
  for (const auto& l : kLevels)
    if (l.level <= level) best = &l;
  return *best;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Accepts a string only when all of it is one number in range. An empty string is refused first
// because strtoul would read it as 0, and a leading minus because strtoul would wrap it to a large
// positive value.
bool parseUnsigned(const std::string& s, int base, unsigned long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(s.c_str(), &end, base);
  return errno == 0 && end && *end == '\0' && s[0] != '-';
}

}  // namespace

VidCodecParam defaultH264Param() {
  VidCodecParam p;
  p.encFmt.width = 640;
  p.encFmt.height = 480;
  p.encFmt.fpsNum = 15;
  p.encFmt.fpsDenum = 1;
  p.encFmt.avgBps = 512000;
  p.encFmt.maxBps = 1024000;
  p.decFmt = p.encFmt;
  p.decFmtp = {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}};
  return p;
}

// Joins the parameters as name=value pairs with semicolons between them, the form parseH264Fmtp()
// takes apart.
std::string fmtpText(const CodecFmtpVector& fmtp) {
  std::string s;
  for (const auto& f : fmtp) {
    if (!s.empty()) s += ";";
    s += f.name + "=" + f.val;
  }
  return s;
}

// Starts from the defaults and overrides them item by item. An item with no equals sign, an
// unknown name or an unreadable value is skipped, and of two with the same name the later one
// counts.
H264Limits parseH264Fmtp(const std::string& fmtp) {
  H264Limits l;
  l.levelIdc = 10;  // without profile-level-id: baseline level 1.0
  unsigned long maxFs = 0, maxMbps = 0;
  size_t pos = 0;
  // An empty string gets one pass with an empty item; after the last item pos is one past the
  // size, which ends the loop.
  while (pos <= fmtp.size()) {
    size_t end = fmtp.find(';', pos);
    if (end == std::string::npos) end = fmtp.size();
    std::string item = fmtp.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(item.substr(0, eq));
    std::string val = trim(item.substr(eq + 1));
    unsigned long v = 0;
    // Six hex digits hold three bytes: profile, constraint flags and level. 42e01f gives profile
    // 0x42 = 66 and level 0x1f = 31.
    if (name == "profile-level-id" && val.size() == 6 && parseUnsigned(val, 16, v)) {
      l.profileIdc = static_cast<uint8_t>(v >> 16);
      l.levelIdc = static_cast<uint8_t>(v & 0xFF);
      // Level 1b of the constrained profiles is written as 11 with a flag.
      if (l.levelIdc == 11 && (v & 0x1000)) l.levelIdc = 10;
    } else if (name == "max-fs" && parseUnsigned(val, 10, v)) {
      maxFs = v;
    } else if (name == "max-mbps" && parseUnsigned(val, 10, v)) {
      maxMbps = v;
    } else if (name == "packetization-mode" && parseUnsigned(val, 10, v)) {
      l.packetizationMode = static_cast<int>(std::min<unsigned long>(v, 2));
    }
  }
  // Looked up after the loop because the parameters come in any order: max-fs may stand before the
  // level it raises.
  const LevelLimits& ll = levelLimits(l.levelIdc);
  l.maxFs = ll.maxFs;
  l.maxMbps = ll.maxMbps;
  // max-fs and max-mbps only ever raise what the level allows.
  if (maxFs > l.maxFs && maxFs < (1u << 20)) l.maxFs = static_cast<uint32_t>(maxFs);
  // A value at or above the fixed upper bound is ignored, not cut down, so the level's own limit
  // stays.
  if (maxMbps > l.maxMbps && maxMbps < (1u << 28)) l.maxMbps = static_cast<uint32_t>(maxMbps);
  return l;
}

// Shrinks a size to at most maxFs macroblocks, keeping its shape roughly and both sides even and
// at least 16. A size that already fits, or a zero argument, is left as it is.
void fitToMacroblocks(uint32_t maxFs, uint32_t& w, uint32_t& h) {
  auto mbs = [](uint32_t a, uint32_t b) { return uint64_t{(a + 15) / 16} * ((b + 15) / 16); };
  if (w == 0 || h == 0 || maxFs == 0 || mbs(w, h) <= maxFs) return;
  // The scale goes by pixel area, 256 to a macroblock. For 1280x720 and a limit of 1620 it is
  // sqrt(0.45), about 0.671, which gives 858x482.
  const double s = std::sqrt(double(maxFs) * 256.0 / (double(w) * double(h)));
  uint32_t nw = std::max<uint32_t>(16, static_cast<uint32_t>(w * s) & ~1u);
  uint32_t nh = std::max<uint32_t>(16, static_cast<uint32_t>(h * s) & ~1u);
  // Partly covered macroblocks count as whole, so the scaled size can still be over the limit:
  // 858x482 takes 54 x 31 = 1674. One step down gives 856x480, which is 54 x 30 = 1620 and fits.
  // The height is worked out from the original shape each time, so rounding does not build up.
  while (mbs(nw, nh) > maxFs && nw > 16 && nh > 16) {
    nw -= 2;
    nh = std::max<uint32_t>(16, static_cast<uint32_t>(uint64_t{nw} * h / w) & ~1u);
  }
  w = nw;
  h = nh;
}

// ------------------------------------------------------------------ encoder

H264Encoder::H264Encoder(const VidCodecParam& param, const H264Limits& limits) {
  // The size settled in this constructor is the one the encoder is set up with; encode() scales
  // pictures of any other size to it.
  uint32_t w = static_cast<uint32_t>(std::max(param.encFmt.width, 16u));
  uint32_t h = static_cast<uint32_t>(std::max(param.encFmt.height, 16u));
  // OpenH264 encodes even sizes only; pictures of odd sizes are scaled.
  w &= ~1u;
  h &= ~1u;
  fps_ = param.encFmt.fpsDenum > 0 && param.encFmt.fpsNum > 0
             ? double(param.encFmt.fpsNum) / param.encFmt.fpsDenum
             : 15.0;
  fps_ = std::clamp(fps_, 1.0, 60.0);
  if (!param.ignoreFmtp) {
    fitToMacroblocks(limits.maxFs, w, h);
    const double mbs = double((w + 15) / 16) * ((h + 15) / 16);
    // Runs after the size was fitted, so only the rate is left to give way. 1280x720 at 60 needs
    // 216000 macroblocks per second; with a limit of 108000 the rate becomes 108000 / 3600 = 30.
    if (limits.maxMbps > 0 && mbs * fps_ > limits.maxMbps) fps_ = std::max(1.0, limits.maxMbps / mbs);
  }
  width_ = w;
  height_ = h;
  if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) throw std::runtime_error("OpenH264 encoder creation failed");
  int quiet = WELS_LOG_QUIET;
  enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc_->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  const int avg = param.encFmt.avgBps > 0 ? static_cast<int>(param.encFmt.avgBps) : 512000;
  // A maximum that is not above the average is replaced by twice the average: 512000 gives
  // 1024000.
  const int mx = param.encFmt.maxBps > param.encFmt.avgBps ? static_cast<int>(param.encFmt.maxBps) : avg * 2;
  p.iTargetBitrate = avg;
  p.iMaxBitrate = mx;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps_);
  // The rate control may not leave out pictures to hold the bitrate; it has to change the quality
  // instead.
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 0;  // key frames on request (stream start, PLI/FIR)
  p.iNumRefFrame = 1;
  p.iMultipleThreadIdc = 1;
  p.iEntropyCodingModeFlag = 0;  // CAVLC: constrained baseline
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  // The single layer is the whole picture, so its size, rate and bitrates repeat those set above.
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = p.iPicWidth;
  l.iVideoHeight = p.iPicHeight;
  l.fFrameRate = p.fMaxFrameRate;
  l.iSpatialBitrate = avg;
  l.iMaxSpatialBitrate = mx;
  l.uiProfileIdc = PRO_BASELINE;
  l.uiLevelIdc = static_cast<ELevelIdc>(limits.levelIdc >= 31 || param.ignoreFmtp ? LEVEL_3_1 : LEVEL_3_0);
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (enc_->InitializeExt(&p) != cmResultSuccess) {
    // Destroyed here because the destructor does not run after a constructor throws.
    WelsDestroySVCEncoder(enc_);
    enc_ = nullptr;
    throw std::runtime_error("OpenH264 encoder initialisation failed");
  }
  int fmt = videoFormatI420;
  enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
}

H264Encoder::~H264Encoder() {
  if (enc_) {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
}

// Encodes one picture into out as a byte stream with start codes. Returns true only when out holds
// data; an invalid frame, an encoder error or a skipped picture leaves it empty and keyFrame
// false.
bool H264Encoder::encode(const I420Frame& frame, std::vector<uint8_t>& out, bool& keyFrame) {
  out.clear();
  keyFrame = false;
  if (!frame.valid()) return false;
  // A picture that already has the encoder's size is used in place; only others go through
  // scaled_.
  const I420Frame* src = &frame;
  if (frame.width != width_ || frame.height != height_) {
    scaled_.resize(width_, height_);
    libyuv::I420Scale(frame.y(), frame.strideY(), frame.u(), frame.strideUV(), frame.v(), frame.strideUV(),
                      static_cast<int>(frame.width), static_cast<int>(frame.height), scaled_.y(), scaled_.strideY(),
                      scaled_.u(), scaled_.strideUV(), scaled_.v(), scaled_.strideUV(), static_cast<int>(width_),
                      static_cast<int>(height_), libyuv::kFilterBilinear);
    scaled_.timestampUs = frame.timestampUs;
    src = &scaled_;
  }
  // Cleared as it is used, so one request forces one key frame and several before the same picture
  // count as one.
  if (keyRequested_) {
    enc_->ForceIntraFrame(true);
    keyRequested_ = false;
  }
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof(pic));
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = static_cast<int>(src->width);
  pic.iPicHeight = static_cast<int>(src->height);
  pic.iStride[0] = src->strideY();
  pic.iStride[1] = pic.iStride[2] = src->strideUV();
  // The encoder's struct has no const pointers; the cast is for its type, as the source picture is
  // only read.
  pic.pData[0] = const_cast<uint8_t*>(src->y());
  pic.pData[1] = const_cast<uint8_t*>(src->u());
  pic.pData[2] = const_cast<uint8_t*>(src->v());
  // The time in milliseconds comes from the picture count and not from the capture time, so the
  // encoder sees even spacing: at 15 a second picture 3 is at 200 ms.
  pic.uiTimeStamp = static_cast<long long>(frames_ * 1000.0 / fps_);
  ++frames_;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return false;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return false;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    size_t size = 0;
    // The units of a layer lie one after another in its buffer, so the sum of their lengths is the
    // size to copy: 12, 8 and 900 bytes give 920.
    for (int j = 0; j < layer.iNalCount; ++j) size += static_cast<size_t>(layer.pNalLengthInByte[j]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  keyFrame = info.eFrameType == videoFrameTypeIDR;
  return !out.empty();
}

// ------------------------------------------------------------------ decoder

namespace {
// Shared by the constructor and resetDecoder(), so a reset decoder behaves like a new one.
SDecodingParam decodingParam() {
  SDecodingParam p;
  std::memset(&p, 0, sizeof(p));
  p.pFileNameRestructed = nullptr;
  p.uiCpuLoad = 0;
  p.uiTargetDqLayer = 255;
  // Lost slices are filled from the picture before, so a damaged unit can still give a picture;
  // decode() therefore goes by the return codes too when it asks for a key frame.
  p.eEcActiveIdc = ERROR_CON_SLICE_COPY;
  p.bParseOnly = false;
  p.sVideoProperty.size = sizeof(p.sVideoProperty);
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  return p;
}
}  // namespace

// The least number of decode() calls from one key frame request to the next, about a second's
// worth of pictures. 30000/1001 is cut to 29, a missing rate gives 15 and a very high one is held
// at 1000. A rate below 1 gives 0, which holds nothing back.
int H264Decoder::intervalFor(int fpsNum, int fpsDenum) {
  if (fpsNum <= 0 || fpsDenum <= 0) return kDefaultKeyframeInterval;
  const float rate = static_cast<float>(fpsNum) / static_cast<float>(fpsDenum);
  if (rate >= static_cast<float>(kMaxKeyframeInterval)) return kMaxKeyframeInterval;
  return static_cast<int>(rate);
}

H264Decoder::H264Decoder(const MediaFormatVideo& decFmt, EventFn onEvent) : onEvent_(std::move(onEvent)) {
  // gotPicture() compares each picture with this size, so a first picture of another size already
  // counts as a change.
  width_ = decFmt.width;
  height_ = decFmt.height;
  keyframeRequestInterval_ = intervalFor(decFmt.fpsNum, decFmt.fpsDenum);
  // Equal to the interval: the first decoding error asks for a key frame at once.
  keyframeRequestCounter_ = keyframeRequestInterval_;
  if (WelsCreateDecoder(&dec_) != 0 || !dec_) throw std::runtime_error("OpenH264 decoder creation failed");
  int quiet = WELS_LOG_QUIET;
  dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam p = decodingParam();
  if (dec_->Initialize(&p) != cmResultSuccess) {
    WelsDestroyDecoder(dec_);
    dec_ = nullptr;
    throw std::runtime_error("OpenH264 decoder initialisation failed");
  }
}

H264Decoder::~H264Decoder() {
  if (dec_) {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
}

// Calls the listener directly, within decode(). Width and height are passed along only for a
// format change.
void H264Decoder::publish(pjmedia_event_type type, uint32_t ts, uint32_t w, uint32_t h) {
  if (!onEvent_) return;
  Event e;
  e.type = type;
  e.timestamp = ts;
  e.width = w;
  e.height = h;
  onEvent_(e);
}

// Sets the same decoder instance up afresh. The pictures and parameter sets it had are gone, so it
// can show nothing properly until the next key frame.
int H264Decoder::resetDecoder() {
  if (!dec_) return -1;
  dec_->Uninitialize();
  SDecodingParam p = decodingParam();
  const long rc = dec_->Initialize(&p);
  if (rc != 0) {
    core::stackLog(core::kLogInfo, kLog, "ValtoUI: decoder reinit failed rc=" + std::to_string(rc));
    return -1;
  }
  core::stackLog(core::kLogDetail, kLog, "ValtoUI: reset OpenH264 decoder after size change");
  return 0;
}

// Feeds the units of one access unit to the decoder one at a time, then flushes it. Returns true
// when out was filled; if more than one picture comes out, the last one stays. Key frame requests
// are limited by a counter of calls, not by time.
bool H264Decoder::decode(const uint8_t* au, size_t len, bool complete, uint32_t timestamp, I420Frame& out) {
  // Saturates: a long run without errors must not wrap the count negative.
  if (keyframeRequestCounter_ < INT_MAX) ++keyframeRequestCounter_;
  // True while the last request is too recent. With an interval of 15 a request sets the counter
  // to 0, the next 14 calls stay quiet and the 15th may ask again.
  bool requested = static_cast<unsigned>(keyframeRequestCounter_) < static_cast<unsigned>(keyframeRequestInterval_);
  // Setting requested as well as the counter keeps several bad units in one call from asking more
  // than once.
  auto keyframeMissing = [&] {
    if (requested) return;
    publish(PJMEDIA_EVENT_KEYFRAME_MISSING, timestamp);
    requested = true;
    keyframeRequestCounter_ = 0;
  };
  if (!complete) keyframeMissing();  // lost packets: the picture cannot be whole

  bool got = false;
  bool idr = false;
  for (const NalUnit& nal : splitAnnexB(au, len)) {
    // The low five bits of the first byte are the unit type; 5 is a slice of an IDR picture.
    if ((nal.data[0] & 0x1F) == 5) idr = true;
    // splitAnnexB's units always follow a start code of at least 3 bytes.
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    const DECODING_STATE rc = dec_->DecodeFrame2(nal.data - 3, static_cast<int>(nal.size + 3), planes, &info);
    if (rc != dsErrorFree) keyframeMissing();
    // Status 1 means a picture is ready. Its planes are the decoder's own memory, so it is copied
    // out before the next call to the decoder.
    if (info.iBufferStatus == 1 && gotPicture(planes, &info, timestamp, out)) got = true;
  }
  // Flush: the picture of this unit.
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  // No data with length 0 makes the decoder give out a picture it still holds, which would
  // otherwise come one call late.
  const DECODING_STATE rc = dec_->DecodeFrame2(nullptr, 0, planes, &info);
  if (rc != dsErrorFree && !requested) {
    publish(PJMEDIA_EVENT_KEYFRAME_MISSING, timestamp);
    keyframeRequestCounter_ = 0;
  }
  if (info.iBufferStatus == 1 && gotPicture(planes, &info, timestamp, out)) got = true;
  // A key frame counts as found only when no packet was lost and a picture really came out.
  if (got && idr && complete) publish(PJMEDIA_EVENT_KEYFRAME_FOUND, timestamp);
  return got;
}

// Copies the decoder's picture into out and deals with a change of size. bufInfo has to point to
// an SBufferInfo. False means the picture was unusable and out was not touched.
bool H264Decoder::gotPicture(const uint8_t* const planes[3], const void* bufInfo, uint32_t timestamp,
                             I420Frame& out) {
  const auto& sys = static_cast<const SBufferInfo*>(bufInfo)->UsrData.sSystemBuffer;
  const int w = sys.iWidth;
  const int h = sys.iHeight;
  // Checked before resize(), so a nonsensical size from the stream cannot ask for a huge buffer.
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || !planes[0] || !planes[1] || !planes[2]) return false;
  const uint32_t uw = static_cast<uint32_t>(w), uh = static_cast<uint32_t>(h);
  const uint32_t cw = I420Frame::chromaWidth(uw), ch = I420Frame::chromaHeight(uh);
  // A stride shorter than its row would make the copies run into the next row. Both chroma planes
  // share the second stride.
  if (sys.iStride[0] < w || sys.iStride[1] < static_cast<int>(cw)) return false;
  out.resize(uw, uh);
  // Copied row by row because the decoder's rows may be padded, while those of out follow each
  // other directly.
  for (uint32_t r = 0; r < uh; ++r) std::memcpy(out.y() + size_t{r} * uw, planes[0] + size_t{r} * sys.iStride[0], uw);
  for (uint32_t r = 0; r < ch; ++r) {
    std::memcpy(out.u() + size_t{r} * cw, planes[1] + size_t{r} * sys.iStride[1], cw);
    std::memcpy(out.v() + size_t{r} * cw, planes[2] + size_t{r} * sys.iStride[1], cw);
  }
  // The order matters: the picture is already copied, since the reset takes away the memory behind
  // planes, and the listener hears of the new size before it is asked for a key frame.
  if (uw != width_ || uh != height_) {
    char line[96];
    std::snprintf(line, sizeof(line), "Frame size changed: %ux%u --> %ux%u", width_, height_, uw, uh);
    core::stackLog(core::kLogDetail, kLog, line);
    width_ = uw;
    height_ = uh;
    publish(PJMEDIA_EVENT_FMT_CHANGED, timestamp, uw, uh);
    resetDecoder();
    // Sent whatever the counter says, because the reset decoder has nothing to predict from.
    // Setting the counter to 0 then holds back the requests that errors in the next calls would
    // cause.
    publish(PJMEDIA_EVENT_KEYFRAME_MISSING, timestamp);
    keyframeRequestCounter_ = 0;
  }
  return true;
}

}  // namespace sipstack::video
