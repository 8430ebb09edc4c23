// V4L2 cameras: enumeration (formats, sizes, rates) and memory-mapped
// streaming on a capture thread per stream.
#include "video/v4l2_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace sipstack::video {

namespace {

// Plain system calls behind V4l2Io. Its one job beyond forwarding is to shape results to that
// contract: a sorted node list, nullptr for a failed mapping, and a poll on a single descriptor.
class SystemIo : public V4l2Io {
 public:
  std::vector<std::string> devicePaths() override {
    std::vector<std::string> paths;
    DIR* dir = ::opendir("/dev");
    if (!dir) return paths;
    while (dirent* e = ::readdir(dir)) {
      const std::string n = e->d_name;
      // The length test drops an entry named just "video", which has no suffix to tell a node by.
      if (n.rfind("video", 0) == 0 && n.size() > 5) paths.push_back("/dev/" + n);
    }
    ::closedir(dir);
    // Shorter names sort first, so video2 comes before video10; plain string order would put
    // video10 ahead. The factory numbers cameras in this order.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return paths;
  }
  // O_NONBLOCK makes a dequeue with no filled buffer fail with EAGAIN instead of blocking, which
  // the capture loop relies on to notice a stop. O_CLOEXEC keeps the camera from staying open in a
  // program started by exec.
  int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void* mmap(int fd, size_t length, off_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // MAP_FAILED is not a null pointer, so without this translation the null test in mapBuffers()
    // would take a failed mapping for a good one.
    return p == MAP_FAILED ? nullptr : p;
  }
  void munmap(void* addr, size_t length) override { ::munmap(addr, length); }
  int poll(int fd, int timeoutMs) override {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs);
  }
};

