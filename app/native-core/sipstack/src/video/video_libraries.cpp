// The OpenH264 and libyuv functions the video code calls, forwarded to the
// libraries opened at their first use (core/lazy_library.h): the first video
// session, or the video check at start-up when video is enabled. A process
// without video maps neither. Video code that calls another function of
// either library adds its forwarding definition here.
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <wels/codec_api.h>

#include "core/lazy_library.h"

namespace {

sipstack::core::LazyLibrary& openh264() {
  static sipstack::core::LazyLibrary lib(SIPSTACK_OPENH264_SONAME);
  return lib;
}

sipstack::core::LazyLibrary& yuv() {
  static sipstack::core::LazyLibrary lib(SIPSTACK_LIBYUV_SONAME);
  return lib;
}

}  // namespace

// Without the library the calls fail as the libraries report failures: no
// encoder or decoder is made, a conversion returns -1.
extern "C" {

int WelsCreateSVCEncoder(ISVCEncoder** ppEncoder) {
  static auto* fn = openh264().function("WelsCreateSVCEncoder", &WelsCreateSVCEncoder);
  return fn ? fn(ppEncoder) : 1;
}

void WelsDestroySVCEncoder(ISVCEncoder* pEncoder) {
  static auto* fn = openh264().function("WelsDestroySVCEncoder", &WelsDestroySVCEncoder);
  if (fn && pEncoder) fn(pEncoder);
}

long WelsCreateDecoder(ISVCDecoder** ppDecoder) {
  static auto* fn = openh264().function("WelsCreateDecoder", &WelsCreateDecoder);
  return fn ? fn(ppDecoder) : 1;
}

void WelsDestroyDecoder(ISVCDecoder* pDecoder) {
  static auto* fn = openh264().function("WelsDestroyDecoder", &WelsDestroyDecoder);
  if (fn && pDecoder) fn(pDecoder);
}

}  // extern "C"

namespace libyuv {
extern "C" {

int I420Scale(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u, const uint8_t* src_v,
              int src_stride_v, int src_width, int src_height, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u,
              int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int dst_width, int dst_height,
              enum FilterMode filtering) {
  static auto* fn = yuv().function("I420Scale", &I420Scale);
  return fn ? fn(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, src_width, src_height, dst_y,
                 dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, dst_width, dst_height, filtering)
            : -1;
}

int NV12ToI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv, uint8_t* dst_y,
               int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
               int height) {
  static auto* fn = yuv().function("NV12ToI420", &NV12ToI420);
  return fn ? fn(src_y, src_stride_y, src_uv, src_stride_uv, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v,
                 dst_stride_v, width, height)
            : -1;
}

int YUY2ToI420(const uint8_t* src_yuy2, int src_stride_yuy2, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u,
               int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width, int height) {
  static auto* fn = yuv().function("YUY2ToI420", &YUY2ToI420);
  return fn ? fn(src_yuy2, src_stride_yuy2, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, width,
                 height)
            : -1;
}

int MJPGToI420(const uint8_t* sample, size_t sample_size, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u,
               int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int src_width, int src_height, int dst_width,
               int dst_height) {
  static auto* fn = yuv().function("MJPGToI420", &MJPGToI420);
  return fn ? fn(sample, sample_size, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, src_width,
                 src_height, dst_width, dst_height)
            : -1;
}

}  // extern "C"
}  // namespace libyuv
