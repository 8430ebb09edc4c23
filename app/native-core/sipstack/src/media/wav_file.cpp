/*
 * Reads a whole WAV file into interleaved 16-bit samples, and writes one whose header is brought
 * up to date after each flushed buffer. The reader walks the chunks in file order, takes rate and
 * channels from the format chunk and returns at the first data chunk, so the format has to come
 * before the data. The writer puts an empty header down when it is created, collects samples in a
 * fixed buffer and appends full buffers at an offset it counts itself. Both sides go through the
 * little-endian helpers for header fields.
 */
#include "media/wav_file.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <istream>
#include <iterator>

#include "sipstack/error.h"

namespace sipstack::media {

namespace {

// The top byte is widened before its shift: as an int, a value of 0x80 or more shifted by 24 would
// reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xfffe;
constexpr size_t kHeaderSize = 44;

}  // namespace

WavData readWav(const std::string& path, const char* op) {
  // Opened close-on-exec: a program started meanwhile gets no copy.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(kEInval, op, "EINVAL: cannot open '" + path + "'");
  __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in | std::ios::binary);  // closes fd
  std::istream in(&buf);
  // The file is held in memory whole, so each later bounds check is a comparison with file.size().
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only builds the error; the caller throws it.
  auto bad = [&](const std::string& why) { return Error(kEInval, op, "EINVAL: '" + path + "' " + why); };
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    throw bad("is not a WAV file");
  WavData wav;
  bool haveFmt = false;
  unsigned bits = 0;
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    const uint8_t* h = file.data() + pos;
    const uint32_t size = le32(h + 4);
    const size_t body = pos + 8;
    // Cannot wrap: the loop condition leaves at least the 8 bytes of the chunk header.
    const size_t avail = file.size() - body;
    if (std::memcmp(h, "fmt ", 4) == 0) {
      // Both are checked because the size a chunk claims may be more than the file still holds.
      if (size < 16 || avail < 16) throw bad("has a short format chunk");
      uint16_t tag = le16(file.data() + body);
      wav.channels = le16(file.data() + body + 2);
      wav.rate = le32(file.data() + body + 4);
      bits = le16(file.data() + body + 14);
      if (tag == kFormatExtensible) {
        if (size < 40 || avail < 40) throw bad("has a short extensible format chunk");
        tag = le16(file.data() + body + 24);  // first two bytes of the sub-format GUID
      }
      if (tag != kFormatPcm || bits != 16)
        throw Error(kENotSup, op, "ENOTSUP: '" + path + "' is not 16-bit PCM (format " + std::to_string(tag) + ", " +
                                      std::to_string(bits) + " bits)");
      // Zero channels would also divide by zero where the samples are cut to whole frames.
      if (wav.channels == 0 || wav.rate == 0) throw bad("has no channels or no rate");
      haveFmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!haveFmt) throw bad("has data before its format");
      // A data size beyond the end of the file is cut to what is there, and an odd last byte is
      // dropped: 1001 bytes give 500 samples.
      const size_t bytes = std::min<size_t>(size, avail) & ~static_cast<size_t>(1);
      wav.samples.resize(bytes / 2);
      for (size_t i = 0; i < wav.samples.size(); ++i)
        wav.samples[i] = static_cast<int16_t>(le16(file.data() + body + 2 * i));
      // Drops an incomplete last frame: 7 stereo samples become 7 / 2 * 2 = 6.
      wav.samples.resize(wav.samples.size() / wav.channels * wav.channels);
      return wav;
    }
    // Chunks start at even offsets, so a body of 5 bytes is followed by one byte of padding that
    // its size does not count.
    pos = body + size + (size & 1);
  }
  throw bad(haveFmt ? "has no data chunk" : "has no format chunk");
}

WavWriter::WavWriter(const std::string& path, unsigned rate, unsigned channels, size_t bufferSamples)
    : buf_(bufferSamples) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0)
    throw Error(kEInval, "AudioMediaRecorder::createRecorder()", "EINVAL: cannot create '" + path + "': " + std::strerror(errno));
  uint8_t h[kHeaderSize] = {};
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
  // data header make 36 with no samples.
  put32(h + 4, 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, kFormatPcm);
  put16(h + 22, static_cast<uint16_t>(channels));
  put32(h + 24, rate);
  put32(h + 28, rate * channels * 2);
  put16(h + 32, static_cast<uint16_t>(channels * 2));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, 0);
  // A short write counts as a failure too. The descriptor is closed by hand, since the destructor
  // does not run when a constructor throws.
  if (::pwrite(fd_, h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) {
    ::close(fd_);
    throw Error(kEInval, "AudioMediaRecorder::createRecorder()", "EINVAL: cannot write '" + path + "'");
  }
}

WavWriter::~WavWriter() {
  flush();
  ::close(fd_);
}

void WavWriter::write(const int16_t* samples, size_t n) {
  while (n > 0) {
    // Takes what still fits, so input longer than the buffer goes out in several flushes. The
    // buffer must hold at least one sample, or the loop makes no headway.
    const size_t take = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, samples, take * sizeof(int16_t));
    used_ += take;
    samples += take;
    n -= take;
    if (used_ == buf_.size()) flush();
  }
}

void WavWriter::flush() {
  if (used_ == 0 || fd_ < 0) return;
  // Little-endian host: the samples are already in file order.
  const size_t bytes = used_ * sizeof(int16_t);
  // Written at an explicit offset, so the header updates below do not move the place where the
  // samples go on.
  const ssize_t w = ::pwrite(fd_, buf_.data(), bytes, static_cast<off_t>(kHeaderSize + written_));
  // Emptied even when the write failed: a buffer left full would keep write() looping with nothing
  // to take.
  used_ = 0;
  if (w <= 0) return;
  // Counts the bytes that reached the file, so the sizes in the header never claim more than was
  // written.
  written_ += static_cast<uint64_t>(w);
  // The header follows the data on disk, so a crash leaves a playable file.
  uint8_t sizes[4];
  put32(sizes, static_cast<uint32_t>(36 + written_));
  (void)!::pwrite(fd_, sizes, 4, 4);
  put32(sizes, static_cast<uint32_t>(written_));
  (void)!::pwrite(fd_, sizes, 4, 40);
}

}  // namespace sipstack::media
