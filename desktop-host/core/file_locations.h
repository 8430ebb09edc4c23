// Every file and folder path of the desktop host: the per-user application-data
// folder with its marker files, settings, log and browser profile, and the
// searches for the Node.js executable, the backend script and the local pages
// near the host's own executable. Paths are built by joining text; a path
// found near the program is normalised (no "." or ".." segments), as the
// browser engine writes the addresses of the pages it shows. Searches return
// absolute paths, never ones relative to the working directory.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace host {

constexpr const char* kAppDataFolderName = "valto-vennari-sip-client";

// Marker and state file names in the application-data folder.
namespace marker {
constexpr const char* kBackendReady = "backend.ready";
// Written by the backend once its listeners have settled: its process id,
// then a line for each port, "<port> listening" or "<port> <error code>".
constexpr const char* kBackendListeners = "backend.listeners";
constexpr const char* kShutdownRequested = "shutdown.requested";
constexpr const char* kFocusRequested = "focus.requested";
constexpr const char* kWindowCommand = "window.command.json";
constexpr const char* kWindowState = "ui-window.state.json";
constexpr const char* kCrashRecovering = "session.crash-recovering";
constexpr const char* kRestoreArmed = "session.restore-armed";
constexpr const char* kRestored = "session.restored";
constexpr const char* kNone = "session.none";
constexpr const char* kClearOnNextStart = "session.clear-on-next-start";
}  // namespace marker

// Relative paths of the backend script and the local pages, searched near the program.
constexpr const char* kBackendScript = "app/main/backend";
constexpr const char* kLoginPage = "app/ui/login/login";
constexpr const char* kReconnectingPage = "app/ui/reconnecting/reconnecting";
constexpr const char* kShutdownPage = "app/ui/shutdown/shutdown";

// The application-data folder for the given environment values (null when
// unset): $XDG_CONFIG_HOME/<name> when that is an absolute path, else
// $HOME/.config/<name> when HOME is absolute, else the bare relative name.
std::string appDataDirFor(const char* xdgConfigHome, const char* home);

// `path` without "." and ".." segments and repeated "/", by its text alone
// (".." of the root stays the root). Meant for paths that start from a real
// folder, such as the program's own (/proc/self/exe has no links in it).
std::string normalisedPath(const std::string& path);

// Folder part of `path`: the text before its last '/', or the whole text without one.
std::string folderOf(const std::string& path);

// True when `path` names a regular file that can be opened for reading.
bool isReadableFile(const std::string& path);

// Creates `path` and every missing parent folder, each for the user alone
// (mode 0700); folders that exist keep their mode. Failures are ignored.
void ensureDirectories(const std::string& path);

// Opens `path` for writing, creating it (mode 0666 less the umask), either
// truncated or, with `append`, for appending. A symbolic link in the file's
// own place is never followed: the open then fails with ELOOP. Returns the
// descriptor, or -1 with errno set.
int openFileForWriting(const std::string& path, bool append);

// Fills the `count` bytes at `buffer` by calls of readSome(at, left), each
// like read(2): the bytes it gave, 0 at the end, or -1 with errno set. A call
// interrupted by a signal (EINTR) is made again, a short one is followed by
// another for the rest; the end or another error stops it. Returns the bytes
// filled.
template <typename ReadSome>
size_t fillRetrying(void* buffer, size_t count, ReadSome readSome) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = readSome(out + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

// Up to `count` bytes of the descriptor `fd` (fillRetrying with read(2)).
size_t readFully(int fd, void* buffer, size_t count);

class FileLocations {
 public:
  // `appDataDir`: the application-data folder (see appDataDirFor);
  // `programDir`: the folder of the host executable; `searchPath`: the value
  // of PATH; `nodeInstallDirs`: folders of a Node.js installation, tried
  // after the program folder.
  FileLocations(std::string appDataDir, std::string programDir, std::string searchPath,
                std::vector<std::string> nodeInstallDirs = {"/usr/bin", "/usr/local/bin"});

  // Locations for this process: its environment and /proc/self/exe.
  static FileLocations forThisProcess();

  const std::string& appDataDir() const { return appDataDir_; }
  const std::string& programDir() const { return programDir_; }
  // appDataDir()/config.json, or empty text when the application-data folder
  // could not be determined (then every reader uses its defaults).
  std::string configPath() const;
  // appDataDir()/<name> for a marker or state file.
  std::string markerPath(const char* name) const;
  // appDataDir()/cef-profile: the browser engine's profile folder.
  std::string profileDir() const;
  // appDataDir()/logs/<date>/cef.log for `date` as YYYY-MM-DD; creates the
  // folder and every missing parent, ignoring failures.
  std::string logFilePath(const std::string& date) const;

  // The Node.js executable: programDir()/node, else node in the installation
  // folders, else the first node in an absolute PATH entry; each must be an
  // executable regular file. Empty text when none is found.
  std::string findNodeExecutable() const;
  // First of programDir()/t, programDir()/../t, programDir()/../../../t that
  // opens for reading; when none does, programDir()/t. Normalised.
  std::string findBackendScript() const { return findNearProgram(kBackendScript); }
  std::string findLoginPage() const { return findNearProgram(kLoginPage); }
  std::string findReconnectingPage() const { return findNearProgram(kReconnectingPage); }
  std::string findShutdownPage() const { return findNearProgram(kShutdownPage); }
  std::string findNearProgram(const std::string& relative) const;
  // The same search for a folder (the local pages' app/ui, web-extensions).
  std::string findFolderNearProgram(const std::string& relative) const;

 private:
  std::string appDataDir_;
  std::string programDir_;
  std::string searchPath_;
  std::vector<std::string> nodeInstallDirs_;
};

// Today's local date as YYYY-MM-DD.
std::string localDateText();

}  // namespace host
