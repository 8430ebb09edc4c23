/*
 * Works out the host's paths from the environment and the location of its own executable, and does
 * the small file operations that go with them. forThisProcess gathers the inputs once into a
 * FileLocations; the members then join or search on each call and cache nothing, so a file that
 * appears later is found by the next call. An absolute folder is the precondition of every search,
 * and isAbsolute is the test for it.
 */
#include "file_locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace host {
namespace {

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string join(const std::string& folder, const std::string& name) {
  // A folder ending in "/" gets no second one. An empty folder would give "/name", a path under
  // the root, which is why the searches test isAbsolute first.
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0 &&
         isReadableFile(path);
}

}  // namespace

std::string appDataDirFor(const char* xdgConfigHome, const char* home) {
  // A variable that is set but empty fails isAbsolute too, and so counts as unset.
  if (xdgConfigHome && isAbsolute(xdgConfigHome)) return join(xdgConfigHome, kAppDataFolderName);
  if (home && isAbsolute(home)) return join(join(home, ".config"), kAppDataFolderName);
  return kAppDataFolderName;
}

std::string normalisedPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // With "<=" the text after the last "/" is handled as well, even when empty. "/a/b/../c"
  // collects a and b, drops b at "..", adds c and gives "/a/c".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." that has nothing to remove is kept only in a relative path: "../../a" stays as it
      // is, while "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!isAbsolute(path)) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = isAbsolute(path) ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  return path.substr(0, slash);
}

bool isReadableFile(const std::string& path) {
  // Without O_NONBLOCK the open would hang on a FIFO that has no writer. The type is then read
  // from the descriptor, so it is that of the file really opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

void ensureDirectories(const std::string& path) {
  if (path.empty()) return;
  // Starting at 1 skips the leading "/": "/a/b" makes "/a", then "/a/b". Parents must come first,
  // since mkdir creates one level only.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (!part.empty() && part.back() != '/') ::mkdir(part.c_str(), 0700);
    }
  }
}

int openFileForWriting(const std::string& path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  return ::open(path.c_str(), flags, 0666);
}

size_t readFully(int fd, void* buffer, size_t count) {
  return fillRetrying(buffer, count, [fd](void* at, size_t left) { return ::read(fd, at, left); });
}

FileLocations::FileLocations(std::string appDataDir, std::string programDir, std::string searchPath,
                             std::vector<std::string> nodeInstallDirs)
    : appDataDir_(std::move(appDataDir)),
      programDir_(std::move(programDir)),
      searchPath_(std::move(searchPath)),
      nodeInstallDirs_(std::move(nodeInstallDirs)) {}

FileLocations FileLocations::forThisProcess() {
  std::string programDir;
  char exe[PATH_MAX];
  // readlink adds no terminating zero, hence the byte held back for it. If it fails, programDir
  // stays empty and the searches near the program are off.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    programDir = folderOf(exe);
  }
  const char* path = std::getenv("PATH");
  return FileLocations(appDataDirFor(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")), programDir,
                       path ? path : "");
}

std::string FileLocations::configPath() const {
  // A relative folder is appDataDirFor's last resort, when neither variable gave an absolute path.
  if (!isAbsolute(appDataDir_)) return std::string();
  return join(appDataDir_, "config.json");
}

std::string FileLocations::markerPath(const char* name) const { return join(appDataDir_, name); }

std::string FileLocations::profileDir() const { return join(appDataDir_, "cef-profile"); }

std::string FileLocations::logFilePath(const std::string& date) const {
  std::string day = join(join(appDataDir_, "logs"), date);
  // Unlike a roaming profile folder, the configuration base folder may not
  // exist yet on a fresh account: make every missing level.
  ensureDirectories(day);
  return join(day, "cef.log");
}

std::string FileLocations::findNodeExecutable() const {
  if (isAbsolute(programDir_)) {
    std::string beside = join(programDir_, "node");
    if (isExecutableFile(beside)) return beside;
  }
  for (const auto& dir : nodeInstallDirs_) {
    if (!isAbsolute(dir)) continue;
    std::string candidate = join(dir, "node");
    if (isExecutableFile(candidate)) return candidate;
  }
  size_t start = 0;
  while (start <= searchPath_.size()) {
    size_t end = searchPath_.find(':', start);
    if (end == std::string::npos) end = searchPath_.size();
    std::string dir = searchPath_.substr(start, end - start);
    // An empty or relative entry would mean the working directory: skipped.
    if (isAbsolute(dir)) {
      std::string candidate = join(dir, "node");
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::string();
}

std::string FileLocations::findNearProgram(const std::string& relative) const {
  if (!isAbsolute(programDir_)) return std::string();
  // From /w/a/b/bin this tries /w/a/b/bin, /w/a/b and then /w; /w/a, two levels up, is not tried.
  for (const char* up : {"", "../", "../../../"}) {
    std::string candidate = normalisedPath(join(programDir_, std::string(up) + relative));
    if (isReadableFile(candidate)) return candidate;
  }
  // Nothing was found, yet a path is returned: a result with text in it does not prove that the
  // file exists.
  return normalisedPath(join(programDir_, relative));
}

std::string FileLocations::findFolderNearProgram(const std::string& relative) const {
  if (!isAbsolute(programDir_)) return std::string();
  for (const char* up : {"", "../", "../../../"}) {
    std::string candidate = normalisedPath(join(programDir_, std::string(up) + relative));
    struct stat st {};
    // isReadableFile accepts regular files alone, so folders need this test of their own.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return candidate;
  }
  return normalisedPath(join(programDir_, relative));
}

std::string localDateText() {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0: 124, 0 and 5 give "2024-01-05".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

}  // namespace host
