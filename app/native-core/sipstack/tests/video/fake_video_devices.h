// Test doubles of the video device layer: V4L2 replies from a table of
// cameras, and a render driver that records what reaches its streams.
#pragma once

#include <linux/videodev2.h>
#include <libyuv/convert_from.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/video.h"
#include "video/v4l2_device.h"
#include "video/video_frame.h"

namespace sipstack::video::test {

// Lets the video device layer run without hardware, on the capture and on the render side. For
// capture, a test describes cameras as plain data: open() gives a descriptor with its own state,
// VIDIOC_S_FMT fixes the picture size, VIDIOC_REQBUFS allocates buffers of that size, and
// VIDIOC_DQBUF paints colour bars into the oldest queued one. The calls therefore have to come in
// that order, with mmap() and VIDIOC_QBUF after VIDIOC_REQBUFS. For rendering, the factory creates
// streams that write to one RenderLog under its mutex. Counters and log are held by shared_ptr, so
// a test can still read them once the fakes are gone.
struct FakeFormat {
  uint32_t pix = V4L2_PIX_FMT_YUYV;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;      // discrete sizes
  std::vector<std::pair<uint32_t, uint32_t>> intervals;  // {numerator, denominator}; empty: none listed
};

struct FakeCamera {
  std::string path;
  std::string card;
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<FakeFormat> formats;
  bool failOpen = false;
  bool failQuerycap = false;
  int stopDelayMs = 0;     // STREAMOFF takes this long (a slow driver)
  // -1 turns this off, 0 fails the first DQBUF that finds a buffer queued, 3 delivers three
  // pictures and then fails. The count belongs to the descriptor, so reopening the camera starts
  // it anew.
  int failDqbufAfter = -1; // DQBUF fails after this many pictures
  uint32_t shortBy = 0;    // pictures are this many bytes short
  // Even, because planar chroma lines get half of it: their stride is (w + padBy) / 2. MJPEG
  // buffers are not padded.
  uint32_t padBy = 0;      // bytes of padding after each line (even)
};

// Counters shared with the test (outlive the io object, which the device
// layer owns).
struct FakeCounters {
  std::atomic<int> openFds{0};
  // Ahead of streamOffDone while a STREAMOFF is sleeping, so a test can tell that a stop is in
  // progress.
  std::atomic<int> streamOffStarted{0};
  std::atomic<int> streamOffDone{0};
  std::atomic<int> streamOns{0};
  std::atomic<int> pictures{0};
};

class FakeV4l2Io : public V4l2Io {
 public:
  FakeV4l2Io(std::vector<FakeCamera> cams, std::shared_ptr<FakeCounters> counters)
      : cams_(std::move(cams)), n_(std::move(counters)) {}

