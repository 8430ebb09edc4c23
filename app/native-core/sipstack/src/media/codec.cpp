/*
 * Turns 16-bit PCM into RTP payloads and back for G.711, L16, G.722, GSM and Speex, and keeps the
 * priorities of these codecs. A fixed table describes them: findCodec() picks an entry and
 * createCodec() builds the encoder/decoder pair for it. Outside Speex, decode() stores its output
 * through remember() and conceal() replays that, fading, for lost packets, so one instance must
 * see the packets of one stream in order. CodecRegistry stores priorities by table position and
 * sorts copies of them on request.
 */
#include "media/codec.h"

extern "C" {
#include <gsm.h>
}
#include <spandsp.h>
#include <speex/speex.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <strings.h>

#include "media/g711.h"
#include "sipstack/error.h"

namespace sipstack::media {

// Counts interleaved samples, not frames. A packet longer than last_ is not stored and the
// previous one stays. An empty packet sets lastSamples_ to 0, after which conceal() gives silence.
void AudioCodec::remember(const int16_t* pcm, size_t samples) {
  if (last_.size() < samples) return;  // sized at creation; no growth here
  std::memcpy(last_.data(), pcm, samples * sizeof(int16_t));
  lastSamples_ = samples;
  fade_ = 1.0f;
}

// Halves the gain once per call, not within the packet: a sample of 1000 comes back as 500, then
// 250, then 125, until remember() sets the gain to 1 again. A gap longer than the stored packet
// repeats it from its start. The test of lastSamples_ also keeps the modulo from dividing by zero.
void AudioCodec::conceal(int16_t* out, size_t frames) {
  const size_t n = frames * channels_;
  fade_ *= 0.5f;
  for (size_t i = 0; i < n; ++i)
    out[i] = lastSamples_ ? static_cast<int16_t>(last_[i % lastSamples_] * fade_) : 0;
}

namespace {

// One byte per sample both ways and no state between packets, so byte and sample counts are
// interchangeable here and min() can cut at any point.
class G711Codec : public AudioCodec {
 public:
  G711Codec(bool ulaw, size_t maxFrames) : ulaw_(ulaw) { last_.resize(maxFrames); }
  size_t encode(const int16_t* pcm, size_t frames, uint8_t* out, size_t cap) override {
    const size_t n = std::min(frames, cap);
    for (size_t i = 0; i < n; ++i) out[i] = ulaw_ ? linearToUlaw(pcm[i]) : linearToAlaw(pcm[i]);
    return n;
  }
  size_t decode(const uint8_t* in, size_t len, int16_t* out, size_t cap) override {
    const size_t n = std::min(len, cap);
    for (size_t i = 0; i < n; ++i) out[i] = ulaw_ ? ulawToLinear(in[i]) : alawToLinear(in[i]);
    remember(out, n);
    return n;
  }

