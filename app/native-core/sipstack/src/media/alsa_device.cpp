/*
 * Lists and opens ALSA devices, moves audio through them and sets card volumes.
 * AlsaDeviceList::refresh() compares a text stamp of device nodes, configuration files and sound
 * server sockets with the last one and probes again when it differs, handing the old list to the
 * new probe. AlsaStream does not use the list: it opens PCMs by name, then passes interleaved
 * 16-bit samples through readFrame and writeFrame. Both first route ALSA's messages to the stack's
 * log, by a handler that holds them back on a thread that is probing. setAlsaVolume stands alone
 * and goes through the card's mixer.
 */
#include "media/alsa_device.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "sipstack/error.h"

namespace sipstack::media {

namespace {

constexpr const char* kLog = "sipstack.audiodev";

// Routing aliases a softphone user never picks.
bool hiddenAlias(const std::string& name) {
  // These are matched as prefixes. "surround" has no colon so that names such as surround51: match
  // too.
  static const char* const kPrefixes[] = {"front:", "rear:", "center_lfe:", "side:", "surround",
                                         "iec958:", "spdif:", "dsnoop:", "usbstream:"};
  if (name == "null") return true;
  for (const char* p : kPrefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// Plugins such as null or file take any number of channels; a device list
// shows at most this many.
constexpr unsigned kMaxChannels = 32;

// Counts runs of probeDevices across all lists in the process, hence atomic.
std::atomic<uint64_t> gProbes{0};

// While this thread probes, ALSA's messages are kept here instead of logged.
thread_local std::vector<std::string>* tlsHeldAlsaLines = nullptr;

// ALSA's own error messages go to our log instead of stderr.
void alsaErrorHandler(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  // vsnprintf cuts longer messages to fit.
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  std::string message = std::string("alsa ") + (function ? function : "") + ": " + text +
                        (err ? std::string(" (") + snd_strerror(err) + ")" : "") + " [" + (file ? file : "") + ":" +
                        std::to_string(line) + "]";
  // The pointer is per thread, so messages from a stream on another thread still reach the log
  // during a probe.
  if (tlsHeldAlsaLines)
    tlsHeldAlsaLines->push_back(std::move(message));
  else
    core::stackLog(core::kLogDebug, kLog, message);
}

// The handler is set for the whole process, so once is enough. refresh() and the AlsaStream
// constructor both call this before their first ALSA call.
void routeAlsaErrors() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&alsaErrorHandler); });
}

// ALSA returns an allocated string that the caller must free, or null when the hint is absent.
// Null becomes an empty string here, which probeDevices reads as "both directions" for IOID.
std::string hintValue(void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  std::string s = v ? v : "";
  free(v);
  return s;
}

// What a file or folder looks like, for noticing that it changed.
void appendStat(std::string& out, const std::string& path) {
  struct stat st{};
  out += path;
  // A missing path still leaves a line, so a file that appears or goes away changes the text.
  if (::stat(path.c_str(), &st) != 0) {
    out += " -\n";
    return;
  }
  char buf[160];
  // The inode shows a file replaced by another, and ctime shows a change of owner or mode that
  // leaves mtime alone.
  std::snprintf(buf, sizeof buf, " %llu %llu %o %lld %ld.%09ld %ld.%09ld\n", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_rdev), static_cast<unsigned>(st.st_mode),
                static_cast<long long>(st.st_size), static_cast<long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  out += buf;
}

}  // namespace

// Lists the places whose change can alter what a probe finds. Paths need not exist, since
// appendStat records their absence.
std::vector<std::string> soundStatePaths() {
  std::vector<std::string> out{"/dev/snd"};
  const char* env = std::getenv("ALSA_CONFIG_PATH");
  const char* dirEnv = std::getenv("ALSA_CONFIG_DIR");
  const std::string top = dirEnv && *dirEnv ? dirEnv : "/usr/share/alsa";
  const std::string configs = env && *env ? env : top + "/alsa.conf";
  // Splits the list at colons and spaces. Empty parts are skipped: "a::b" gives a, then a part of
  // length 0, then b.
  for (size_t i = 0; i < configs.size();) {
    const size_t n = std::strcspn(configs.c_str() + i, ": ");
    if (n > 0) out.push_back(configs.substr(i, n));
    i += n + 1;
  }
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  out.emplace_back("/etc/asound.conf");
  out.emplace_back("/etc/alsa/conf.d");
  out.push_back(top + "/alsa.conf.d");
  if (home && *home) out.push_back(std::string(home) + "/.asoundrc");
  // XDG_CONFIG_HOME takes the place of ~/.config when set, so one of the two paths is listed, not
  // both.
  if (xdg && *xdg)
    out.push_back(std::string(xdg) + "/alsa/asoundrc");
  else if (home && *home)
    out.push_back(std::string(home) + "/.config/alsa/asoundrc");
  // These sockets come and go with the sound servers, and devices routed through a server open
  // only while it runs.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    out.push_back(std::string(run) + "/pulse/native");
    out.push_back(std::string(run) + "/pipewire-0");
  }
  return out;
}

