// Component logger of the SIP core: dated folders, one file per component
// group, size rotation into time-stamped archives.
//
// Thread safety: every method may be called from any thread. The level and
// on/off tests are atomic and happen before the lock; one plain mutex (a leaf
// lock: nothing called under it logs or takes another lock) serialises the
// rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace common {

enum LogLevel : int {
  kLogTrace = 0,
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarn = 3,
  kLogError = 4,
  kLogFatal = 5,
};

class Logger {
 public:
  static Logger& getInstance();

  // A message longer than this is written up to here (not cutting a UTF-8
  // character in two) and ends in " [... N bytes cut]": messages carry text
  // from the network (numbers, names, whole SIP messages), and no sender
  // decides how large a line gets.
  static constexpr size_t kMaxMessageBytes = 16 * 1024;

  // One line per call: CR, LF and TAB in the component or the message show
  // as \r, \n and \t, other control characters (and DEL) as \xNN.
  void log(int level, const std::string& component, const std::string& message);
  void debug(const std::string& component, const std::string& message) { log(kLogDebug, component, message); }
  void info(const std::string& component, const std::string& message) { log(kLogInfo, component, message); }
  void warn(const std::string& component, const std::string& message) { log(kLogWarn, component, message); }
  void error(const std::string& component, const std::string& message) { log(kLogError, component, message); }
  // For a text meant to span lines (a SIP message as received): its line
  // breaks are kept (trailing ones dropped) and each following line is
  // indented by a tab, so that no line of it can pass for a line of its own.
  void logMultiline(int level, const std::string& component, const std::string& message);

  // The file a component's lines go to ("sip.log", "websocket.log", ...).
  static std::string logFileForComponent(const std::string& component);

  // Settings, changed by the add-on's initialize(). An empty folder counts
  // as no folder and switches logging off.
  void setLogDir(const std::string& dir);
  // A checkInterval of 0 or less keeps the current interval.
  void setMinLevel(int level);
  void setRotation(long long maxFileSize, int maxArchivesPerDay, int checkInterval);
  int minLevel() const;
  bool enabled() const;
  struct Settings {
    std::string logDir;
    long long maxFileSize;
    int maxArchivesPerDay;
    int checkInterval;
  };
  Settings settings() const;

  // Tests replace the wall clock (nullptr restores it).
  using Clock = std::chrono::system_clock::time_point (*)();
  void setClockForTest(Clock clock);
  // Closes the cached streams and forgets the write counters and the day folder.
  void resetStreamsForTest();
  // How many times a day folder was made (or found missing and made again).
  long long foldersMadeForTest() const;

 private:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  void write(int level, const std::string& component, const std::string& message, bool keepLineBreaks);

  struct Impl;
  Impl* impl_;
};

// Feeds one SIP-stack log entry into the logger under "SIPLog": trailing CR/LF
// removed, stack levels 0-1 → ERROR, 2-3 → INFO, 4+ → DEBUG; nothing is
// written for an entry of only line breaks.
void writeSipStackLog(int stackLevel, const std::string& message);

}  // namespace common