  std::vector<std::string> devicePaths() override {
    std::vector<std::string> v;
    for (const auto& c : cams_) v.push_back(c.path);
    return v;
  }
  // Every successful call makes a new descriptor with fresh state, so one camera can be open
  // several times at once.
  int open(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < cams_.size(); ++i)
      if (cams_[i].path == path) {
        if (cams_[i].failOpen) {
          errno = EBUSY;
          return -1;
        }
        const int fd = nextFd_++;
        fds_[fd].cam = i;
        ++n_->openFds;
        return fd;
      }
    errno = ENOENT;
    return -1;
  }
  void close(int fd) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts down only if the descriptor was open, so a second close changes nothing. Erasing the
    // state also frees the buffers, and pointers from mmap() end with them.
    if (fds_.erase(fd)) --n_->openFds;
  }
  // Reverses the offset given by VIDIOC_QUERYBUF: 33554432 / 16777216 is buffer 2. The length must
  // equal the buffer's size exactly, otherwise the result is nullptr. An unknown descriptor makes
  // at() throw instead of returning an error.
  void* mmap(int fd, size_t length, off_t offset) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = fds_.at(fd);
    const size_t i = static_cast<size_t>(offset) / kBufStride;
    if (i >= s.bufs.size() || s.bufs[i].size() != length) return nullptr;
    return s.bufs[i].data();
  }
  // Nothing to undo: the memory belongs to FdState and lasts until the next VIDIOC_REQBUFS or
  // close().
  void munmap(void*, size_t) override {}
  // Sleeps before taking the lock, so other calls get through meanwhile, and reads the state
  // afterwards, so a stop during the sleep is noticed. The sleep is capped at 20 ms; with a longer
  // timeout a polling loop gets at most about 50 pictures a second. A closed descriptor looks like
  // a timeout.
  int poll(int fd, int timeoutMs) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 20)));
    std::lock_guard<std::mutex> lock(mu_);
    auto it = fds_.find(fd);
    return it != fds_.end() && it->second.streaming && !it->second.queued.empty() ? 1 : 0;
  }
  int ioctl(int fd, unsigned long req, void* arg) override;

  // Only spaces out the made-up mmap offsets; the buffers are separate vectors. The offset field
  // has 32 bits, so indices 0 to 255 get distinct offsets.
  static constexpr size_t kBufStride = 1 << 24;

 private:
  struct FdState {
    size_t cam = 0;
    // Set by VIDIOC_S_FMT alone; buffers requested before it are empty.
    uint32_t pix = 0, w = 0, h = 0;
    std::vector<std::vector<uint8_t>> bufs;
    std::deque<uint32_t> queued;
    bool streaming = false;
    int pictures = 0;
  };
  int fail(int e) {
    errno = e;
    return -1;
  }
  // Bytes of a picture without padding. Chroma rounds up for odd sizes: 641x481 has 321x241
  // chroma, so planar 4:2:0 takes 308321 + 2 * 77361 = 463043 bytes and YUYV 4 * 321 * 481 =
  // 617604.
  size_t pictureSize(uint32_t pix, uint32_t w, uint32_t h) const {
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (pix == V4L2_PIX_FMT_YUYV) return 4 * cw * h;
    if (pix == V4L2_PIX_FMT_MJPEG) return 4096;
    return size_t{w} * h + 2 * cw * ch;
  }
  // The lines of each plane: {rows, bytes, stride} for a padding of pad.
  static std::vector<std::array<size_t, 3>> planes(uint32_t pix, uint32_t w, uint32_t h, size_t pad) {
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (pix == V4L2_PIX_FMT_YUYV) return {{h, 4 * cw, 4 * cw + pad}};
    // NV12 interleaves U and V, so chroma shares the luma stride. With w = 640 and pad = 16 both
    // planes use 640 of 656 bytes a line, while the separate planes below use 320 of 328.
    if (pix == V4L2_PIX_FMT_NV12) return {{h, w, w + pad}, {ch, 2 * cw, w + pad}};
    return {{h, w, w + pad}, {ch, cw, (w + pad) / 2}, {ch, cw, (w + pad) / 2}};
  }
  // Has to match the layout paint() writes, as VIDIOC_REQBUFS allocates exactly this much. YUYV at
  // 640x480 with padBy 16 gives 480 * 1296 = 622080 bytes instead of 614400.
  size_t bufferSize(const FdState& s) const {
    const size_t pad = cams_[s.cam].padBy;
    if (s.pix == V4L2_PIX_FMT_MJPEG || pad == 0) return pictureSize(s.pix, s.w, s.h);
    size_t n = 0;
    for (const auto& p : planes(s.pix, s.w, s.h, pad)) n += p[0] * p[2];
    return n;
  }
  void paint(FdState& s, std::vector<uint8_t>& buf, size_t& used);

  std::vector<FakeCamera> cams_;
  std::shared_ptr<FakeCounters> n_;
  std::mutex mu_;
  std::map<int, FdState> fds_;
  int nextFd_ = 100;
};