// Repeats a request that a signal interrupted. After any other failure errno is left as the call
// set it, and run() depends on that to tell EAGAIN from a real error.
int xioctl(V4l2Io& io, int fd, unsigned long req, void* arg) {
  int r;
  do {
    r = io.ioctl(fd, req, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Our format for a V4L2 pixel format; 0 for one we do not convert.
uint32_t formatOf(uint32_t pix) {
  switch (pix) {
    case V4L2_PIX_FMT_YUV420: return PJMEDIA_FORMAT_I420;
    case V4L2_PIX_FMT_NV12: return PJMEDIA_FORMAT_NV12;
    case V4L2_PIX_FMT_YUYV: return PJMEDIA_FORMAT_YUY2;
    case V4L2_PIX_FMT_MJPEG: return PJMEDIA_FORMAT_MJPEG;
    default: return 0;
  }
}

// The inverse of formatOf(). The camera list holds just formats that formatOf() accepted, so
// createStream() does not get 0 from here.
uint32_t pixOf(uint32_t fmt) {
  switch (fmt) {
    case PJMEDIA_FORMAT_I420: return V4L2_PIX_FMT_YUV420;
    case PJMEDIA_FORMAT_NV12: return V4L2_PIX_FMT_NV12;
    case PJMEDIA_FORMAT_YUY2: return V4L2_PIX_FMT_YUYV;
    case PJMEDIA_FORMAT_MJPEG: return V4L2_PIX_FMT_MJPEG;
    default: return 0;
  }
}

// Bytes of one tightly packed picture (0 for compressed formats).
size_t tightSize(uint32_t fmt, uint32_t w, uint32_t h) {
  // Chroma is rounded up for odd sizes: a width of 641 gives 321 chroma samples per line.
  // packRows() uses the same rounding, and the two must agree because this size is what its output
  // buffer is allocated to.
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  switch (fmt) {
    case PJMEDIA_FORMAT_I420: return size_t{w} * h + 2 * cw * ch;
    case PJMEDIA_FORMAT_NV12: return size_t{w} * h + 2 * cw * ch;
    case PJMEDIA_FORMAT_YUY2: return 4 * cw * h;
    default: return 0;
  }
}

struct Camera {
  std::string path;
  VideoDevInfo info;
};

// One open camera. The stream owns the descriptor and the mapped buffers from construction until
// destroy(). The calls must come in the order mapBuffers(), start(), stop(); start() hands the
// buffers to the driver and launches run(), which takes filled ones out, passes them to the
// callback and gives them back. A stopped stream can be started again, since its buffers stay
// mapped until destroy().
class V4l2Stream : public VidDevStream {
 public:
  V4l2Stream(std::shared_ptr<V4l2Io> io, VideoLogFn log, int fd, const VidDevParam& param,
             VidDevStreamCallback* cb, uint32_t bytesPerLine)
      : io_(std::move(io)), log_(std::move(log)), fd_(fd), param_(param), cb_(cb), bytesPerLine_(bytesPerLine) {}
  ~V4l2Stream() override { destroy(); }

  // Called once before start(). On failure the buffers mapped so far stay in bufs_, and destroy()
  // unmaps them, so there is no cleanup on the error paths.
  pj_status_t mapBuffers() {
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant a different number than the four asked for and writes it back to
    // req.count, so the loop below must use that value.
    if (xioctl(*io_, fd_, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) return PJMEDIA_EVID_SYSERR;
    for (unsigned i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(*io_, fd_, VIDIOC_QUERYBUF, &b) < 0) return PJMEDIA_EVID_SYSERR;
      void* p = io_->mmap(fd_, b.length, static_cast<off_t>(b.m.offset));
      if (!p) return PJMEDIA_EVID_SYSERR;
      // The position in bufs_ equals the driver's buffer index. run() looks buffers up by that
      // index, so none may be skipped or reordered.
      bufs_.push_back({p, b.length});
    }
    return 0;
  }

  pj_status_t getParam(VidDevParam& param) override {
    param = param_;  // fixed while the stream exists
    return 0;
  }
  pj_status_t getCap(pjmedia_vid_dev_cap cap, VidDevCapValue& value) override {
    if (cap != PJMEDIA_VID_DEV_CAP_FORMAT) return PJMEDIA_EVID_INVCAP;
    value.fmt = param_.fmt;
    return 0;
  }
  pj_status_t setCap(pjmedia_vid_dev_cap, const VidDevCapValue&) override { return PJMEDIA_EVID_INVCAP; }

  pj_status_t start() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (streaming_) return 0;
    // The driver can fill only buffers that are queued to it. Turning a stream off takes them out
    // of its queues, so they are queued again on each start, before STREAMON.
    for (unsigned i = 0; i < bufs_.size(); ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(*io_, fd_, VIDIOC_QBUF, &b) < 0) return PJMEDIA_EVID_SYSERR;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*io_, fd_, VIDIOC_STREAMON, &type) < 0) return PJMEDIA_EVID_SYSERR;
    streaming_ = true;
    // Must be set before the thread is created, or run() could see false at its first test and end
    // at once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return 0;
  }
  pj_status_t putFrame(const VidDevFrame&) override { return kENotSup; }
  // Clears the flag, joins the thread and then turns the stream off. The capture loop wakes from
  // poll at least every 100 ms, so the join waits about that long plus whatever callback is in
  // progress. It must not be called from onCapture() or onDeviceError(), since those run on the
  // thread being joined.
  pj_status_t stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    // Also after the capture thread ended on its own (a failed camera).
    if (thread_.joinable()) thread_.join();
    if (!streaming_) return 0;
    streaming_ = false;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Comes after the join, so that the capture thread is not dequeuing or requeuing while the
    // driver drops its queues.
    xioctl(*io_, fd_, VIDIOC_STREAMOFF, &type);
    return 0;
  }
  pj_status_t destroy() override {
    // stop() locks mu_ itself and the mutex is not recursive, so it has to run before the lock
    // below. It also ends the capture thread, which reads the memory about to be unmapped.
    stop();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& b : bufs_) io_->munmap(b.addr, b.len);
    bufs_.clear();
    if (fd_ >= 0) io_->close(fd_);
    // Together with the cleared bufs_, this makes a second call harmless; the destructor calls
    // destroy() again after an explicit one.
    fd_ = -1;
    return 0;
  }

 private:
  struct Buf {
    void* addr;
    size_t len;
  };

  // The capture thread's loop: wait, dequeue, deliver, requeue. It takes no lock; it reads members
  // that stay unchanged while it runs, and running_ is atomic.
  void run() {
    // Kept outside the loop so that its memory is reused from picture to picture.
    std::vector<uint8_t> packed;
    while (running_.load()) {
      // The time-out bounds how long a cleared running_ goes unnoticed when the camera delivers
      // nothing.
      const int r = io_->poll(fd_, 100);
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (r < 0 || xioctl(*io_, fd_, VIDIOC_DQBUF, &b) < 0) {
        // Poll reported something but no buffer was ready to take. The test on r comes first
        // because errno belongs to the dequeue only if poll succeeded.
        if (r > 0 && errno == EAGAIN) continue;
        if (log_) log_(2, "V4L2: the camera failed while capturing");
        if (cb_) cb_->onDeviceError(*this, PJMEDIA_EVID_SYSERR);
        running_ = false;  // stop() still turns the stream off
        return;
      }
      // A buffer the driver marked as damaged is not delivered, but it still goes back to the
      // queue below; otherwise the driver would run out of buffers.
      if (b.index < bufs_.size() && !(b.flags & V4L2_BUF_FLAG_ERROR)) {
        const uint8_t* data = static_cast<const uint8_t*>(bufs_[b.index].addr);
        // The reported byte count is capped at the mapped length, so that nothing reads past the
        // mapping.
        const size_t used = std::min<size_t>(b.bytesused, bufs_[b.index].len);
        VidDevFrame f;
        // Points straight into the mapped buffer, without a copy. The driver may overwrite it once
        // it is requeued, so the data is valid only until onCapture() returns.
        f.buf = data;
        f.size = used;
        if (padded()) {
          // Lines with padding are packed; a short picture is dropped.
          f.size = packRows(data, used, packed) ? packed.size() : 0;
          f.buf = packed.data();
        }
        // Seconds and microseconds become one count: 12 s and 345678 us give 12345678. The cast to
        // 64 bits comes first so that the product does not overflow.
        f.timestampUs = static_cast<uint64_t>(b.timestamp.tv_sec) * 1000000u + static_cast<uint64_t>(b.timestamp.tv_usec);
        // A size of 0 stands for an empty buffer or a picture that packRows() refused; neither
        // reaches the callback.
        if (cb_ && f.size) cb_->onCapture(*this, f);
      }
      // Hands the buffer back to the driver, so it must follow the callback.
      xioctl(*io_, fd_, VIDIOC_QBUF, &b);
    }
  }

  // Bytes of one line of the first plane without padding.
  size_t lineBytes() const {
    const uint32_t w = param_.fmt.width;
    // YUY2 stores two pixels in four bytes, so an odd width is rounded up: 641 pixels take 4 * 321
    // = 1284 bytes. The planar formats have one luma byte per pixel.
    return param_.fmt.id == PJMEDIA_FORMAT_YUY2 ? 4 * size_t{(w + 1) / 2} : w;
  }
  // Compressed formats have a tight size of 0 and so count as not padded. A driver that reports 0
  // bytes per line also gets its data passed on unchanged.
  bool padded() const { return tightSize(param_.fmt.id, param_.fmt.width, param_.fmt.height) && bytesPerLine_ > lineBytes(); }

  // Copies the picture's planes without their line padding into out.
  bool packRows(const uint8_t* data, size_t used, std::vector<uint8_t>& out) const {
    const uint32_t w = param_.fmt.width, h = param_.fmt.height;
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2, bpl = bytesPerLine_;
    struct Plane {
      size_t rows, line, stride;
    };
    std::vector<Plane> planes;
    switch (param_.fmt.id) {
      case PJMEDIA_FORMAT_YUY2: planes = {{h, 4 * cw, bpl}}; break;
      case PJMEDIA_FORMAT_NV12: planes = {{h, w, bpl}, {ch, 2 * cw, bpl}}; break;
      default: planes = {{h, w, bpl}, {ch, cw, bpl / 2}, {ch, cw, bpl / 2}}; break;  // I420
    }
    out.resize(tightSize(param_.fmt.id, w, h));
    size_t src = 0, dst = 0;
    for (const Plane& p : planes) {
      // The last row needs only its visible bytes, since some buffers end without the final
      // padding. The subtraction cannot wrap because createStream() refuses a height of 0, so a
      // plane has at least one row.
      if (p.stride < p.line || src + p.stride * (p.rows - 1) + p.line > used) return false;
      for (size_t row = 0; row < p.rows; ++row)
        std::memcpy(out.data() + dst + row * p.line, data + src + row * p.stride, p.line);
      src += p.stride * p.rows;
      dst += p.line * p.rows;
    }
    return true;
  }

  // Shared with the factory, so a stream can still close its descriptor after the factory is gone.
  std::shared_ptr<V4l2Io> io_;
  VideoLogFn log_;
  int fd_;
  const VidDevParam param_;
  VidDevStreamCallback* cb_;
  const uint32_t bytesPerLine_;
  std::vector<Buf> bufs_;
  std::mutex mu_;  // start, stop, destroy
  bool streaming_ = false;            // guarded by mu_: STREAMON done
  std::atomic<bool> running_{false};  // the capture thread runs on while set
  std::thread thread_;
};

