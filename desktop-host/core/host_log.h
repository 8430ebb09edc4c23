// The host's own log, cef.log: one line per call, stamped with the local time,
// the process id, the level and the component. The program entry opens and
// closes the file; everything else only calls Log().
#pragma once

#include <cstdio>
#include <string>

#include "common/thread_annotations.h"

namespace host {

enum class LogLevel { Info, Warn, Error };

// "INFO", "WARN" or "ERROR".
const char* logLevelText(LogLevel level);

// Local time of one log line.
struct LogTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
  static LogTime now();
};

// The longest line written, line end included; longer lines are cut and lose
// their line end.
constexpr size_t kMaxLogLine = 8191;

// One whole line as written to the file: "<stamp> [<pid>] <LEVEL> <component> - <message>\n",
// the level padded to five characters, cut to kMaxLogLine characters.
std::string formatLogLine(const LogTime& time, int pid, LogLevel level, const std::string& component,
                          const std::string& message);

// The process-wide log file.
class HostLog {
 public:
  static HostLog& instance();

  // Closes any open file and opens `path` for appending, never through a
  // symbolic link in its place; false when it cannot be opened (then every
  // line is dropped). Any thread.
  bool open(const std::string& path) EXCLUDES(mutex_);
  // Closes the file; later lines are dropped. Any thread.
  void close() EXCLUDES(mutex_);
  // Formats and writes one line and flushes it; never fails towards the
  // caller. Any thread.
  void write(LogLevel level, const std::string& component, const std::string& message) EXCLUDES(mutex_);

 private:
  HostLog() = default;
  common::Mutex mutex_;
  FILE* file_ GUARDED_BY(mutex_) = nullptr;
};

// Writes one line to the host log. Any thread.
inline void Log(LogLevel level, const std::string& component, const std::string& message) {
  HostLog::instance().write(level, component, message);
}

}  // namespace host
