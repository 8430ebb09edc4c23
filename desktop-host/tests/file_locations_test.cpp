#include "file_locations.h"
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

}  // namespace
}  // namespace host::test
