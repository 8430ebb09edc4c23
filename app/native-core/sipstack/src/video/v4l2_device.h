// V4L2 cameras: the driver "v4l2", one capture device per /dev/video* node
// that streams a format we convert (I420, NV12, YUYV, MJPEG).
//
// Every system call goes through V4l2Io, so that the driver can be run
// against a table of replies where no camera exists.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "video/video_devices.h"

namespace sipstack::video {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // The device nodes, in the order they are listed.
  virtual std::vector<std::string> devicePaths() = 0;
  // A descriptor, or -1 with errno set.
  virtual int open(const std::string& path) = 0;
  virtual void close(int fd) = 0;
  // 0, or -1 with errno set (EINTR is retried by the caller).
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // nullptr on failure.
  virtual void* mmap(int fd, size_t length, off_t offset) = 0;
  virtual void munmap(void* addr, size_t length) = 0;
  // > 0 when a buffer is ready, 0 on time-out, < 0 on error.
  virtual int poll(int fd, int timeoutMs) = 0;
};

std::unique_ptr<V4l2Io> systemV4l2Io();
std::unique_ptr<VidDevFactory> createV4l2Factory(std::unique_ptr<V4l2Io> io, VideoLogFn log);

}  // namespace sipstack::video
