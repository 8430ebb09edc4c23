// The host's own files in the application-data folder: the folders it creates
// are private to the user, and no file is ever written through a symbolic link
// planted in its place.
#include <sys/stat.h>

#include "app_fixture.h"

namespace host::test {
namespace {

// Permission bits of `path` in octal, "missing" when there is nothing.
std::string folderMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateFolders, CreatedFoldersAreForTheUserAlone) {
  ScopedUmask mask(022);
  struct Case {
    const char* name;
    bool folderExists;  // the application-data folder exists already, with mode 0755
  } cases[] = {{"fresh account", false}, {"existing folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The configuration base folder ("base") does not exist yet either.
    std::string appData = dir / "base/valto-vennari-sip-client";
    if (c.folderExists) {
      fs::create_directories(appData);
      ::chmod(appData.c_str(), 0755);
    }
    FileLocations at(appData, "/p", "");
    std::string log = at.logFilePath("2026-01-31");
    ensureDirectories(at.profileDir() + "/default");

    EXPECT_EQ(folderMode(appData), c.folderExists ? "0755" : "0700") << "an existing folder is left as it is";
    if (!c.folderExists) {
      EXPECT_EQ(folderMode(dir / "base"), "0700");
    }
    for (const std::string& folder : {appData + "/logs", folderOf(log), at.profileDir(), at.profileDir() + "/default"}) {
      EXPECT_EQ(folderMode(folder), "0700") << folder;
    }
  }
}

TEST(PrivateFolders, HostLogIsNeverOpenedThroughALink) {
  // A link to a file of someone else's, and one to a file that does not exist yet.
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "existing target" : "dangling link");
    TempDir dir;
    std::string target = dir / "elsewhere/precious";
    fs::create_directories(dir / "elsewhere");
    if (targetExists) writeFile(target, "precious");
    fs::create_symlink(target, dir / "cef.log");

    EXPECT_FALSE(HostLog::instance().open(dir / "cef.log"));
    Log(LogLevel::Info, "Main", "must not arrive");
    HostLog::instance().close();
    EXPECT_EQ(fileExists(target), targetExists);
    if (targetExists) {
      EXPECT_EQ(readFile(target), "precious");
    }
    EXPECT_TRUE(fs::is_symlink(dir / "cef.log"));
  }
}

class PrivateMarkersTest : public AppFixture {};

TEST_F(PrivateMarkersTest, MarkersAreNeverWrittenThroughALink) {
  // Each marker the host writes, with what makes the host write it, and the
  // log line of the failed write.
  struct Case {
    const char* marker;
    const char* failureLine;  // besides the refusal itself; null when there is none
  } cases[] = {
      {"shutdown.requested", nullptr},
      {"session.clear-on-next-start", "Failed to write session.clear-on-next-start marker"},
      {"session.crash-recovering", "Failed to write session.crash-recovering marker"},
      {"ui-window.state.json", nullptr},
  };
  for (const auto& c : cases) {
    for (bool targetExists : {true, false}) {
      SCOPED_TRACE(std::string(c.marker) + (targetExists ? ", existing target" : ", dangling link"));
      TearDown();
      fs::remove_all(appData_);
      fs::create_directories(appData_ + "/test");
      windows_ = FakeWindowPort();
      HostLog::instance().open(logPath_ = tmp_ / (std::string("cef-") + c.marker + (targetExists ? "-1" : "-0")));
      std::string target = tmp_ / (std::string("elsewhere/") + c.marker);
      fs::remove_all(tmp_ / "elsewhere");
      fs::create_directories(tmp_ / "elsewhere");
      if (targetExists) writeFile(target, "precious");

      plan(0, "wait go.0\nexit 1");
      plan(1, "hang");
      start();
      fs::create_symlink(target, marker(c.marker));  // after the start, which clears a leftover stop request
      signIn();
      driver_.advance(1000ms);  // five window-state writes
      ASSERT_TRUE(exitBackend(0));  // crash recovery
      ASSERT_TRUE(waitStarted(1));
      app().initiateAppShutdown();

      EXPECT_EQ(fileExists(target), targetExists) << "nothing is created through the link";
      if (targetExists) {
        EXPECT_EQ(readFile(target), "precious");
      }
      EXPECT_EQ(logCount("Refusing to write through a symbolic link: " + marker(c.marker)), 1)
          << "logged once, not at every write";
      if (c.failureLine) {
        EXPECT_EQ(logCount(c.failureLine), 1);
      }
      if (std::string(c.marker) == "shutdown.requested") {
        EXPECT_EQ(logCount("Shutdown signal file written"), 0);
      } else {
        EXPECT_EQ(readFile(marker("shutdown.requested")), "shutdown") << "the other markers are written";
      }
    }
  }
}

}  // namespace
}  // namespace host::test
