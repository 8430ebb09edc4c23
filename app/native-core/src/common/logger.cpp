#include "common/logger.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"

namespace common {

namespace fs = std::filesystem;

namespace {

// One log file, open for appending. Opened close-on-exec, so that no
// program the process starts holds it (std::ofstream cannot ask for that).
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  bool isOpen() const { return fd_ >= 0; }
  void open(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Writes the text at the end of the file; a line that cannot be written
  // (a full disk) is lost.
  void append(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

struct Logger::Impl {
  Mutex mutex;
  std::atomic<bool> enabled{false};
  std::atomic<int> minLevel{kLogDebug};
  std::atomic<Clock> clock{nullptr};

  std::string logDir GUARDED_BY(mutex);
  std::map<std::string, LogFile> streams GUARDED_BY(mutex);
  std::map<std::string, int> writesSinceCheck GUARDED_BY(mutex);
  long long maxFileSize GUARDED_BY(mutex) = 10LL * 1024 * 1024;
  int maxArchivesPerDay GUARDED_BY(mutex) = 5;
  int checkInterval GUARDED_BY(mutex) = 100;
  // The day folder lines go to, made once per day. An open handle on it
  // tells when it has been removed: its link count drops to 0.
  std::string dayDir GUARDED_BY(mutex);
  int dayDirFd GUARDED_BY(mutex) = -1;
  long long foldersMade GUARDED_BY(mutex) = 0;

  std::chrono::system_clock::time_point now() const {
    Clock c = clock.load();
    return c ? c() : std::chrono::system_clock::now();
  }

  void checkRotation(const std::string& path, const std::string& dayDir, const std::string& file) REQUIRES(mutex);
  void rotate(const std::string& path, const std::string& dayDir, const std::string& file) REQUIRES(mutex);
  void pruneArchives(const std::string& dayDir, const std::string& base) REQUIRES(mutex);
  LogFile& getFileStream(const std::string& path) REQUIRES(mutex);
  void ensureDayDir(const std::string& dir) REQUIRES(mutex);
  void forgetDayDir() REQUIRES(mutex);
};

namespace {

const char* levelName(int level) {
  switch (level) {
    case kLogTrace: return "TRACE";
    case kLogDebug: return "DEBUG";
    case kLogInfo: return "INFO ";
    case kLogWarn: return "WARN ";
    case kLogError: return "ERROR";
    case kLogFatal: return "FATAL";
    default: return "?????";
  }
}

std::string formatLocal(std::time_t t, const char* fmt) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string baseName(const std::string& file) {
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".log") == 0) return file.substr(0, file.size() - 4);
  return file;
}

// Appends text with its control characters made visible. With keepLineBreaks,
// LF and CR LF stay line breaks and the next line starts with a tab.
void appendEscaped(std::string& out, const std::string& text, bool keepLineBreaks) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch >= 0x20 && ch != 0x7F) {
      out += static_cast<char>(ch);
    } else if (keepLineBreaks && (ch == '\n' || (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
      if (ch == '\r') ++i;
      out += "\n\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    }
  }
}

// Creates every folder along the path; failures are ignored.
void makeFolders(const std::string& dir) {
  for (size_t i = 1; i < dir.size(); ++i) {
    if (dir[i] == '/' || dir[i] == '\\') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
  ::mkdir(dir.c_str(), 0755);
}

// rename() that never replaces an existing file.
bool renameNoReplace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // The file system lacks renameat2 flags: link (fails when the name exists), then unlink.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

Logger::Logger() : impl_(new Impl) {}

Logger::~Logger() {
  LockGuard<Mutex> lock(impl_->mutex);
  impl_->streams.clear();
  impl_->writesSinceCheck.clear();
  impl_->forgetDayDir();
}

Logger& Logger::getInstance() {
  static Logger instance;
  return instance;
}

std::string Logger::logFileForComponent(const std::string& component) {
  if (component == "SIPLog" || component == "SipManager" || component == "SipAccount" || component == "ActiveCall" ||
      component == "CallManager")
    return "sip.log";
  if (component == "WebSocket" || component == "WsBridge") return "websocket.log";
  if (component == "NativeBridge" || component == "Addon" || component == "EventSystem") return "native-bridge.log";
  return "app.log";
}

void Logger::setLogDir(const std::string& dir) {
  LockGuard<Mutex> lock(impl_->mutex);
  impl_->logDir = dir;
  // An empty folder is no folder: lines would land in "/<date>".
  impl_->enabled = !dir.empty();
}

void Logger::setMinLevel(int level) { impl_->minLevel = level; }

void Logger::setRotation(long long maxFileSize, int maxArchivesPerDay, int checkInterval) {
  LockGuard<Mutex> lock(impl_->mutex);
  impl_->maxFileSize = maxFileSize;
  impl_->maxArchivesPerDay = maxArchivesPerDay;
  if (checkInterval > 0) impl_->checkInterval = checkInterval;
}

int Logger::minLevel() const { return impl_->minLevel; }
bool Logger::enabled() const { return impl_->enabled; }

Logger::Settings Logger::settings() const {
  LockGuard<Mutex> lock(impl_->mutex);
  return {impl_->logDir, impl_->maxFileSize, impl_->maxArchivesPerDay, impl_->checkInterval};
}

void Logger::setClockForTest(Clock clock) { impl_->clock = clock; }

void Logger::resetStreamsForTest() {
  LockGuard<Mutex> lock(impl_->mutex);
  impl_->streams.clear();
  impl_->writesSinceCheck.clear();
  impl_->forgetDayDir();
}

long long Logger::foldersMadeForTest() const {
  LockGuard<Mutex> lock(impl_->mutex);
  return impl_->foldersMade;
}

void Logger::log(int level, const std::string& component, const std::string& message) {
  write(level, component, message, false);
}

void Logger::logMultiline(int level, const std::string& component, const std::string& message) {
  size_t end = message.size();
  while (end > 0 && (message[end - 1] == '\n' || message[end - 1] == '\r')) --end;
  write(level, component, message.substr(0, end), true);
}

void Logger::write(int level, const std::string& component, const std::string& message, bool keepLineBreaks) {
  if (level < impl_->minLevel.load(std::memory_order_relaxed) || !impl_->enabled.load(std::memory_order_relaxed))
    return;
  Impl& d = *impl_;
  LockGuard<Mutex> lock(d.mutex);
  // An empty folder setting means "no log folder": never write into "/".
  if (d.logDir.empty()) return;

  const auto now = d.now();
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(sinceEpoch / 1000 - (sinceEpoch % 1000 < 0 ? 1 : 0));
  const int millis = static_cast<int>(((sinceEpoch % 1000) + 1000) % 1000);
  const std::string day = formatLocal(secs, "%Y-%m-%d");

  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%s,%03d [%lu] %s ", formatLocal(secs, "%Y-%m-%d %H:%M:%S").c_str(), millis,
                static_cast<unsigned long>(::gettid()), levelName(level));
  std::string line = prefix;
  appendEscaped(line, component, false);
  line += " - ";
  if (message.size() <= kMaxMessageBytes) {
    appendEscaped(line, message, keepLineBreaks);
  } else {
    size_t keep = kMaxMessageBytes;
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
    appendEscaped(line, message.substr(0, keep), keepLineBreaks);
    line += " [... " + std::to_string(message.size() - keep) + " bytes cut]";
  }

  const std::string dayDir = d.logDir + "/" + day;
  d.ensureDayDir(dayDir);
  const std::string file = logFileForComponent(component);
  const std::string path = dayDir + "/" + file;

  d.checkRotation(path, dayDir, file);
  LogFile& out = d.getFileStream(path);
  if (out.isOpen()) {
    line += '\n';
    out.append(line);
  }
  ++d.writesSinceCheck[path];
}

void Logger::Impl::checkRotation(const std::string& path, const std::string& dayDir, const std::string& file) {
  try {
    int& writes = writesSinceCheck[path];
    if (writes < checkInterval) return;
    writes = 0;
    struct stat st{};
    const long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    if (size >= maxFileSize) rotate(path, dayDir, file);
  } catch (...) {
  }
}

void Logger::Impl::rotate(const std::string& path, const std::string& dayDir, const std::string& file) {
  auto it = streams.find(path);
  if (it != streams.end()) streams.erase(it);
  const auto secs = std::chrono::system_clock::to_time_t(now());
  const std::string base = baseName(file);
  const std::string stem = dayDir + "/" + base + "_" + formatLocal(secs, "%H%M%S");
  // A second rotation within the same second finds the archive name taken:
  // choose the next free name ("sip_142501-01.log.bak") instead of emptying
  // the live file.
  for (int n = 0; n < 100; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%02d", n);
    const std::string archive = stem + (n == 0 ? "" : suffix) + ".log.bak";
    if (renameNoReplace(path, archive)) {
      pruneArchives(dayDir, base);
      return;
    }
    if (errno != EEXIST) return;  // keep appending; the next check tries again
  }
}

void Logger::Impl::pruneArchives(const std::string& dayDir, const std::string& base) {
  try {
    if (maxArchivesPerDay < 0) return;
    const std::string prefix = base + "_";
    std::vector<std::pair<fs::file_time_type, fs::path>> archives;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dayDir, ec)) {
      if (entry.is_directory(ec)) continue;
      const std::string name = entry.path().filename().string();
      if (name.size() <= prefix.size() + 8) continue;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      if (name.size() < 8 || name.compare(name.size() - 8, 8, ".log.bak") != 0) continue;
      archives.emplace_back(entry.last_write_time(ec), entry.path());
    }
    if (ec) return;
    if (archives.size() <= static_cast<size_t>(maxArchivesPerDay)) return;
    // Newest first. Archives written within one tick of the file system's
    // clock fall back to their names, which grow with the rotation time and
    // the "-NN" suffix of a same-second rotation.
    auto stemOf = [](const fs::path& p) {
      std::string n = p.filename().string();
      return n.substr(0, n.size() - 8);
    };
    std::sort(archives.begin(), archives.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return stemOf(a.second) > stemOf(b.second);
    });
    for (size_t i = static_cast<size_t>(maxArchivesPerDay); i < archives.size(); ++i) {
      fs::remove(archives[i].second, ec);
    }
  } catch (...) {
  }
}