 private:
  bool ulaw_;
};

// Samples travel in network byte order, high byte first. Sizes passed in and out are frames, while
// the loops count samples, hence the factors of channels_.
class L16Codec : public AudioCodec {
 public:
  L16Codec(unsigned channels, size_t maxFrames) {
    channels_ = channels;
    last_.resize(maxFrames * channels);
  }
  size_t encode(const int16_t* pcm, size_t frames, uint8_t* out, size_t cap) override {
    const size_t n = std::min(frames * channels_, cap / 2);
    for (size_t i = 0; i < n; ++i) {
      // The cast to unsigned comes before the shift so that a negative sample keeps its bit
      // pattern: -2 is 0xFFFE and goes out as 0xFF, 0xFE.
      out[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8);
      out[2 * i + 1] = static_cast<uint8_t>(pcm[i] & 0xff);
    }
    return n * 2;
  }
  size_t decode(const uint8_t* in, size_t len, int16_t* out, size_t cap) override {
    // Rounds down to whole frames, so a trailing odd byte or half frame is dropped. With two
    // channels, 7 bytes give 3 samples, then 1 frame, then n = 2.
    const size_t n = std::min(len / 2 / channels_, cap) * channels_;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>((in[2 * i] << 8) | in[2 * i + 1]);
    remember(out, n);
    return n / channels_;
  }
};

// Two 16 kHz samples make one byte at 64 kbit/s. G.722 is adaptive, so encoder and decoder each
// carry state from packet to packet and must not be shared between streams.
class G722Codec : public AudioCodec {
 public:
  explicit G722Codec(size_t maxFrames) {
    enc_ = g722_encode_init(nullptr, 64000, 0);
    dec_ = g722_decode_init(nullptr, 64000, 0);
    if (!enc_ || !dec_) throw Error(kEUnknown, "G722", "EUNKNOWN: cannot create G.722 state");
    last_.resize(maxFrames);
  }
  ~G722Codec() override {
    g722_encode_free(enc_);
    g722_decode_free(dec_);
  }
  size_t encode(const int16_t* pcm, size_t frames, uint8_t* out, size_t cap) override {
    // Refuses the packet rather than cutting it: 320 frames need 160 bytes, and with less room
    // nothing is encoded and the encoder state stays as it was.
    if (cap < frames / 2) return 0;
    return static_cast<size_t>(g722_encode(enc_, out, pcm, static_cast<int>(frames)));
  }
  size_t decode(const uint8_t* in, size_t len, int16_t* out, size_t cap) override {
    // A byte decodes to two samples, so the input is shortened to what fits in out: with room for
    // 320 samples at most 160 bytes are read.
    if (cap < len * 2) len = cap / 2;
    const int n = g722_decode(dec_, out, in, static_cast<int>(len));
    // A negative result counts as an empty packet, so a following conceal() gives silence.
    remember(out, static_cast<size_t>(std::max(n, 0)));
    return static_cast<size_t>(std::max(n, 0));
  }

 private:
  g722_encode_state_t* enc_ = nullptr;
  g722_decode_state_t* dec_ = nullptr;
};

// Works in GSM frames of 160 samples and 33 bytes. Both directions carry codec state from frame to
// frame.
class GsmCodec : public AudioCodec {
 public:
  explicit GsmCodec(size_t maxFrames) : enc_(gsm_create()), dec_(gsm_create()) {
    if (!enc_ || !dec_) throw Error(kEUnknown, "GSM", "EUNKNOWN: cannot create GSM state");
    last_.resize(maxFrames);
  }
  ~GsmCodec() override {
    gsm_destroy(enc_);
    gsm_destroy(dec_);
  }
  size_t encode(const int16_t* pcm, size_t frames, uint8_t* out, size_t cap) override {
    size_t len = 0;
    // Encodes whole frames while both input and room last: 320 samples give 66 bytes, 400 samples
    // give the same 66 and the last 80 are left out.
    for (size_t f = 0; f + 160 <= frames && len + 33 <= cap; f += 160, len += 33)
      gsm_encode(enc_, const_cast<gsm_signal*>(pcm + f), out + len);
    return len;
  }
  size_t decode(const uint8_t* in, size_t len, int16_t* out, size_t cap) override {
    size_t n = 0;
    // A frame the decoder rejects ends the packet. The frames before it are kept, returned and
    // remembered.
    for (size_t off = 0; off + 33 <= len && n + 160 <= cap; off += 33, n += 160)
      if (gsm_decode(dec_, const_cast<gsm_byte*>(in + off), out + n) < 0) break;
    remember(out, n);
    return n;
  }