// Draws the picture without padding first, then spreads its lines if the camera pads. The caller
// holds mu_, and buf must have been allocated for the format now set.
inline void FakeV4l2Io::paint(FdState& s, std::vector<uint8_t>& buf, size_t& used) {
  I420Frame bars;
  fillColourBars(bars, s.w, s.h);
  const int w = static_cast<int>(s.w), h = static_cast<int>(s.h);
  const int cw = static_cast<int>(I420Frame::chromaWidth(s.w));
  used = pictureSize(s.pix, s.w, s.h);
  switch (s.pix) {
    case V4L2_PIX_FMT_YUV420:
      std::memcpy(buf.data(), bars.data.data(), used);
      break;
    case V4L2_PIX_FMT_NV12:
      libyuv::I420ToNV12(bars.y(), bars.strideY(), bars.u(), bars.strideUV(), bars.v(), bars.strideUV(), buf.data(), w,
                         buf.data() + size_t(w) * h, 2 * cw, w, h);
      break;
    case V4L2_PIX_FMT_YUYV:
      libyuv::I420ToYUY2(bars.y(), bars.strideY(), bars.u(), bars.strideUV(), bars.v(), bars.strideUV(), buf.data(),
                         4 * cw, w, h);
      break;
    default:  // MJPG: not a JPEG at all
      std::memset(buf.data(), 0x5a, used);
  }
  const size_t pad = cams_[s.cam].padBy;
  if (pad && s.pix != V4L2_PIX_FMT_MJPEG) {
    // The lines move apart within the same buffer, so without this copy a padded line would
    // overwrite the start of the next one before it is moved.
    const std::vector<uint8_t> tight(buf.begin(), buf.begin() + static_cast<long>(used));
    size_t src = 0, dst = 0;
    for (const auto& p : planes(s.pix, s.w, s.h, pad)) {
      for (size_t row = 0; row < p[0]; ++row) {
        std::memcpy(buf.data() + dst + row * p[2], tight.data() + src + row * p[1], p[1]);
        std::memset(buf.data() + dst + row * p[2] + p[1], 0xee, p[2] - p[1]);  // visible if not skipped
      }
      src += p[0] * p[1];
      dst += p[0] * p[2];
    }
    used = dst;
  }
  // Only the reported length shrinks, the bytes stay in the buffer. The min stops a shortBy larger
  // than the picture from wrapping below zero.
  used -= std::min<size_t>(used, cams_[s.cam].shortBy);
}

