/*
 * Formats log lines and appends them to one process-wide file. A line is built completely before
 * the mutex is taken; the mutex then guards the file pointer, so opening, closing and writing can
 * come from different threads without mixing lines. Lines written before a successful open or
 * after a close are dropped.
 */
#include "host_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "file_locations.h"

namespace host {

const char* logLevelText(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

LogTime LogTime::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm local {};
  // localtime_r fills the caller's struct, so threads logging at once share no static buffer. The
  // struct counts years from 1900 and months from 0, hence the additions below.
  localtime_r(&secs, &local);
  LogTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  return t;
}

std::string formatLogLine(const LogTime& time, int pid, LogLevel level, const std::string& component,
                          const std::string& message) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", time.year, time.month, time.day,
                time.hour, time.minute, time.second, time.millisecond);
  char line[kMaxLogLine + 1];
  int n = std::snprintf(line, sizeof line, "%s [%d] %-5s %s - %s\n", stamp, pid, logLevelText(level),
                        component.c_str(), message.c_str());
  if (n < 0) return std::string();
  // snprintf returns the length the full text would have had: for 9000 the minimum keeps 8191,
  // where the plain count would read past the buffer.
  return std::string(line, std::min<size_t>(static_cast<size_t>(n), kMaxLogLine));
}

HostLog& HostLog::instance() {
  static HostLog* log = new HostLog();  // never destroyed: threads may log during exit
  return *log;
}

bool HostLog::open(const std::string& path) {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  // Cleared before the new open, so a failure leaves no dangling pointer for write() or close().
  file_ = nullptr;
  int fd = openFileForWriting(path, true);
  if (fd < 0) {
    // The log cannot report its own failure; a link planted in its place is
    // worth a word on the standard error.
    if (errno == ELOOP) std::fprintf(stderr, "Host log not opened, it is a symbolic link: %s\n", path.c_str());
    return false;
  }
  file_ = ::fdopen(fd, "a");
  // Only a successful fdopen takes over the descriptor, which fclose then closes; after a failure
  // it would leak without this.
  if (!file_) ::close(fd);
  return file_ != nullptr;
}

void HostLog::close() {
  common::LockGuard<common::Mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void HostLog::write(LogLevel level, const std::string& component, const std::string& message) {
  std::string line = formatLogLine(LogTime::now(), static_cast<int>(getpid()), level, component, message);
  common::LockGuard<common::Mutex> lock(mutex_);
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushing each line hands it to the system at once, so it is not lost in the stdio buffer if
  // the process crashes.
  std::fflush(file_);
}

}  // namespace host