 private:
  gsm enc_, dec_;
};

// Unlike the other codecs, it leaves loss concealment to the Speex decoder, which extrapolates
// from its own state, so decode() does not call remember().
class SpeexCodec : public AudioCodec {
 public:
  SpeexCodec(unsigned rate, unsigned quality, size_t maxFrames) {
    // Rates other than 8000 and 16000 get the ultra-wide-band mode.
    const SpeexMode* mode = rate == 8000 ? &speex_nb_mode : rate == 16000 ? &speex_wb_mode : &speex_uwb_mode;
    enc_ = speex_encoder_init(mode);
    dec_ = speex_decoder_init(mode);
    if (!enc_ || !dec_) throw Error(kEUnknown, "speex", "EUNKNOWN: cannot create Speex state");
    int q = static_cast<int>(std::min(quality, 10u));
    speex_encoder_ctl(enc_, SPEEX_SET_QUALITY, &q);
    int enh = 1;
    speex_decoder_ctl(dec_, SPEEX_SET_ENH, &enh);
    // The mode decides the frame size: 160, 320 or 640 samples for narrow, wide and ultra-wide
    // band, 20 ms in each case. The loops below step by it.
    speex_encoder_ctl(enc_, SPEEX_GET_FRAME_SIZE, &frame_);
    speex_bits_init(&encBits_);
    speex_bits_init(&decBits_);
    last_.resize(maxFrames);
  }
  ~SpeexCodec() override {
    speex_bits_destroy(&encBits_);
    speex_bits_destroy(&decBits_);
    speex_encoder_destroy(enc_);
    speex_decoder_destroy(dec_);
  }
  size_t encode(const int16_t* pcm, size_t frames, uint8_t* out, size_t cap) override {
    // The bit buffer must be emptied first, or the previous packet's frames would be sent again in
    // front of the new ones.
    speex_bits_reset(&encBits_);
    for (size_t f = 0; f + static_cast<size_t>(frame_) <= frames; f += static_cast<size_t>(frame_))
      speex_encode_int(enc_, const_cast<spx_int16_t*>(pcm + f), &encBits_);
    return static_cast<size_t>(speex_bits_write(&encBits_, reinterpret_cast<char*>(out), static_cast<int>(cap)));
  }
  size_t decode(const uint8_t* in, size_t len, int16_t* out, size_t cap) override {
    speex_bits_read_from(&decBits_, const_cast<char*>(reinterpret_cast<const char*>(in)), static_cast<int>(len));
    size_t n = 0;
    // The room for a whole frame is checked before decoding because speex_decode_int() writes a
    // full frame. A nonzero result, the end of the stream or corrupt data, ends the packet with
    // the frames decoded so far.
    while (n + static_cast<size_t>(frame_) <= cap && speex_bits_remaining(&decBits_) > 0) {
      if (speex_decode_int(dec_, &decBits_, out + n) != 0) break;
      n += static_cast<size_t>(frame_);
    }
    return n;
  }
  // A null bit buffer tells Speex that the frame was lost. It fills whole frames only, so a
  // shorter rest is zeroed.
  void conceal(int16_t* out, size_t frames) override {
    size_t n = 0;
    for (; n + static_cast<size_t>(frame_) <= frames; n += static_cast<size_t>(frame_))
      speex_decode_int(dec_, nullptr, out + n);
    if (n < frames) std::memset(out + n, 0, (frames - n) * sizeof(int16_t));
  }