inline int FakeV4l2Io::ioctl(int fd, unsigned long req, void* arg) {
  // A unique_lock, since VIDIOC_STREAMOFF has to release it before its sleep.
  std::unique_lock<std::mutex> lock(mu_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return fail(EBADF);
  FdState& s = it->second;
  const FakeCamera& cam = cams_[s.cam];
  switch (req) {
    case VIDIOC_QUERYCAP: {
      if (cam.failQuerycap) return fail(EIO);
      auto* c = static_cast<v4l2_capability*>(arg);
      std::memset(c, 0, sizeof *c);
      // After the memset, copying at most size - 1 characters leaves a terminating zero even for a
      // card name that is too long.
      std::strncpy(reinterpret_cast<char*>(c->card), cam.card.c_str(), sizeof c->card - 1);
      c->capabilities = cam.caps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* d = static_cast<v4l2_fmtdesc*>(arg);
      // EINVAL is how V4L2 ends an enumeration; the frame sizes and intervals below end the same
      // way.
      if (d->index >= cam.formats.size()) return fail(EINVAL);
      d->pixelformat = cam.formats[d->index].pix;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* f = static_cast<v4l2_frmsizeenum*>(arg);
      for (const auto& ff : cam.formats)
        if (ff.pix == f->pixel_format && f->index < ff.sizes.size()) {
          f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          f->discrete.width = ff.sizes[f->index].first;
          f->discrete.height = ff.sizes[f->index].second;
          return 0;
        }
      return fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* f = static_cast<v4l2_frmivalenum*>(arg);
      // Intervals are listed per pixel format; the width and height in the request are not looked
      // at.
      for (const auto& ff : cam.formats)
        if (ff.pix == f->pixel_format && f->index < ff.intervals.size()) {
          f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          f->discrete.numerator = ff.intervals[f->index].first;
          f->discrete.denominator = ff.intervals[f->index].second;
          return 0;
        }
      return fail(EINVAL);
    }
    case VIDIOC_S_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      // Takes the request as it is, without comparing it with the camera's listed formats or
      // sizes.
      s.pix = f->fmt.pix.pixelformat;
      s.w = f->fmt.pix.width;
      s.h = f->fmt.pix.height;
      // The stride of the first plane, padding included: YUYV at width 641 has 4 * 321 = 1284
      // bytes plus padBy.
      f->fmt.pix.bytesperline = (s.pix == V4L2_PIX_FMT_YUYV ? 4 * ((s.w + 1) / 2) : s.w) + cam.padBy;
      f->fmt.pix.sizeimage = static_cast<uint32_t>(bufferSize(s));
      return 0;
    }
    case VIDIOC_S_PARM:
      return 0;
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      // Grants the full count and replaces earlier buffers, so pointers mapped before must not be
      // used again.
      s.bufs.assign(r->count, std::vector<uint8_t>(bufferSize(s)));
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= s.bufs.size()) return fail(EINVAL);
      b->length = static_cast<uint32_t>(s.bufs[b->index].size());
      b->m.offset = static_cast<uint32_t>(b->index * kBufStride);
      return 0;
    }
    case VIDIOC_QBUF:
      // The index is stored unchecked and later selects the buffer to paint, so it must be below
      // the requested count.
      s.queued.push_back(static_cast<v4l2_buffer*>(arg)->index);
      return 0;
    case VIDIOC_DQBUF: {
      if (s.queued.empty()) return fail(EAGAIN);
      // Comes after the empty-queue check: without a queued buffer the caller sees EAGAIN, even
      // when the failure is due.
      if (cam.failDqbufAfter >= 0 && s.pictures >= cam.failDqbufAfter) return fail(ENODEV);
      auto* b = static_cast<v4l2_buffer*>(arg);
      b->index = s.queued.front();
      s.queued.pop_front();
      size_t used = 0;
      paint(s, s.bufs[b->index], used);
      b->bytesused = static_cast<uint32_t>(used);
      ++s.pictures;
      ++n_->pictures;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
      // Monotonic time split into two fields: 12345678 microseconds become 12 s and 345678 us.
      b->timestamp.tv_sec = us / 1000000;
      b->timestamp.tv_usec = us % 1000000;
      return 0;
    }
    case VIDIOC_STREAMON:
      s.streaming = true;
      ++n_->streamOns;
      return 0;
    case VIDIOC_STREAMOFF: {
      s.streaming = false;
      // As in V4L2, stopping drops the queued buffers; they must be queued again before pictures
      // come after a restart.
      s.queued.clear();
      const int delay = cam.stopDelayMs;
      ++n_->streamOffStarted;
      // Other descriptors and threads go on during a slow stop. From here on s must not be
      // touched, since close() may erase it meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ++n_->streamOffDone;
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

// ---- a render driver that records ----

struct RenderLog {
  // Guards all the fields below, which every stream of a factory shares.
  std::mutex mu;
  int starts = 0, stops = 0, destroys = 0, formatSets = 0, formatRefusals = 0;
  // Grows in step with frameErrors: the same index means the same picture.
  std::vector<std::pair<unsigned, unsigned>> frameSizes;
  std::vector<int> frameErrors;  // colourBarsError of each picture
  bool hidden = false;
  int streamsOpened = 0;
  int lastRendId = -1;
};

class RecordingStream : public VidDevStream {
 public:
  RecordingStream(const VidDevParam& p, std::shared_ptr<RenderLog> log, unsigned maxPixels, pj_status_t putResult)
      : p_(p), log_(std::move(log)), maxPixels_(maxPixels), putResult_(putResult) {}
  pj_status_t getParam(VidDevParam& param) override {
    param = p_;
    return 0;
  }
  pj_status_t getCap(pjmedia_vid_dev_cap cap, VidDevCapValue& v) override {
    if (cap != PJMEDIA_VID_DEV_CAP_FORMAT) return PJMEDIA_EVID_INVCAP;
    v.fmt = p_.fmt;
    return 0;
  }
  pj_status_t setCap(pjmedia_vid_dev_cap cap, const VidDevCapValue& v) override {
    if (cap == PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE) {
      std::lock_guard<std::mutex> lock(log_->mu);
      log_->hidden = v.hide;
      return 0;
    }
    if (cap != PJMEDIA_VID_DEV_CAP_FORMAT) return PJMEDIA_EVID_INVCAP;
    std::lock_guard<std::mutex> lock(log_->mu);
    // With the factory's default of 1920 * 1088 = 2088960 pixels, 1920x1080 passes and 2560x1440
    // is refused. A refusal leaves the current format in place.
    if (v.fmt.width * v.fmt.height > maxPixels_) {
      ++log_->formatRefusals;
      return PJMEDIA_EVID_BADFORMAT;
    }
    ++log_->formatSets;
    p_.fmt = v.fmt;
    return 0;
  }
  pj_status_t start() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    ++log_->starts;
    return 0;
  }
  pj_status_t putFrame(const VidDevFrame& f) override {
    I420Frame fr;
    fr.resize(p_.fmt.width, p_.fmt.height);
    // A picture that does not fit the current format, such as one still in the size before a
    // setCap(), is refused and not logged.
    if (f.size != fr.data.size()) return PJMEDIA_EVID_BADFORMAT;
    std::memcpy(fr.data.data(), f.buf, f.size);
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->frameSizes.emplace_back(fr.width, fr.height);
    log_->frameErrors.push_back(colourBarsError(fr));
    // Returned after logging, so a test that makes putFrame() fail still sees what arrived.
    return putResult_;
  }
  pj_status_t stop() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    ++log_->stops;
    return 0;
  }
  pj_status_t destroy() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    ++log_->destroys;
    return 0;
  }

 private:
  VidDevParam p_;
  std::shared_ptr<RenderLog> log_;
  unsigned maxPixels_;
  pj_status_t putResult_;
};