// Keeps the list of usable cameras and opens streams on them. refresh() probes each node and
// closes it again; createStream() reopens the chosen one by path. There is no lock here: calls
// that touch cams_ must be serialised by the caller.
class V4l2Factory : public VidDevFactory {
 public:
  V4l2Factory(std::unique_ptr<V4l2Io> io, VideoLogFn log) : io_(std::move(io)), log_(std::move(log)) {}

  pj_status_t init() override { return refresh(); }
  pj_status_t destroy() override { return 0; }
  unsigned getDevCount() override { return static_cast<unsigned>(cams_.size()); }
  pj_status_t getDevInfo(unsigned index, VideoDevInfo& info) override {
    if (index >= cams_.size()) return PJMEDIA_EVID_INVDEV;
    info = cams_[index].info;
    return 0;
  }
  pj_status_t defaultParam(unsigned index, VidDevParam& param) override {
    if (index >= cams_.size()) return PJMEDIA_EVID_INVDEV;
    param = VidDevParam{};
    param.dir = PJMEDIA_DIR_CAPTURE;
    param.capId = static_cast<int>(index);
    param.flags = PJMEDIA_VID_DEV_CAP_FORMAT;
    // front() needs a non-empty list, which probe() guarantees by rejecting cameras without
    // formats. The sort there makes this an uncompressed format if the camera has one.
    param.fmt = cams_[index].info.fmt.front();
    return 0;
  }
  pj_status_t createStream(const VidDevParam& param, VidDevStreamCallback* cb,
                           std::unique_ptr<VidDevStream>& stream) override;
  // Rebuilds the list from nothing, so an index may mean another camera afterwards. Open streams
  // are not affected, as they hold their own descriptor and no reference into cams_.
  pj_status_t refresh() override {
    cams_.clear();
    for (const std::string& path : io_->devicePaths()) {
      Camera c;
      c.path = path;
      if (probe(c)) cams_.push_back(std::move(c));
    }
    return 0;
  }

