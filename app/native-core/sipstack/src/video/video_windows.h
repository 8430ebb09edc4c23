// Video windows: a preview (a camera shown on a render device) or a stream
// window (a call's decoded video shown on a render device). Window ids are
// small integers, reused after a window is freed.
//
// A preview window is rendered on the in-page preview device (driver
// "ValtoUI" in any letter case, a name with "preview" in any letter case)
// when one exists, whatever render device was asked for. Stream windows keep
// the render device they are given.
//
// A call that sends video takes its camera's pictures from the camera's
// preview window, opening it (hidden) when none is open: the self-view of a
// call is that window. The window stays while a call sends from it or a
// preview was started on it; freeVidWin closes it whoever uses it.
#pragma once

#include <memory>

#include "sipstack/video.h"
#include "video/video_frame.h"
#include "video/video_ports.h"

namespace sipstack::video {

// Picture conversion of the ports (video_ports.cpp).
bool convertToI420(uint32_t fmt, const uint8_t* buf, size_t size, uint32_t w, uint32_t h, I420Frame& out);
void scaleI420(const I420Frame& src, uint32_t w, uint32_t h, I420Frame& out);
std::unique_ptr<RenderPort> openRenderPortWith(int devId, PortEventSink* events, bool hide);
// Sets the hide capability of the port's device stream.
pj_status_t renderPortSetHide(RenderPort& port, bool hide);

// fmt: the preview's size and rate (zero: the camera's capture format).
// A preview of a camera that already has one returns that window.
pj_status_t createVidWin(pjsua_vid_win_type type, const MediaFormatVideo& fmt, int rendId, int capId, bool show,
                         unsigned windowFlags, int& wid);
// Closing never waits for the camera: it stops on a thread of its own.
void freeVidWin(int wid);
// The preview window of a camera, or PJSUA_INVALID_ID.
int previewWindowOf(int capId);
pj_status_t vidWinInfo(int wid, VideoWindowInfo& info);
pj_status_t vidWinShow(int wid, bool show);
// Where a stream window takes its pictures; null for another window type.
std::shared_ptr<RenderPort> vidWinRenderPort(int wid);

// A call's camera: the pictures of capId's preview window (opened hidden at
// width x height and fps when none is open, asking for render device rendId)
// go to sink as well, on the camera's thread. close() stops them (none is
// delivered after it returns) and closes a window that no call sends from
// any more and that no preview was started on. nullptr when the window
// cannot be opened. Not to be closed on the camera's thread.
std::unique_ptr<CapturePort> openCallCapture(int capId, int rendId, uint32_t width, uint32_t height, unsigned fps,
                                             FrameSink* sink);

}  // namespace sipstack::video