 private:
  void* enc_ = nullptr;
  void* dec_ = nullptr;
  SpeexBits encBits_, decBits_;
  int frame_ = 160;
};

}  // namespace

// Built on first use and unchanged afterwards, so pointers into it stay valid. The order matters
// twice: it breaks ties between equal priorities, and CodecRegistry indexes its priorities by it.
// Priority 0 leaves the L16 entries disabled until setPriority() raises them.
const std::vector<CodecDesc>& builtinCodecs() {
  static const std::vector<CodecDesc> kCodecs = {
      {"speex/16000/1", "speex", 16000, 16000, 1, 96, 130, "Speex wide-band"},
      {"speex/8000/1", "speex", 8000, 8000, 1, 97, 129, "Speex narrow-band"},
      {"speex/32000/1", "speex", 32000, 32000, 1, 98, 128, "Speex ultra-wide-band"},
      {"GSM/8000/1", "GSM", 8000, 8000, 1, 3, 128, "GSM 06.10"},
      {"PCMU/8000/1", "PCMU", 8000, 8000, 1, 0, 128, "G.711 mu-law"},
      {"PCMA/8000/1", "PCMA", 8000, 8000, 1, 8, 128, "G.711 A-law"},
      {"G722/16000/1", "G722", 16000, 8000, 1, 9, 128, "G.722"},
      {"L16/44100/1", "L16", 44100, 44100, 1, 11, 0, "linear 16-bit"},
      {"L16/16000/1", "L16", 16000, 16000, 1, 99, 0, "linear 16-bit"},
      {"L16/8000/1", "L16", 8000, 8000, 1, 100, 0, "linear 16-bit"},
  };
  return kCodecs;
}

// A channel count of 0 counts as 1, so ("g722", 8000, 0) finds G722/16000/1. The clock compared is
// the RTP clock, not the sample rate. Returns null when nothing matches.
const CodecDesc* findCodec(const std::string& encName, unsigned rtpClock, unsigned channels) {
  for (const CodecDesc& d : builtinCodecs())
    if (strcasecmp(d.encName.c_str(), encName.c_str()) == 0 && d.rtpClock == rtpClock &&
        d.channels == std::max(channels, 1u))
      return &d;
  return nullptr;
}

size_t maxPacketBytes(const CodecDesc& d, unsigned packetMs) {
  // Rounded up to whole frames: 30 ms counts as 2, which makes 66 bytes for GSM.
  const size_t frames20 = (packetMs + 19) / 20;  // codecs with 20 ms frames
  if (d.encName == "GSM") return frames20 * 33;
  if (d.encName == "speex") return frames20 * 128;  // above the widest mode's top rate (44 kbit/s)
  // Rounds a broken frame count up: 44100 Hz over 25 ms is 1102.5 frames, so 1103 frames and 2206
  // bytes in mono.
  if (d.encName == "L16") return (static_cast<size_t>(d.sampleRate) * packetMs + 999) / 1000 * 2 * d.channels;
  return static_cast<size_t>(packetMs) * 8;  // G.711, G.722: 64 kbit/s
}

// Compares names exactly as the table spells them, so pass a descriptor from there. maxFrames
// bounds the packet that remember() can store; quality matters to Speex alone.
std::unique_ptr<AudioCodec> createCodec(const CodecDesc& d, unsigned quality, unsigned maxFrames) {
  if (d.encName == "PCMU") return std::make_unique<G711Codec>(true, maxFrames);
  if (d.encName == "PCMA") return std::make_unique<G711Codec>(false, maxFrames);
  if (d.encName == "L16") return std::make_unique<L16Codec>(d.channels, maxFrames);
  if (d.encName == "G722") return std::make_unique<G722Codec>(maxFrames);
  if (d.encName == "GSM") return std::make_unique<GsmCodec>(maxFrames);
  if (d.encName == "speex") return std::make_unique<SpeexCodec>(d.sampleRate, quality, maxFrames);
  throw Error(kENotFound, "createCodec", "ENOTFOUND: no codec " + d.id);
}

CodecRegistry::CodecRegistry() {
  common::LockGuard<common::Mutex> lock(mutex_);
  for (const CodecDesc& d : builtinCodecs()) priority_.push_back(d.defaultPriority);
}

// Copies the priorities under the lock and sorts table positions without it. The stable sort keeps
// table order among equals: with the defaults, speex/32000/1 comes before GSM, both at 128.
std::vector<CodecInfo> CodecRegistry::enumerate() const {
  std::vector<uint8_t> prio;
  {
    common::LockGuard<common::Mutex> lock(mutex_);
    prio = priority_;
  }
  const auto& all = builtinCodecs();
  std::vector<size_t> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return prio[a] > prio[b]; });
  std::vector<CodecInfo> out;
  for (size_t i : order) out.push_back({all[i].id, prio[i], all[i].desc});
  return out;
}

// Sorted like enumerate(), but priority 0 drops out. The pointers refer to the static table and
// outlive the registry.
std::vector<const CodecDesc*> CodecRegistry::enabled() const {
  std::vector<uint8_t> prio;
  {
    common::LockGuard<common::Mutex> lock(mutex_);
    prio = priority_;
  }
  const auto& all = builtinCodecs();
  std::vector<size_t> order;
  for (size_t i = 0; i < all.size(); ++i)
    if (prio[i] > 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return prio[a] > prio[b]; });
  std::vector<const CodecDesc*> out;
  for (size_t i : order) out.push_back(&all[i]);
  return out;
}

// Sets every entry whose id starts with codecId: "speex/1" changes speex/16000/1 alone, "G"
// changes both GSM and G722. An empty id is refused because it would match the whole table.
void CodecRegistry::setPriority(const std::string& codecId, uint8_t priority) {
  if (codecId.empty()) throw Error(kEInval, "Endpoint::codecSetPriority()", "EINVAL: empty codec id");
  common::LockGuard<common::Mutex> lock(mutex_);
  const auto& all = builtinCodecs();
  bool found = false;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].id.size() >= codecId.size() && strncasecmp(all[i].id.c_str(), codecId.c_str(), codecId.size()) == 0) {
      priority_[i] = priority;
      found = true;
    }
  }
  if (!found) throw Error(kENotFound, "Endpoint::codecSetPriority()", "ENOTFOUND: no codec '" + codecId + "'");
}

}  // namespace sipstack::media