 private:
  bool probe(Camera& c);
  void addSizes(int fd, uint32_t pix, uint32_t fmt, MediaFormatVideoVector& out);
  void addRates(int fd, uint32_t pix, uint32_t fmt, uint32_t w, uint32_t h, MediaFormatVideoVector& out);

  std::shared_ptr<V4l2Io> io_;
  VideoLogFn log_;
  std::vector<Camera> cams_;
};

// Appends one entry per frame rate for a given format and size, and at least one in total, so that
// a size is not lost because the driver lists no rates.
void V4l2Factory::addRates(int fd, uint32_t pix, uint32_t fmt, uint32_t w, uint32_t h,
                           MediaFormatVideoVector& out) {
  MediaFormatVideo f;
  f.id = fmt;
  f.width = w;
  f.height = h;
  bool any = false;
  // The bound ends the loop even if a driver keeps answering; normally the first failed request
  // marks the end of the list.
  for (uint32_t i = 0; i < 16; ++i) {
    v4l2_frmivalenum iv{};
    iv.index = i;
    iv.pixel_format = pix;
    iv.width = w;
    iv.height = h;
    if (xioctl(*io_, fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) break;
    // For a range, the shortest interval is the highest rate, and that alone is listed.
    const v4l2_fract t = iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min;
    if (t.numerator == 0 || t.denominator == 0) continue;  // a rate of x/0 is no rate
    // The driver gives the time per frame, and a rate is its inverse: 1001/30000 s becomes
    // 30000/1001 frames per second.
    f.fpsNum = static_cast<int>(t.denominator);
    f.fpsDenum = static_cast<int>(t.numerator);
    out.push_back(f);
    any = true;
    if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
  }
  if (!any) {
    // An assumed rate for drivers that list no usable interval.
    f.fpsNum = 30;
    f.fpsDenum = 1;
    out.push_back(f);
  }
}

void V4l2Factory::addSizes(int fd, uint32_t pix, uint32_t fmt, MediaFormatVideoVector& out) {
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_frmsizeenum fs{};
    fs.index = i;
    fs.pixel_format = pix;
    if (xioctl(*io_, fd, VIDIOC_ENUM_FRAMESIZES, &fs) < 0) break;
    if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      addRates(fd, pix, fmt, fs.discrete.width, fs.discrete.height, out);
      continue;
    }
    // A range: the common sizes inside it.
    static const uint32_t common[][2] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}};
    // A range from 160x120 to 1280x960 yields 320x240, 640x480 and 1280x720, but not 1920x1080. A
    // range that contains none of the four adds nothing.
    for (const auto& s : common)
      if (s[0] >= fs.stepwise.min_width && s[0] <= fs.stepwise.max_width && s[1] >= fs.stepwise.min_height &&
          s[1] <= fs.stepwise.max_height)
        addRates(fd, pix, fmt, s[0], s[1], out);
    // A range is described by a single entry, so there is no next index to ask for.
    break;
  }
}