namespace {

// The state a probe depends on (soundStatePaths, and each sound device node).
std::string soundStamp() {
  std::string out;
  std::vector<std::string> nodes;
  if (DIR* dir = ::opendir("/dev/snd")) {
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') nodes.emplace_back(e->d_name);
    ::closedir(dir);
  }
  // readdir promises no order. Without sorting, the same nodes could give a different stamp and
  // cause a needless probe.
  std::sort(nodes.begin(), nodes.end());
  for (const std::string& path : soundStatePaths()) appendStat(out, path);
  for (const std::string& n : nodes) appendStat(out, "/dev/snd/" + n);
  return out;
}

// Channels of one direction of a PCM: 0 when it does not open that way.
unsigned probeDirection(const std::string& name, snd_pcm_stream_t dir, unsigned previous) {
  // Opens the device without blocking, so that one in use answers at once instead of stalling the
  // probe.
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK);
  // A busy device keeps the count of the last probe, for example 2. If it was not known before it
  // counts as 1, so that it stays in the list.
  if (err == -EBUSY || err == -EAGAIN) return previous > 0 ? previous : 1;  // there, but in use
  if (err < 0) return 0;
  snd_pcm_hw_params_t* hw = nullptr;
  // This memory is on the stack and goes when the function returns, so it needs no free.
  snd_pcm_hw_params_alloca(&hw);
  unsigned channels = 0;
  if (snd_pcm_hw_params_any(pcm, hw) < 0 || snd_pcm_hw_params_get_channels_max(hw, &channels) < 0) channels = 0;
  snd_pcm_close(pcm);
  return std::min(channels, kMaxChannels);
}

// Builds a fresh list from ALSA's name hints. `previous` is used only for the channel counts of
// busy devices. When ALSA gives no hints the list is empty.
std::vector<AudioDevInfo> probeDevices(unsigned defaultRate, const std::vector<AudioDevInfo>& previous) {
  gProbes.fetch_add(1);
  std::vector<AudioDevInfo> out;
  void** hints = nullptr;
  // Card -1 asks for the names of all cards. The array ends with a null pointer.
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
  for (void** h = hints; *h; ++h) {
    const std::string name = hintValue(*h, "NAME");
    if (name.empty() || hiddenAlias(name)) continue;
    // A name can be hinted more than once, and the first one wins.
    if (std::any_of(out.begin(), out.end(), [&](const AudioDevInfo& d) { return d.name == name; })) continue;
    const auto before = std::find_if(previous.begin(), previous.end(), [&](const AudioDevInfo& d) { return d.name == name; });
    const std::string io = hintValue(*h, "IOID");
    AudioDevInfo info;
    info.name = name;
    info.driver = "ALSA";
    if (io.empty() || io == "Input")
      info.inputCount = probeDirection(name, SND_PCM_STREAM_CAPTURE, before != previous.end() ? before->inputCount : 0);
    if (io.empty() || io == "Output")
      info.outputCount =
          probeDirection(name, SND_PCM_STREAM_PLAYBACK, before != previous.end() ? before->outputCount : 0);
    info.defaultSamplesPerSec = defaultRate;
    // A name that opens in neither direction is left out.
    if (info.inputCount > 0 || info.outputCount > 0) out.push_back(info);
  }
  snd_device_name_free_hint(hints);
  return out;
}

