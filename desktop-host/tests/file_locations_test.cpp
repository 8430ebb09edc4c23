#include "file_locations.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "test_support.h"

namespace host::test {
namespace {

TEST(FileLocations, AppDataFolderFromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* folder;
    bool hasConfig;
  } cases[] = {
      {"/x/cfg", "/home/a", "/x/cfg/valto-vennari-sip-client", true},
      {"/x/cfg/", "/home/a", "/x/cfg/valto-vennari-sip-client", true},
      {"rel/cfg", "/home/a", "/home/a/.config/valto-vennari-sip-client", true},
      {"", "/home/a", "/home/a/.config/valto-vennari-sip-client", true},
      {nullptr, "/home/a", "/home/a/.config/valto-vennari-sip-client", true},
      {nullptr, nullptr, "valto-vennari-sip-client", false},
      {nullptr, "home", "valto-vennari-sip-client", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    std::string folder = appDataDirFor(c.xdg, c.home);
    EXPECT_EQ(folder, c.folder);
    FileLocations at(folder, "/p", "");
    EXPECT_EQ(at.configPath(), c.hasConfig ? folder + "/config.json" : "");
    EXPECT_EQ(at.markerPath("backend.ready"), folder + "/backend.ready");
    EXPECT_EQ(at.profileDir(), folder + "/cef-profile");
  }
}

TEST(FileLocations, LogFilePathCreatesTheDayFolder) {
  TempDir dir;
  // The configuration base folder ("a") does not exist yet either.
  FileLocations at(dir / "a/valto-vennari-sip-client", "/p", "");
  std::string first = at.logFilePath("2026-01-31");
  std::string second = at.logFilePath("2026-02-01");
  EXPECT_EQ(first, dir / "a/valto-vennari-sip-client/logs/2026-01-31/cef.log");
  EXPECT_EQ(second, dir / "a/valto-vennari-sip-client/logs/2026-02-01/cef.log");
  EXPECT_TRUE(fs::is_directory(folderOf(first)));
  EXPECT_TRUE(fs::is_directory(folderOf(second)));
  EXPECT_EQ(localDateText().size(), 10u);

  ensureDirectories(dir / "b/c/d");
  EXPECT_TRUE(fs::is_directory(dir / "b/c/d"));
}

TEST(FileLocations, ScriptAndPageSearchOrder) {
  // Where copies of the target exist, relative to <root>/p/q/r/host, and which one is found.
  struct Case {
    const char* name;
    std::vector<std::string> placed;  // folders relative to the root
    std::string found;                // expected result relative to the root (normalised)
  } cases[] = {
      {"beside the program", {"p/q/r/host", "p/q/r"}, "p/q/r/host"},
      {"one folder above", {"p/q/r"}, "p/q/r"},
      {"two folders above is not searched", {"p/q"}, "p/q/r/host"},
      {"three folders above", {"p"}, "p"},
      {"nowhere: beside the program, absolute", {}, "p/q/r/host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    std::string program = root / "p/q/r/host";
    fs::create_directories(program);
    for (const auto& folder : c.placed) {
      writeFile(root / (folder + "/app/main/backend"), "//");
      fs::create_directories(root / (folder + "/app/ui"));
    }
    FileLocations at(root / "data", program, "");
    EXPECT_EQ(at.findBackendScript(), root / (c.found + "/app/main/backend"));
    // Folders are found the same way.
    EXPECT_EQ(at.findFolderNearProgram("app/ui"), root / (c.found + "/app/ui"));
    EXPECT_EQ(at.findNearProgram("app/ui"), root / "p/q/r/host/app/ui") << "a folder is not a file";
  }
}

TEST(FileLocations, NormalisedPaths) {
  struct Case {
    const char* path;
    const char* normalised;
  } cases[] = {
      {"/opt/app/bin/../app/ui", "/opt/app/app/ui"},
      {"/opt/a/b/c/../../../app/main/backend", "/opt/app/main/backend"},
      {"/opt//a/./b/", "/opt/a/b"},
      {"/../x", "/x"},
      {"/", "/"},
      {"a/../../b", "../b"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalisedPath(c.path), c.normalised) << c.path;
}

TEST(FileLocations, UnreadableCandidateIsSkipped) {
  TempDir root;
  std::string program = root / "host";
  fs::create_directories(program + "/app/ui/login/login");  // a folder, not a readable file
  writeFile(root / "app/ui/login/login", "<html>");
  FileLocations at(root / "data", program, "");
  EXPECT_EQ(at.findLoginPage(), root / "app/ui/login/login");
  writeFile(program + "/app/ui/shutdown/shutdown", "<html>");
  EXPECT_EQ(at.findShutdownPage(), program + "/app/ui/shutdown/shutdown");
  EXPECT_EQ(at.findReconnectingPage(), program + "/app/ui/reconnecting/reconnecting");
  EXPECT_EQ(FileLocations(root / "data", "", "").findBackendScript(), "") << "no program folder";
}

TEST(FileLocations, NodeSearchOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;  // folders (relative to the root) holding an executable node
    std::vector<std::string> plainFiles;  // folders holding a node that is not executable
    std::string path;                // PATH; "@" stands for the root
    std::string found;               // expected, relative to the root; empty for none
  } cases[] = {
      {"beside the host first", {"host", "inst", "bin1"}, {}, "@/bin1", "/host/node"},
      {"then the installation", {"inst", "bin1"}, {}, "@/bin1", "/inst/node"},
      {"then the first PATH entry that has it", {"bin2", "bin3"}, {}, "@/bin1:@/bin2:@/bin3", "/bin2/node"},
      {"not executable is skipped", {"bin2"}, {"host", "inst"}, "@/bin2", "/bin2/node"},
      {"relative and empty PATH entries are skipped", {"bin2"}, {}, ".::bin2:", ""},
      {"nothing found", {}, {}, "@/bin1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& folder : c.nodes) {
      writeFile(root / (folder + "/node"), "#!/bin/sh\n");
      fs::permissions(root / (folder + "/node"), fs::perms::owner_all);
    }
    for (const auto& folder : c.plainFiles) writeFile(root / (folder + "/node"), "#!/bin/sh\n");
    std::string path = c.path;
    for (size_t at; (at = path.find('@')) != std::string::npos;) path.replace(at, 1, root.path());
    // The working folder holds a node too: it must never be picked.
    fs::path cwd = fs::current_path();
    fs::current_path(root.path());
    if (!c.nodes.empty()) {
      fs::copy_file(root / (c.nodes.back() + "/node"), root / "node");
      fs::create_directories(root / "bin2");
    }
    FileLocations at(root / "data", root / "host", path, {root / "inst"});
    std::string found = at.findNodeExecutable();
    fs::current_path(cwd);
    EXPECT_EQ(found, c.found.empty() ? "" : root.path() + c.found);
  }
}

// A read may give fewer bytes than asked for, or be cut short by a signal
// before it gives any: the buffer is filled on through both, and the end of
// the input or another error stops the filling where it is.
TEST(FileLocations, FillRetryingGoesOnThroughShortAndInterruptedReads) {
  struct Step {
    ssize_t result;  // > 0: that many bytes given
    int error;       // errno with result -1
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // every call the filling makes, in order
    size_t filled;
  } cases[] = {
      {"all at once", {{8, 0}}, 8},
      {"in pieces", {{3, 0}, {1, 0}, {4, 0}}, 8},
      {"interrupted before and between pieces", {{-1, EINTR}, {3, 0}, {-1, EINTR}, {-1, EINTR}, {5, 0}}, 8},
      {"the input ends early", {{3, 0}, {0, 0}}, 3},
      {"an error after a piece", {{3, 0}, {-1, EIO}}, 3},
      {"nothing to read yet", {{-1, EAGAIN}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char buffer[8] = {};
    size_t calls = 0;
    size_t given = 0;
    size_t filled = fillRetrying(buffer, sizeof buffer, [&](void* at, size_t left) -> ssize_t {
      if (calls++ >= c.steps.size()) {
        // A call beyond the last step: it fills the rest, which ends any
        // loop, and the checks below tell.
        std::fill_n(static_cast<unsigned char*>(at), left, 0xEE);
        return static_cast<ssize_t>(left);
      }
      const Step& step = c.steps[calls - 1];
      EXPECT_EQ(at, buffer + given) << "call " << calls;
      EXPECT_EQ(left, sizeof buffer - given) << "call " << calls;
      if (step.result < 0) errno = step.error;
      unsigned char* out = static_cast<unsigned char*>(at);
      for (ssize_t i = 0; i < step.result; ++i) out[i] = static_cast<unsigned char>(given + i + 1);
      if (step.result > 0) given += static_cast<size_t>(step.result);
      return step.result;
    });
    EXPECT_EQ(filled, c.filled);
    EXPECT_EQ(calls, c.steps.size());
    for (size_t i = 0; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], i < c.filled ? i + 1 : 0) << "byte " << i;
  }
}

}  // namespace
}  // namespace host::test