// Fills in the camera and returns true if it can capture, can stream and has at least one format
// we convert. The node is open just for the length of the probe.
bool V4l2Factory::probe(Camera& c) {
  const int fd = io_->open(c.path);
  if (fd < 0) {
    if (log_) log_(4, "V4L2: cannot open " + c.path + ": " + std::strerror(errno));
    return false;
  }
  v4l2_capability cap{};
  bool ok = xioctl(*io_, fd, VIDIOC_QUERYCAP, &cap) == 0;
  if (ok) {
    // One physical device can have several nodes. device_caps describes the node that was opened,
    // while capabilities covers the whole device, so it is used only where the driver does not
    // report the former.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    ok = (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
  } else if (log_) {
    log_(4, "V4L2: " + c.path + " answers no capability query");
  }
  if (ok) {
    // The length is limited to the field, so a name that fills it without a terminating zero is
    // still read correctly.
    c.info.name = std::string(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    c.info.driver = "v4l2";
    c.info.dir = PJMEDIA_DIR_CAPTURE;
    c.info.caps = PJMEDIA_VID_DEV_CAP_FORMAT;
    for (uint32_t i = 0; i < 32; ++i) {
      v4l2_fmtdesc d{};
      d.index = i;
      d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(*io_, fd, VIDIOC_ENUM_FMT, &d) < 0) break;
      const uint32_t fmt = formatOf(d.pixelformat);
      if (fmt) addSizes(fd, d.pixelformat, fmt, c.info.fmt);
    }
    // Uncompressed formats first: no decoding per picture.
    std::stable_sort(c.info.fmt.begin(), c.info.fmt.end(), [](const MediaFormatVideo& a, const MediaFormatVideo& b) {
      return (a.id == PJMEDIA_FORMAT_MJPEG) < (b.id == PJMEDIA_FORMAT_MJPEG);
    });
    ok = !c.info.fmt.empty();
  }
  io_->close(fd);
  return ok;
}