class RecordingFactory : public VidDevFactory {
 public:
  RecordingFactory(std::string driver, std::vector<std::string> names, std::shared_ptr<RenderLog> log,
                   std::shared_ptr<std::atomic<int>> destroyed, pj_status_t initResult = 0,
                   unsigned maxPixels = 1920 * 1088, pj_status_t putResult = 0)
      : driver_(std::move(driver)), names_(std::move(names)), log_(std::move(log)), destroyed_(std::move(destroyed)),
        initResult_(initResult), maxPixels_(maxPixels), putResult_(putResult) {}
  pj_status_t init() override { return initResult_; }
  pj_status_t destroy() override {
    // Counts the factory's own destruction; that of its streams goes to RenderLog::destroys.
    ++*destroyed_;
    return 0;
  }
  unsigned getDevCount() override { return static_cast<unsigned>(names_.size()); }
  pj_status_t getDevInfo(unsigned i, VideoDevInfo& info) override {
    if (i >= names_.size()) return PJMEDIA_EVID_INVDEV;
    info = VideoDevInfo{};
    info.name = names_[i];
    info.driver = driver_;
    info.dir = PJMEDIA_DIR_RENDER;
    info.caps = PJMEDIA_VID_DEV_CAP_FORMAT | PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE;
    MediaFormatVideo f;
    f.id = PJMEDIA_FORMAT_I420;
    f.width = 640;
    f.height = 480;
    f.fpsNum = 25;
    info.fmt = {f};
    return 0;
  }
  pj_status_t defaultParam(unsigned i, VidDevParam& p) override {
    VideoDevInfo info;
    if (getDevInfo(i, info) != 0) return PJMEDIA_EVID_INVDEV;
    p.dir = PJMEDIA_DIR_RENDER;
    p.capId = PJMEDIA_VID_INVALID_DEV;
    p.rendId = static_cast<int>(i);
    p.flags = PJMEDIA_VID_DEV_CAP_FORMAT;
    p.fmt = info.fmt.front();
    p.fmt.width = 320;  // what the stack opens with comes from here
    p.fmt.height = 240;
    p.dispSize = MediaSize{320, 240};
    return 0;
  }
  // The callback is ignored, as these streams only take pictures. The parameters' rendId is logged
  // without checking it against the device list, and out is set only on success.
  pj_status_t createStream(const VidDevParam& p, VidDevStreamCallback*, std::unique_ptr<VidDevStream>& out) override {
    if (p.dir != PJMEDIA_DIR_RENDER) return kEInval;
    {
      std::lock_guard<std::mutex> lock(log_->mu);
      ++log_->streamsOpened;
      log_->hidden = p.windowHide;
      log_->lastRendId = p.rendId;
    }
    out = std::make_unique<RecordingStream>(p, log_, maxPixels_, putResult_);
    return 0;
  }
  pj_status_t refresh() override { return 0; }

 private:
  std::string driver_;
  std::vector<std::string> names_;
  std::shared_ptr<RenderLog> log_;
  std::shared_ptr<std::atomic<int>> destroyed_;
  pj_status_t initResult_;
  unsigned maxPixels_;
  pj_status_t putResult_;
};

}  // namespace sipstack::video::test
