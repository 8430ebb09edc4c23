// spandsp's G.722 functions, forwarded to the library opened at the first
// G.722 call (core/lazy_library.h): spandsp brings image libraries along
// (TIFF, JPEG, WebP) that a process without G.722 calls need not map.
#include <spandsp.h>

#include "core/lazy_library.h"

namespace {

sipstack::core::LazyLibrary& spandsp() {
  static sipstack::core::LazyLibrary lib(SIPSTACK_SPANDSP_SONAME);
  return lib;
}

}  // namespace

// Without the library no encoder or decoder is made, and the codec's
// creation fails as when spandsp cannot make one.
extern "C" {

g722_encode_state_t* g722_encode_init(g722_encode_state_t* s, int rate, int options) {
  static auto* fn = spandsp().function("g722_encode_init", &g722_encode_init);
  return fn ? fn(s, rate, options) : nullptr;
}

int g722_encode_free(g722_encode_state_t* s) {
  static auto* fn = spandsp().function("g722_encode_free", &g722_encode_free);
  return fn && s ? fn(s) : 0;
}

int g722_encode(g722_encode_state_t* s, uint8_t g722_data[], const int16_t amp[], int len) {
  static auto* fn = spandsp().function("g722_encode", &g722_encode);
  return fn && s ? fn(s, g722_data, amp, len) : 0;
}

g722_decode_state_t* g722_decode_init(g722_decode_state_t* s, int rate, int options) {
  static auto* fn = spandsp().function("g722_decode_init", &g722_decode_init);
  return fn ? fn(s, rate, options) : nullptr;
}

int g722_decode_free(g722_decode_state_t* s) {
  static auto* fn = spandsp().function("g722_decode_free", &g722_decode_free);
  return fn && s ? fn(s) : 0;
}

int g722_decode(g722_decode_state_t* s, int16_t amp[], const uint8_t g722_data[], int len) {
  static auto* fn = spandsp().function("g722_decode", &g722_decode);
  return fn && s ? fn(s, amp, g722_data, len) : 0;
}

}  // extern "C"
