// Where a call's video stream meets the devices: a capture port feeds it
// pictures from a camera (or the colour-bar source), a render port takes the
// pictures it decodes. Device indices are the stack's video device indices.
//
// Threads: open and close may be called from any thread except the port's
// own frame thread. close() never waits for the device to stop: a camera
// stops on a thread of its own, and a new open of the same camera waits for
// that stop to finish.
#pragma once

#include <cstdint>
#include <memory>

#include "sipstack/video.h"
#include "video/video_frame.h"

namespace sipstack::video {

// A started capture. Pictures go to the sink given at open, on the device's
// thread, until close() returns.
class CapturePort {
 public:
  virtual ~CapturePort() = default;
  virtual void close() = 0;
};

// Opens capture device devId at about width x height and fps frames per
// second and starts it. nullptr when the device is missing or fails.
std::unique_ptr<CapturePort> openCapturePort(int devId, uint32_t width, uint32_t height,
                                             unsigned fps, FrameSink* sink);

// A render device's stream. Pictures are pushed with onFrame (a size change
// is a live format change of the stream); close() ends the stream.
class RenderPort : public FrameSink {
 public:
  virtual void close() = 0;
};

// Opens render device devId. nullptr when the device is missing or fails.
std::unique_ptr<RenderPort> openRenderPort(int devId);

}  // namespace sipstack::video

// ---- device errors of an open port ----

namespace sipstack::video {

// Told on the device's thread when the device under an open port fails: a
// camera that stops delivering, a render device that refuses pictures (once
// until it takes one again). The owner publishes it as a media event of type
// PJMEDIA_EVENT_VID_DEV_ERROR.
class PortEventSink {
 public:
  virtual ~PortEventSink() = default;
  virtual void onDeviceError(const VidDevErrorEvent& event) = 0;
};

// As above, with device errors going to events (may be null).
std::unique_ptr<CapturePort> openCapturePort(int devId, uint32_t width, uint32_t height, unsigned fps,
                                             FrameSink* sink, PortEventSink* events);
std::unique_ptr<RenderPort> openRenderPort(int devId, PortEventSink* events);

}  // namespace sipstack::video