void Logger::Impl::ensureDayDir(const std::string& dir) {
  if (dir == dayDir && dayDirFd >= 0) {
    struct stat st{};
    if (::fstat(dayDirFd, &st) == 0 && st.st_nlink > 0) return;
  }
  // A new day or log folder, or the folder was removed: the files still open
  // in the old one are done with (lines written to a removed file are lost).
  if (!dayDir.empty()) {
    const std::string prefix = dayDir + "/";
    for (auto it = streams.begin(); it != streams.end();) {
      if (it->first.compare(0, prefix.size(), prefix) == 0) {
        writesSinceCheck.erase(it->first);
        it = streams.erase(it);
      } else {
        ++it;
      }
    }
  }
  forgetDayDir();
  makeFolders(dir);
  ++foldersMade;
  dayDirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Without a handle (the folder could not be made) the next line tries again.
  dayDir = dir;
}

void Logger::Impl::forgetDayDir() {
  if (dayDirFd >= 0) ::close(dayDirFd);
  dayDirFd = -1;
  dayDir.clear();
}

LogFile& Logger::Impl::getFileStream(const std::string& path) {
  LogFile& out = streams[path];
  if (!out.isOpen()) out.open(path);
  return out;
}

void writeSipStackLog(int stackLevel, const std::string& message) {
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  const int level = stackLevel <= 1 ? kLogError : stackLevel <= 3 ? kLogInfo : kLogDebug;
  Logger::getInstance().log(level, "SIPLog", text);
}

}  // namespace common