// Picks the nearest listed format, sets it on a fresh descriptor and wraps that in a stream. The
// result can differ from the request, so callers should read the format back with getParam().
pj_status_t V4l2Factory::createStream(const VidDevParam& param, VidDevStreamCallback* cb,
                                      std::unique_ptr<VidDevStream>& stream) {
  if (param.dir != PJMEDIA_DIR_CAPTURE || param.capId < 0 || static_cast<size_t>(param.capId) >= cams_.size())
    return PJMEDIA_EVID_INVDEV;
  const Camera& cam = cams_[static_cast<size_t>(param.capId)];
  // The camera's own format nearest to the asked one (same format id first).
  const MediaFormatVideo* best = nullptr;
  long bestScore = 0;
  for (const auto& f : cam.info.fmt) {
    long score = std::labs(long(f.width) - long(param.fmt.width)) + std::labs(long(f.height) - long(param.fmt.height));
    // The penalty outweighs ordinary size differences. If I420 at 1280x720 is asked for, I420 at
    // 640x480 scores 640 + 240 = 880 and beats MJPEG at 1280x720 with 100000, given equal rates.
    // On a tie the earlier entry wins.
    if (f.id != param.fmt.id) score += 100000;
    score += static_cast<long>(std::abs(videoFps(f.fpsNum, f.fpsDenum) - videoFps(param.fmt.fpsNum, param.fmt.fpsDenum)));
    if (!best || score < bestScore) {
      best = &f;
      bestScore = score;
    }
  }
  if (!best) return PJMEDIA_EVID_BADFORMAT;
  const int fd = io_->open(cam.path);
  if (fd < 0) return PJMEDIA_EVID_SYSERR;
  v4l2_format vf{};
  vf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  vf.fmt.pix.width = best->width;
  vf.fmt.pix.height = best->height;
  vf.fmt.pix.pixelformat = pixOf(best->id);
  vf.fmt.pix.field = V4L2_FIELD_NONE;
  // The driver may substitute another format or size instead of failing, so the returned values
  // are checked: an unknown pixel format or an empty picture cannot be used.
  if (xioctl(*io_, fd, VIDIOC_S_FMT, &vf) < 0 || formatOf(vf.fmt.pix.pixelformat) == 0 || vf.fmt.pix.width == 0 ||
      vf.fmt.pix.height == 0) {
    io_->close(fd);
    return PJMEDIA_EVID_BADFORMAT;
  }
  VidDevParam p = param;
  p.fmt = *best;
  // The driver may adjust the size: what it set is what arrives.
  p.fmt.id = formatOf(vf.fmt.pix.pixelformat);
  p.fmt.width = vf.fmt.pix.width;
  p.fmt.height = vf.fmt.pix.height;
  v4l2_streamparm sp{};
  sp.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (best->fpsNum > 0 && best->fpsDenum > 0) {
    // The inverse of addRates(): the driver wants the time per frame, so the rate's numerator and
    // denominator trade places.
    sp.parm.capture.timeperframe.numerator = static_cast<uint32_t>(best->fpsDenum);
    sp.parm.capture.timeperframe.denominator = static_cast<uint32_t>(best->fpsNum);
    xioctl(*io_, fd, VIDIOC_S_PARM, &sp);  // a camera without rate control keeps its own
  }
  // From here the stream owns the descriptor, so the error path below must not close it as well.
  auto s = std::make_unique<V4l2Stream>(io_, log_, fd, p, cb, vf.fmt.pix.bytesperline);
  const pj_status_t st = s->mapBuffers();
  if (st != 0) return st;  // the stream's destructor unmaps and closes
  stream = std::move(s);
  return 0;
}

}  // namespace

std::unique_ptr<V4l2Io> systemV4l2Io() { return std::make_unique<SystemIo>(); }

std::unique_ptr<VidDevFactory> createV4l2Factory(std::unique_ptr<V4l2Io> io, VideoLogFn log) {
  return std::make_unique<V4l2Factory>(std::move(io), std::move(log));
}

}  // namespace sipstack::video