// Order counts: the same devices in another order compare as different. The form of std::equal
// with both ends also handles lists of different length.
bool sameDevices(const std::vector<AudioDevInfo>& a, const std::vector<AudioDevInfo>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AudioDevInfo& x, const AudioDevInfo& y) {
    return x.name == y.name && x.inputCount == y.inputCount && x.outputCount == y.outputCount;
  });
}

// The descriptors the process has open.
std::vector<int> openDescriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");  // opened close-on-exec
  if (!dir) return out;
  // The descriptor of this listing is left out, as it is closed before the function returns.
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // The entries "." and ".." are not numbers and drop out here.
    if (end != e->d_name && *end == '\0' && fd != own) out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  // mark() looks numbers up with binary_search, which needs them sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// alsa-lib opens the device nodes close-on-exec, but not everything its
// plugins keep open with a PCM: the socket of the dmix and dsnoop plugins
// to their helper process and the card's descriptor that comes through it,
// a file plugin's files. A program started while such a PCM is open (an
// opener, an updater the backend runs) would inherit them and could hold
// the card after we let go of it. Opening a device is bracketed by this:
// what appeared meanwhile and is not close-on-exec is made so. (Another
// thread's descriptors that appeared meanwhile are the libraries' and
// Node.js's, all close-on-exec already.)
class CloseOnExecSince {
 public:
  CloseOnExecSince() : before_(openDescriptors()) {}
  // Call it after the last open. Descriptors listed at construction are left as they were.
  void mark() const {
    for (int fd : openDescriptors()) {
      if (std::binary_search(before_.begin(), before_.end(), fd)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      // A descriptor closed since the listing makes F_GETFD return -1 and is skipped.
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }

 private:
  const std::vector<int> before_;
};

Error openError(const std::string& what, const std::string& name, int err) {
  return Error(kEAudRecOpenFailed, "AudDevManager", statusName(kEAudRecOpenFailed) + ": cannot open " + what +
                                                        " device '" + name + "': " + snd_strerror(err));
}

// Returns a configured PCM that the caller must close. On failure it closes the handle itself and
// throws. The PCM stays in non-blocking mode, which readFrame and writeFrame rely on.
snd_pcm_t* openPcm(const std::string& name, snd_pcm_stream_t dir, const AlsaOpenParams& p, unsigned latencyMs) {
  const char* what = dir == SND_PCM_STREAM_CAPTURE ? "capture" : "playback";
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK);
  if (err < 0) throw openError(what, name, err);
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = p.rate;
  // Sizes are in ALSA frames, one sample per channel. At 48000 Hz and 20 ms a period is 960.
  snd_pcm_uframes_t period = p.rate * p.ptimeMs / 1000;
  // The buffer holds at least three periods. With a period of 960 at 48000 Hz, a latency of 100 ms
  // gives 4800, while 40 ms would give 1920 and is raised to 2880.
  snd_pcm_uframes_t buffer = std::max<snd_pcm_uframes_t>(period * 3, p.rate * latencyMs / 1000);
  // The chain stops at the first failing step, so err describes that step. The last call installs
  // the settings that the earlier ones narrowed down.
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
      (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16)) < 0 ||
      (err = snd_pcm_hw_params_set_channels(pcm, hw, p.channels)) < 0 ||
      (err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0 ||
      (err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0 ||
      (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 || (err = snd_pcm_hw_params(pcm, hw)) < 0) {
    snd_pcm_close(pcm);
    throw openError(what, name, err);
  }
  // A nearby period or buffer size is accepted, but not a nearby rate: frames are sized for
  // p.rate, so audio at another rate would play at the wrong speed.
  if (rate != p.rate) {
    snd_pcm_close(pcm);
    throw Error(kEAudRecOpenFailed, "AudDevManager",
                statusName(kEAudRecOpenFailed) + ": " + what + " device '" + name + "' does not run at " +
                    std::to_string(p.rate) + " Hz");
  }
  snd_pcm_prepare(pcm);
  return pcm;
}

}  // namespace

// Returns true when a probe ran, even if the devices came out the same, and false when the stamp
// still matches. The first call probes in any case.
bool AlsaDeviceList::refresh() {
  routeAlsaErrors();
  // Taken before the probe: a change while it runs is probed next time.
  std::string stamp = soundStamp();
  if (probed_ && stamp == stamp_) return false;
  std::vector<std::string> alsaLines;
  std::vector<AudioDevInfo> list;
  {
    // The destructor clears the pointer even when the probe throws. Otherwise later messages on
    // this thread would go into a vector that no longer exists.
    struct Hold {
      explicit Hold(std::vector<std::string>* lines) { tlsHeldAlsaLines = lines; }
      ~Hold() { tlsHeldAlsaLines = nullptr; }
    } hold(&alsaLines);
    list = probeDevices(defaultRate_, devices_);
  }
  // Messages held during the probe are logged only when the list is new or different, so that
  // repeated probes with the same result do not fill the log.
  const bool changed = !probed_ || !sameDevices(list, devices_);
  if (changed)
    for (const std::string& line : alsaLines) core::stackLog(core::kLogDebug, kLog, line);
  // The state is stored after the probe, so a probe that throws leaves the old stamp and list, and
  // the next refresh() tries again.
  probed_ = true;
  stamp_ = std::move(stamp);
  devices_ = std::move(list);
  return true;
}

// If the count stays the same across a refresh(), the stamp matched and no device was opened.
uint64_t alsaProbeCount() { return gProbes.load(); }

// frameSamples_ counts samples of all channels: 48000 Hz, 20 ms and 2 channels give 1920. Dividing
// by 1000 before multiplying by the channels keeps it a whole multiple of them, so readFrame and
// writeFrame can divide it back.
AlsaStream::AlsaStream(const AlsaOpenParams& params)
    : params_(params), frameSamples_(static_cast<size_t>(params.rate) * params.ptimeMs / 1000 * params.channels) {
  routeAlsaErrors();
  // Must come before the first openPcm, or descriptors opened by it would count as old and be left
  // alone.
  const CloseOnExecSince opening;
  if (!params.captureName.empty())
    capture_ = openPcm(params.captureName, SND_PCM_STREAM_CAPTURE, params, params.recLatencyMs);
  try {
    if (!params.playbackName.empty())
      playback_ = openPcm(params.playbackName, SND_PCM_STREAM_PLAYBACK, params, params.playLatencyMs);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so a capture device
    // already open is closed here.
    if (capture_) snd_pcm_close(capture_);
    throw;
  }
  opening.mark();
  // Capture starts only after both devices are open, so that recorded audio does not pile up while
  // the playback device opens.
  if (capture_) snd_pcm_start(capture_);
}

AlsaStream::~AlsaStream() {
  if (capture_) {
    // Drop stops at once and discards what is buffered, where a drain would wait for it to play
    // out.
    snd_pcm_drop(capture_);
    snd_pcm_close(capture_);
  }
  if (playback_) {
    snd_pcm_drop(playback_);
    snd_pcm_close(playback_);
  }
}

// Fills `out`, which must hold frameSamples_ samples. Returns true if any audio was read, with
// silence for the missing rest. When nothing was read it returns false and `out` is all silence,
// but without a capture device `out` is left untouched.
bool AlsaStream::readFrame(int16_t* out) {
  if (!capture_) return false;
  const snd_pcm_uframes_t want = frameSamples_ / params_.channels;
  snd_pcm_uframes_t got = 0;
  // Reads, waits and recoveries all use up an attempt, so a device that delivers nothing cannot
  // hold the caller in this loop for ever.
  for (int attempts = 0; got < want && attempts < 3; ++attempts) {
    // `got` counts ALSA frames but `out` points to samples: after 400 stereo frames the next read
    // goes to out + 800.
    snd_pcm_sframes_t n = snd_pcm_readi(capture_, out + got * params_.channels, want - got);
    if (n == -EAGAIN) {
      snd_pcm_wait(capture_, static_cast<int>(params_.ptimeMs));
      continue;
    }
    if (n < 0) {
      // Recovery from an overrun leaves the device prepared but not running, so capture has to be
      // started again.
      if (snd_pcm_recover(capture_, static_cast<int>(n), 1) == 0) snd_pcm_start(capture_);
      continue;
    }
    got += static_cast<snd_pcm_uframes_t>(n);
  }
  if (got < want) std::memset(out + got * params_.channels, 0, (want - got) * params_.channels * sizeof(int16_t));
  return got > 0;
}

// Takes one frame of frameSamples_ samples. When the device buffer is full the write gives -EAGAIN
// and the frame is dropped, so late audio does not build up delay.
void AlsaStream::writeFrame(const int16_t* in) {
  if (!playback_) return;
  const snd_pcm_uframes_t frames = frameSamples_ / params_.channels;
  snd_pcm_sframes_t n = snd_pcm_writei(playback_, in, frames);
  if (n == -EPIPE || n == -ESTRPIPE) {
    // After an underrun or a suspend the frame is offered once more, as the failed write took none
    // of it.
    if (snd_pcm_recover(playback_, static_cast<int>(n), 1) == 0) snd_pcm_writei(playback_, in, frames);
  }
}

void setAlsaVolume(const std::string& pcmName, bool input, unsigned percent) {
  const char* what = input ? "input" : "output";
  // Only builds the error; the places that use it throw it, after closing the mixer if it is open.
  auto unsupported = [&](const std::string& why) {
    return Error(kENotSup, "AudDevManager", "ENOTSUP: " + std::string(what) + " volume of '" + pcmName + "': " + why);
  };
  // The mixer of the card behind the PCM: "hw:CARD=x,DEV=y" and friends name
  // their card; other names go to the "default" control device.
  std::string ctl = "default";
  // For plughw:CARD=PCH,DEV=0 "CARD=" is at 7 and the comma at 15, so 3 characters from 12 on give
  // hw:PCH. Without a comma the card name runs to the end.
  const auto card = pcmName.find("CARD=");
  if (card != std::string::npos) {
    const auto end = pcmName.find(',', card);
    ctl = "hw:" + pcmName.substr(card + 5, end == std::string::npos ? std::string::npos : end - card - 5);
  }
  snd_mixer_t* mixer = nullptr;
  int err = snd_mixer_open(&mixer, 0);
  if (err < 0) throw unsupported(snd_strerror(err));
  // The order is fixed: attach the card, register the simple element class, then load the
  // elements. Before the load no element can be found.
  if ((err = snd_mixer_attach(mixer, ctl.c_str())) < 0 || (err = snd_mixer_selem_register(mixer, nullptr, nullptr)) < 0 ||
      (err = snd_mixer_load(mixer)) < 0) {
    snd_mixer_close(mixer);
    throw unsupported(std::string("no mixer (") + snd_strerror(err) + ")");
  }
  // Names are tried in this order, and the first control that exists, has a volume and accepts the
  // value is the only one changed.
  static const char* const kOut[] = {"Master", "PCM", "Speaker", "Headphone"};
  static const char* const kIn[] = {"Capture", "Mic", "Internal Mic"};
  bool done = false;
  for (const char* elemName : input ? std::vector<const char*>(std::begin(kIn), std::end(kIn))
                                    : std::vector<const char*>(std::begin(kOut), std::end(kOut))) {
    snd_mixer_selem_id_t* sid = nullptr;
    snd_mixer_selem_id_alloca(&sid);
    snd_mixer_selem_id_set_name(sid, elemName);
    snd_mixer_elem_t* elem = snd_mixer_find_selem(mixer, sid);
    if (!elem) continue;
    long lo = 0, hi = 0;
    // A control may have just a switch, or a volume for the other direction only.
    if (input ? snd_mixer_selem_has_capture_volume(elem) == 0 : snd_mixer_selem_has_playback_volume(elem) == 0)
      continue;
    if (input) {
      snd_mixer_selem_get_capture_volume_range(elem, &lo, &hi);
      // Maps the percentage onto the control's own raw range, with 0 giving lo and 100 giving hi.
      // For a range of 0 to 87, 50 percent gives 43, since the division rounds down.
      err = snd_mixer_selem_set_capture_volume_all(elem, lo + (hi - lo) * static_cast<long>(percent) / 100);
    } else {
      snd_mixer_selem_get_playback_volume_range(elem, &lo, &hi);
      err = snd_mixer_selem_set_playback_volume_all(elem, lo + (hi - lo) * static_cast<long>(percent) / 100);
    }
    if (err == 0) {
      done = true;
      break;
    }
  }
  // Closed before the check below, so the mixer is released on success and on failure alike.
  snd_mixer_close(mixer);
  if (!done) throw unsupported("the device has no such control");
  core::stackLog(core::kLogDebug, kLog, std::string("set ") + what + " volume " + std::to_string(percent) + "% on " + ctl);
}

}  // namespace sipstack::media
