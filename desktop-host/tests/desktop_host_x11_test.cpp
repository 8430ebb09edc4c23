// The desktop_host program with its real windows on an X display of its own
// (Xvfb + openbox with a 40-pixel task bar margin) and the stand-in backend.
// The program runs from a folder whose name holds a blank, "#", "%" and "?".
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <set>

#include "backend_ports.h"
#include "navigation_policy.h"
#include "x_session.h"

namespace host::test {
namespace {

const char* const kSignIn = "Valto Vennari \xE2\x80\x94 Sign In";
const char* const kMain = "Valto Vennari Application - Version 1.0.6.22";
const char* const kSmall = "Valto Vennari";
// Page backgrounds: the local pages and the connection-error page, and the stand-in application.
const long kDarkPage = 0x1a2332;
const long kLightPage = 0xf4f6f9;
// The notice of a page without a connection to the backend.
const long kNotice = 0xe74c3c;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listening socket of this process on 127.0.0.1:port (another program holding the port).
int squat(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class DesktopHostX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new XSession();
    dir_ = new TempDir();
    if (!session_->start(dir_->path(), sessionError_)) return;
    // The program and its layout in a folder with awkward characters.
    program_ = dir_->path() + "/prog #1 50% what?";
    fs::create_directories(program_ + "/app");
    fs::copy_file(HOST_PROGRAM_DIR "/desktop_host", program_ + "/desktop_host");
    fs::permissions(program_ + "/desktop_host", fs::perms::owner_all);
    fs::create_symlink(HOST_PROGRAM_DIR "/app/main", program_ + "/app/main");
    fs::create_symlink(HOST_PROGRAM_DIR "/app/ui", program_ + "/app/ui");
    fs::create_symlink(HOST_PROGRAM_DIR "/web-extensions", program_ + "/web-extensions");
    fs::create_directories(SCREENSHOT_DIR);
  }
  static void TearDownTestSuite() {
    delete session_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(sessionError_.empty()) << sessionError_;
    ASSERT_FALSE(nodePath().empty());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    run_ = dir_->path() + "/" + info->name();
    appData_ = run_ + "/config/valto-vennari-sip-client";
    port_ = freePort();
    pagesPort_ = freePort();
  }
  void TearDown() override {
    host_.stop();
    // A program that did not end left its backends running (they have process groups of their own).
    std::string text = log();
    std::regex started(R"(Node backend started \(PID: (\d+)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it) {
      ::kill(std::stoi((*it)[1]), SIGKILL);
    }
  }

  void startHost(const std::string& ui, const std::string& more = "", const std::string& program = program_,
                 std::map<std::string, std::string> env = {}) {
    writeFile(appData_ + "/config.json",
              "{\n  \"port\": \"" + std::to_string(port_) + "\",\n" + more + "  \"ui\": " + ui + "\n}\n");
    env.insert({{"HOME", run_ + "/home"},
                {"XDG_CONFIG_HOME", run_ + "/config"},
                {"DISPLAY", session_->display()},
                {"NO_AT_BRIDGE", "1"},  // no accessibility bus on the test display
                {"VALTO_PAGES_PORT", std::to_string(pagesPort_)},
                {"LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS}});
    host_ = Child({program + "/desktop_host"}, env);
  }
  std::string log() const {
    std::string today = localDateText();
    return readFile(appData_ + "/logs/" + today + "/cef.log");
  }
  // The browser engine's own messages (and a sanitizer's report).
  std::string engineLog() const { return readFile(appData_ + "/logs/" + localDateText() + "/cef.log.internal"); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  // When the first log line that holds `text` was written, in milliseconds
  // (of the local time); -1 when there is none.
  long long loggedAt(const std::string& text) const {
    std::string all = log();
    size_t at = all.find(text);
    if (at == std::string::npos) return -1;
    size_t start = all.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::tm t{};
    int ms = 0;
    if (std::sscanf(all.c_str() + start, "%d-%d-%d %d:%d:%d,%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &ms) != 7) {
      return -1;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&t)) * 1000 + ms;
  }
  size_t logCount(const std::string& text) const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // A picture of a window once its page is drawn: the pixel near the client
  // area's bottom-left corner has the page's background colour `page`
  // (0xRRGGBB; -1 for a window without a page). A window that is only shown
  // briefly (Reconnecting, shutdown) may be gone before that; the others must be there.
  void shot(unsigned long id, const std::string& name, long page = -1, bool brief = false) {
    if (page >= 0) {
      long seen = -1;
      bool drawn = waitUntil([&] {
        Rect in = XSession::inner(id);
        seen = in.width > 16 ? XSession::pixel(in.x + 8, in.y + in.height - 8) : -1;
        return seen == page;
      }, 10s);
      if (brief && !drawn && XSession::inner(id).width == 0) {
        std::cerr << "no screenshot of the " << name << " window: it closed first\n";
        return;
      }
      EXPECT_TRUE(drawn) << name << ": pixel " << std::hex << seen << " instead of the page's " << page;
    }
    bool taken = XSession::screenshot(XSession::outer(id), std::string(SCREENSHOT_DIR) + "/" + name + ".png");
    if (brief && !taken) {
      std::cerr << "no screenshot of the " << name << " window: it closed first\n";
      return;
    }
    EXPECT_TRUE(taken) << name;
  }
  // Types a user name and password into the sign-in page and signs in.
  unsigned long signIn() {
    unsigned long login = XSession::waitWindow(kSignIn);
    if (!login) return 0;
    // The page has loaded and has its bridge.
    waitUntil([&] { return logHas("Login page loaded, injecting valtoAPI bridge"); }, 20s);
    std::this_thread::sleep_for(500ms);
    XSession::sh("xdotool windowactivate --sync " + std::to_string(login));
    XSession::sh("xdotool type --delay 15 agent && xdotool key Tab && xdotool type --delay 15 pw && xdotool key Return");
    unsigned long main = XSession::waitWindow(kMain);
    // Keys reach the main page once it is drawn (on a loaded machine its
    // web process may take seconds to start): its background, or the notice
    // of a page without a connection at its foot.
    if (main) {
      waitUntil([&] {
        Rect in = XSession::inner(main);
        long seen = in.width > 16 ? XSession::pixel(in.x + 8, in.y + in.height - 8) : -1;
        return seen == kLightPage || seen == kNotice;
      }, 20s);
      std::this_thread::sleep_for(300ms);
    }
    return main;
  }
  void expectInWorkArea(const Rect& r) {
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + r.width, XSession::kWidth);
    EXPECT_LE(r.y + r.height, XSession::kHeight - XSession::kTaskBar);
  }
  void writeCommand(const std::string& command) {
    writeFile(appData_ + "/window.command.json", "{\"command\":\"" + command + "\"}");
  }

  static XSession* session_;
  static TempDir* dir_;
  static std::string sessionError_;
  static std::string program_;
  std::string run_, appData_;
  int port_ = 0;
  int pagesPort_ = 0;  // the pages' connection, 8181 in the product
  Child host_;
};
XSession* DesktopHostX11Test::session_ = nullptr;
TempDir* DesktopHostX11Test::dir_ = nullptr;
std::string DesktopHostX11Test::sessionError_;
std::string DesktopHostX11Test::program_;

// The page addresses the core builds are the ones GLib builds (no display needed).
TEST(FileUriTest, SameAsGLib) {
  for (const char* path : {"/opt/app/ui/login/login", "/home/a b/#1/50%/what?/x", "/tmp/semi;colon/[x]{y}|z\\",
                           "/tmp/\xC3\xA9t\xC3\xA9/\x01\x7F", "/tmp/keep-._~!$&'()*+,=:@/"}) {
    gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
    ASSERT_NE(uri, nullptr) << path;
    EXPECT_EQ(fileUri(path), uri) << path;
    g_free(uri);
  }
}

TEST_F(DesktopHostX11Test, SignInMainWindowCommandsCrashFallBackAndCloseRules) {
  startHost("{\"interfaceMode\": \"full\"}");
  unsigned long login = XSession::waitWindow(kSignIn);
  ASSERT_NE(login, 0u) << log();
  EXPECT_NE(XSession::property(login, "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos);
  expectInWorkArea(XSession::outer(login));
  // The page's path is a proper file URI: it loads from this folder.
  EXPECT_TRUE(waitUntil([&] { return logHas("OnBeforeBrowse: file://"); }, 10s));
  EXPECT_TRUE(logHas("/prog%20%231%2050%25%20what%3F/app/ui/login/login")) << log();
  EXPECT_FALSE(logHas("Load error")) << log();
  shot(login, "sign-in", kDarkPage);

  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log();
  EXPECT_TRUE(waitUntil([&] { return XSession::window(kSignIn) == 0; }, 5s)) << "the sign-in window closes";
  EXPECT_TRUE(logHas("Post-login redirect to: http://127.0.0.1:" + std::to_string(port_) + "/app"));
  EXPECT_TRUE(logHas("Login window closed (transitioning to app)"));
  EXPECT_TRUE(waitUntil([&] {
    return XSession::property(main, "_NET_WM_STATE").find("MAXIMIZED_HORZ") != std::string::npos;
  }, 5s));
  expectInWorkArea(XSession::outer(main));
  shot(main, "main", kLightPage);

  writeCommand("APPLY_ALWAYS_ON_TOP");
  EXPECT_TRUE(waitUntil([&] { return XSession::property(main, "_NET_WM_STATE").find("_ABOVE") != std::string::npos; }, 5s));
  writeCommand("CLEAR_ALWAYS_ON_TOP");
  EXPECT_TRUE(waitUntil([&] { return XSession::property(main, "_NET_WM_STATE").find("_ABOVE") == std::string::npos; }, 5s));
  writeCommand("MINIMIZE");
  EXPECT_TRUE(waitUntil([&] { return XSession::property(main, "_NET_WM_STATE").find("_HIDDEN") != std::string::npos; }, 5s));
  writeFile(appData_ + "/focus.requested", "1");  // back to the front
  EXPECT_TRUE(waitUntil([&] { return XSession::property(main, "_NET_WM_STATE").find("_HIDDEN") == std::string::npos; }, 5s));
  EXPECT_TRUE(waitUntil([&] {
    return readFile(appData_ + "/ui-window.state.json").find("\"minimized\":false,\"effectiveMode\":\"full\"") !=
           std::string::npos;
  }, 5s)) << readFile(appData_ + "/ui-window.state.json");

  // The backend crashes; the stand-in restores no session, so sign-in comes
  // back and the main window goes, while the program stays.
  std::smatch pid;
  std::string text = log();
  ASSERT_TRUE(std::regex_search(text, pid, std::regex(R"(Node backend started \(PID: (\d+)\))")));
  ::kill(std::stoi(pid[1]), SIGKILL);
  unsigned long reconnecting = XSession::waitWindow(kSmall, 10s);
  if (reconnecting) shot(reconnecting, "reconnecting", kDarkPage, true);
  unsigned long again = XSession::waitWindow(kSignIn);
  ASSERT_NE(again, 0u) << log();
  EXPECT_TRUE(waitUntil([&] { return XSession::window(kMain) == 0; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(host_.running()) << log();
  EXPECT_FALSE(logHas("Initiating app shutdown")) << log();
  EXPECT_TRUE(logHas("Reconnecting window created"));

  // Closing the sign-in window before signing in ends the program.
  XSession::sh("wmctrl -i -c " + std::to_string(again));
  unsigned long shutdown = XSession::waitWindow(kSmall, 5s);
  if (shutdown) shot(shutdown, "shutdown", kDarkPage, true);
  EXPECT_EQ(host_.waitExit(20s), 0) << log() << engineLog();
  EXPECT_TRUE(logHas("Login window closed by user \xE2\x80\x94 quitting"));
  EXPECT_TRUE(logHas("Backend stopped \xE2\x80\x94 completing app shutdown"));
  EXPECT_TRUE(logHas("Application exited cleanly"));
}

TEST_F(DesktopHostX11Test, MinimalModeSitsInTheWorkAreaCornerAndClosingItEndsTheProgram) {
  startHost("{\"interfaceMode\": \"minimal\", \"minimalWidth\": 500, \"minimalHeight\": 120, "
            "\"corner\": \"bottom-right\", \"offsetX\": 16, \"offsetY\": 16, \"alwaysOnTop\": true}");
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log();
  Rect r;
  EXPECT_TRUE(waitUntil([&] {
    r = XSession::outer(main);
    return r.x + r.width == XSession::kWidth - 16 && r.y + r.height == XSession::kHeight - XSession::kTaskBar - 16;
  }, 10s)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
  EXPECT_GE(r.width, 500);
  EXPECT_GE(r.height, 120);
  EXPECT_NE(XSession::property(main, "_NET_WM_STATE").find("_ABOVE"), std::string::npos);
  shot(main, "main-minimal", kLightPage);

  XSession::sh("wmctrl -i -c " + std::to_string(main));
  EXPECT_EQ(host_.waitExit(20s), 0) << log() << engineLog();
  EXPECT_TRUE(logHas("All browsers closed \xE2\x80\x94 initiating shutdown"));
}


TEST_F(DesktopHostX11Test, PopupsDefaultBrowserDownloadAndLoadFailure) {
  startHost("{\"interfaceMode\": \"full\"}");
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log();
  ASSERT_TRUE(waitUntil([&] { return logHas("OnBeforeBrowse: http://127.0.0.1:" + std::to_string(port_) + "/app"); }, 10s));
  std::this_thread::sleep_for(1s);  // the page's key handler is in place
  auto press = [&](const char* key) {
    XSession::sh("xdotool windowactivate --sync " + std::to_string(main));
    // A click on an empty part of the page gives it the keyboard again (after a dialog).
    XSession::sh("xdotool mousemove --window " + std::to_string(main) + " 600 500 click 1");
    XSession::sh(std::string("xdotool key ") + key);
  };

  // A pop-up of the application's own site opens as a window of ours;
  // closing it changes nothing else.
  press("r");
  ASSERT_TRUE(waitUntil([&] { return logHas("Popup browser created"); }, 10s)) << log();
  EXPECT_TRUE(logHas("BrowserHandler - Allowing popup with PopupHandler: http://127.0.0.1:" + std::to_string(port_) +
                     "/report\n")) << log();
  unsigned long popup = XSession::waitWindow(kSmall, 5s);
  ASSERT_NE(popup, 0u);
  shot(popup, "popup", kLightPage);
  // A download of the pop-up is the pop-up handler's.
  XSession::sh("xdotool windowactivate --sync " + std::to_string(popup));
  XSession::sh("xdotool mousemove --window " + std::to_string(popup) + " 600 500 click 1 && xdotool key d");
  unsigned long popupDialog = XSession::waitWindow("Save File", 10s);
  ASSERT_NE(popupDialog, 0u) << log();
  XSession::sh("xdotool windowactivate --sync " + std::to_string(popupDialog) + " && xdotool key Return");
  const std::string report = run_ + "/home/Downloads/report.txt";
  EXPECT_TRUE(waitUntil([&] { return logHas("PopupHandler - Download complete: " + report); }, 10s)) << log();
  EXPECT_TRUE(logHas("PopupHandler - Download requested: report.txt url=")) << log();
  XSession::sh("wmctrl -i -c " + std::to_string(popup));
  EXPECT_TRUE(waitUntil([&] { return logHas("Popup browser closed"); }, 5s));
  EXPECT_TRUE(host_.running());

  // A frame of a pop-up that asks for a new window gets the address itself.
  press("f");
  const std::string seenUrl = "http://127.0.0.1:" + std::to_string(port_) + "/seen";
  std::string seen;
  EXPECT_TRUE(waitUntil([&] {
    seen = XSession::sh("curl -s --max-time 5 " + seenUrl);
    return seen.find("frame-target") != std::string::npos;
  }, 15s)) << log();
  EXPECT_NE(seen.find("frame-target in-frame=true"), std::string::npos) << seen;
  EXPECT_EQ(logCount("Popup browser created"), 2) << "no further window";
  if (unsigned long framed = XSession::waitWindow(kSmall, 5s)) XSession::sh("wmctrl -i -c " + std::to_string(framed));
  EXPECT_TRUE(waitUntil([&] { return logCount("Popup browser closed") == 2; }, 5s));

  // Another site goes to the default browser, never into a window of ours.
  press("h");
  EXPECT_TRUE(waitUntil([&] { return logHas("Opening in the default browser: https://example.org/"); }, 5s)) << log();
  EXPECT_FALSE(logHas("Allowing popup with PopupHandler: https://example.org/"));

  // A download asks for its place, starting in the download folder.
  press("d");
  unsigned long dialog = XSession::waitWindow("Save File", 10s);
  ASSERT_NE(dialog, 0u) << log();
  shot(dialog, "download-dialog");
  XSession::sh("xdotool windowactivate --sync " + std::to_string(dialog));
  XSession::sh("xdotool key Return");
  const std::string saved = run_ + "/home/Downloads/agent-notes.txt";
  EXPECT_TRUE(waitUntil([&] { return readFile(saved) == "stand-in download\n"; }, 10s)) << log();
  EXPECT_TRUE(waitUntil([&] { return logHas("BrowserHandler - Download complete: " + saved); }, 5s)) << log();

  // A page that cannot load is replaced by the connection-error page.
  press("o");
  const std::regex failed(R"(Load error: [^\n]* \(code=\d+\) URL=http://127\.0\.0\.1:\d+/\n)");
  EXPECT_TRUE(waitUntil([&] { return std::regex_search(log(), failed); }, 10s)) << log();
  shot(main, "load-failure", kDarkPage);
  EXPECT_TRUE(host_.running());
}

// Keys of the stand-in application: the main window's script dialogs with
// their answers, a page that asks before it is left, and F12 without the
// developer tools, which the page then receives.
TEST_F(DesktopHostX11Test, ScriptDialogsBeforeUnloadAndF12WithoutDebugging) {
  startHost("{\"interfaceMode\": \"full\"}", "  \"debugEnabled\": \"yes\",\n");
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(waitUntil([&] { return logHas("OnBeforeBrowse: " + origin + "/app"); }, 10s));
  EXPECT_TRUE(logHas("Main browser created (id=")) << log();
  auto press = [&](const char* key, const std::string& result) {
    std::this_thread::sleep_for(700ms);  // the page's key handler is in place
    XSession::sh("xdotool windowactivate --sync " + std::to_string(main));
    XSession::sh("xdotool mousemove --window " + std::to_string(main) + " 600 500 click 1");
    XSession::sh(std::string("xdotool key ") + key);
    if (!result.empty()) {
      EXPECT_TRUE(waitUntil([&] { return logHas("OnBeforeBrowse: " + origin + "/result/" + result + "\n"); }, 10s))
          << key << " -> " << result << "\n" << log();
    }
  };
  // Answers a dialog titled `kind` for the page's origin with `keys`.
  auto answer = [&](const std::string& kind, const std::string& keys, const char* picture = nullptr) {
    unsigned long dialog = XSession::waitWindow("JavaScript " + kind + " - " + origin, 10s);
    ASSERT_NE(dialog, 0u) << kind << "\n" << log();
    if (picture) shot(dialog, picture);
    XSession::sh("xdotool windowactivate --sync " + std::to_string(dialog));
    XSession::sh("xdotool " + keys);
    EXPECT_TRUE(waitUntil([&] { return XSession::window("JavaScript " + kind + " - " + origin) == 0; }, 5s))
        << kind << " " << keys << "\n" << log();
  };

  press("a", "");
  answer("Alert", "key Return", "script-alert");
  EXPECT_TRUE(waitUntil([&] { return logHas(origin + "/result/alert-done\n"); }, 10s)) << log();
  press("c", "");
  answer("Confirm", "key Return", "script-confirm");
  EXPECT_TRUE(waitUntil([&] { return logHas(origin + "/result/confirm-true\n"); }, 10s)) << log();
  press("c", "");
  answer("Confirm", "key Escape");
  EXPECT_TRUE(waitUntil([&] { return logHas(origin + "/result/confirm-false\n"); }, 10s)) << log();
  press("p", "");
  answer("Prompt", "key ctrl+a && xdotool type typed && xdotool key Return", "script-prompt");
  EXPECT_TRUE(waitUntil([&] { return logHas(origin + "/result/prompt-typed\n"); }, 10s)) << log();
  press("p", "");
  answer("Prompt", "key Escape");
  EXPECT_TRUE(waitUntil([&] { return logHas(origin + "/result/prompt-null\n"); }, 10s)) << log();

  // A page that asks before it is left is left without a dialog.
  press("u", "left-after-asking");
  // F12 reaches the page: the developer tools are not enabled.
  press("F12", "key-F12");
  EXPECT_EQ(XSession::window("DevTools"), 0u);

  // A page that asks before it is left is closed by the user without a dialog.
  press("b", "");
  std::this_thread::sleep_for(300ms);
  XSession::sh("wmctrl -i -c " + std::to_string(main));
  EXPECT_EQ(host_.waitExit(20s), 0) << log() << engineLog();
  EXPECT_TRUE(logHas("Browser closing (id=")) << log();
}

TEST_F(DesktopHostX11Test, F12OpensTheDeveloperToolsWhenDebuggingIsEnabled) {
  startHost("{\"interfaceMode\": \"full\"}", "  \"debugEnabled\": true,\n");
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(waitUntil([&] { return logHas("OnBeforeBrowse: " + origin + "/app"); }, 10s));
  std::this_thread::sleep_for(700ms);
  XSession::sh("xdotool windowactivate --sync " + std::to_string(main));
  XSession::sh("xdotool mousemove --window " + std::to_string(main) + " 600 500 click 1");
  XSession::sh("xdotool key F12");
  unsigned long tools = XSession::waitWindow("DevTools", 15s);
  ASSERT_NE(tools, 0u) << log() << engineLog();
  std::this_thread::sleep_for(2s);
  shot(tools, "devtools");
  // The page did not see the key.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(logHas(origin + "/result/key-F12")) << log();
  EXPECT_TRUE(host_.running());
}

// The main window's requests ask for fresh answers; its pages read the
// backend's host across origins but no other site without that site's
// consent, and a pop-up that goes on to another site cannot read the
// application's answers. Signing out (code 42) brings the sign-in window
// back, with the user name remembered.
TEST_F(DesktopHostX11Test, MainWindowHeadersOtherSitesAndSignOut) {
  startHost("{\"interfaceMode\": \"full\"}");
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(waitUntil([&] { return logHas("OnBeforeBrowse: " + origin + "/app"); }, 10s));
  auto press = [&](const char* key) {
    std::this_thread::sleep_for(700ms);
    XSession::sh("xdotool windowactivate --sync " + std::to_string(main));
    XSession::sh("xdotool mousemove --window " + std::to_string(main) + " 600 500 click 1");
    XSession::sh(std::string("xdotool key ") + key);
  };
  press("x");
  EXPECT_TRUE(waitUntil([&] {
    return logHas(origin + "/result/headers%20no-cache%2C%20no-store%2C%20must-revalidate%20%7C%20no-cache%20%7C%200"
                           "%20%7C%20backend%20host%20answered%20%7C%20other%20site%20failed\n");
  }, 10s)) << log();

  // A pop-up of the application goes on to another site, whose page tries
  // to read the application's private answer (with its session cookie).
  press("w");
  ASSERT_TRUE(waitUntil([&] { return logHas("Popup browser created"); }, 10s)) << log();
  std::string probed;
  EXPECT_TRUE(waitUntil([&] {
    probed = XSession::sh("curl -s --max-time 5 " + origin + "/probed");
    return !probed.empty();
  }, 15s)) << log();
  EXPECT_EQ(probed, "failed\n");
  // The pop-up stays open until the session ends.
  unsigned long popup = XSession::waitWindow(kSmall, 5s);
  EXPECT_NE(popup, 0u);

  // Sign-out goes through the page's connection to the backend.
  press("l");
  EXPECT_TRUE(waitUntil([&] { return logHas("Backend requested restart (logout, code=42)"); }, 10s)) << log();
  unsigned long again = XSession::waitWindow(kSignIn);
  ASSERT_NE(again, 0u) << log();
  EXPECT_TRUE(waitUntil([&] { return XSession::window(kMain) == 0; }, 5s));
  EXPECT_TRUE(host_.running());
  // The session's pop-up closed with its main window.
  EXPECT_TRUE(logHas("Popup browser closed")) << log();
  EXPECT_EQ(XSession::sh("xdotool getwindowname " + std::to_string(popup)), "");
  // The user name was kept for the next sign-in, the password was not.
  std::string saved = readFile(appData_ + "/last-login.json");
  EXPECT_EQ(saved, "{\"domain\":\"\",\"username\":\"agent\"}");
  EXPECT_EQ(fs::status(appData_ + "/last-login.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Ended by a signal, the program still ends its backend.
TEST_F(DesktopHostX11Test, TerminationSignalEndsTheBackendToo) {
  startHost("{\"interfaceMode\": \"full\"}");
  ASSERT_NE(XSession::waitWindow(kSignIn), 0u) << log();
  std::smatch pid;
  std::string text = log();
  ASSERT_TRUE(std::regex_search(text, pid, std::regex(R"(Node backend started \(PID: (\d+)\))")));
  const pid_t backend = std::stoi(pid[1]);
  ::kill(host_.pid(), SIGTERM);
  EXPECT_EQ(host_.waitExit(20s), 0) << log() << engineLog();
  EXPECT_TRUE(logHas("Application exited cleanly"));
  // The backend was a child of the program: once reaped it is gone for good.
  EXPECT_TRUE(waitUntil([&] { return ::kill(backend, 0) != 0; }, 5s)) << "backend " << backend << " still runs";
}

// The program one and three folders below the folder of app/ (and of
// web-extensions): the sign-in page gets its bridge, and the pages their
// shim (signing out goes through the main page's connection).
TEST_F(DesktopHostX11Test, SignInAndPageConnectionFromTheOtherLayouts) {
  for (const char* below : {"bin", "opt/x/bin"}) {
    SCOPED_TRACE(below);
    const std::string root = run_ + "/" + std::string(below).substr(0, 3) + " root";
    const std::string program = root + "/" + below;
    fs::create_directories(program);
    fs::create_directories(root + "/app");
    fs::copy_file(HOST_PROGRAM_DIR "/desktop_host", program + "/desktop_host");
    fs::permissions(program + "/desktop_host", fs::perms::owner_all);
    fs::create_symlink(HOST_PROGRAM_DIR "/app/main", root + "/app/main");
    fs::create_symlink(HOST_PROGRAM_DIR "/app/ui", root + "/app/ui");
    fs::create_symlink(HOST_PROGRAM_DIR "/web-extensions", root + "/web-extensions");
    fs::remove_all(appData_ + "/logs");
    startHost("{\"interfaceMode\": \"full\"}", "", program);
    unsigned long main = signIn();
    ASSERT_NE(main, 0u) << log();
    EXPECT_TRUE(logHas("Loading login page: " + fileUri(root) + "/app/ui/login/login\n")) << log();
    EXPECT_TRUE(logHas("Login page loaded, injecting valtoAPI bridge")) << log();
    XSession::sh("xdotool windowactivate --sync " + std::to_string(main));
    XSession::sh("xdotool mousemove --window " + std::to_string(main) + " 600 500 click 1");
    XSession::sh("xdotool key l");
    EXPECT_TRUE(waitUntil([&] { return logHas("Backend requested restart (logout, code=42)"); }, 10s)) << log();
    unsigned long again = XSession::waitWindow(kSignIn);
    ASSERT_NE(again, 0u) << log();
    XSession::sh("wmctrl -i -c " + std::to_string(again));
    EXPECT_EQ(host_.waitExit(20s), 0) << log() << engineLog();
  }
}

// The web application's cookies are kept in the profile across runs.
TEST_F(DesktopHostX11Test, CookiesOutliveTheRun) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    fs::remove_all(appData_ + "/logs");
    startHost("{\"interfaceMode\": \"full\"}");
    unsigned long main = signIn();
    ASSERT_NE(main, 0u) << log();
    // The cookies of the first request for the application's page (the
    // post-login address the sign-in window hands over).
    std::string cookies;
    ASSERT_TRUE(waitUntil([&] {
      cookies = XSession::sh("curl -s --max-time 5 " + origin + "/app-cookies");
      return !cookies.empty();
    }, 10s));
    std::string firstRequest = cookies.substr(0, cookies.find('\n'));
    if (run == 0) {
      EXPECT_EQ(firstRequest, "") << "a new profile has no cookie";
    } else {
      EXPECT_NE(firstRequest.find("valto_remember="), std::string::npos) << cookies;
      EXPECT_EQ(firstRequest.find("valto_session="), std::string::npos) << "a session cookie ends with the run: " << cookies;
    }
    XSession::sh("wmctrl -i -c " + std::to_string(main));
    ASSERT_EQ(host_.waitExit(20s), 0) << log() << engineLog();
  }
  EXPECT_TRUE(fileExists(appData_ + "/cef-profile/cookies.sqlite"));
}

// The sign-in page goes on to another local page that has committed but
// never finishes loading while the backend's sign-in port is still coming
// up: the bridge waiting for the sign-in page is not put into that page.
TEST_F(DesktopHostX11Test, BridgeWaitingForTheBackendSkipsALaterDocument) {
  int slow = squat(0);  // answers nothing: a load that never finishes
  ASSERT_GE(slow, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(slow, reinterpret_cast<sockaddr*>(&a), &len);
  const int slowPort = ntohs(a.sin_port);
  const std::string root = run_ + "/root";
  const std::string program = root + "/bin";
  fs::create_directories(program);
  fs::copy_file(HOST_PROGRAM_DIR "/desktop_host", program + "/desktop_host");
  fs::permissions(program + "/desktop_host", fs::perms::owner_all);
  fs::create_symlink(HOST_PROGRAM_DIR "/web-extensions", root + "/web-extensions");
  fs::create_directories(root + "/app/ui");
  fs::create_symlink(HOST_PROGRAM_DIR "/app/ui/shutdown", root + "/app/ui/shutdown");
  fs::create_symlink(HOST_PROGRAM_DIR "/app/ui/reconnecting", root + "/app/ui/reconnecting");
  writeFile(root + "/app/ui/login/login",
            "<html><body>sign-in<script>setTimeout(() => { location.href = 'next.html'; }, 300);</script></body></html>");
  writeFile(root + "/app/ui/login/next.html",
            "<html><body>next<img src='http://127.0.0.1:" + std::to_string(slowPort) + "/slow.png'><script>"
            "setTimeout(() => { location.href = window.valtoAPI ? 'result-yes.html' : 'result-no.html'; }, 5000);"
            "</script></body></html>");
  writeFile(root + "/app/ui/login/result-no.html", "<html><body>no</body></html>");
  writeFile(root + "/app/ui/login/result-yes.html", "<html><body>yes</body></html>");
  // A backend that serves the pages' port at once and the sign-in port only
  // once the test says so (when the later page is loading).
  writeFile(root + "/app/main/backend",
            "const fs = require('fs'); const net = require('net');\n"
            "const dir = process.env.XDG_CONFIG_HOME + '/valto-vennari-sip-client';\n"
            "const port = Number(JSON.parse(fs.readFileSync(dir + '/config.json', 'utf8')).port);\n"
            "net.createServer().listen(Number(process.env.VALTO_PAGES_PORT), '127.0.0.1');\n"
            "const go = setInterval(() => { if (fs.existsSync(dir + '/listen-now')) {"
            " clearInterval(go); net.createServer().listen(port, '127.0.0.1'); } }, 50);\n"
            "fs.writeFileSync(dir + '/backend.ready', '1');\n"
            "setInterval(() => { if (fs.existsSync(dir + '/shutdown.requested')) process.exit(0); }, 200);\n");
  startHost("{\"interfaceMode\": \"full\"}", "", program);
  ASSERT_NE(XSession::waitWindow(kSignIn), 0u) << log();
  // The later page asks for its image: the sign-in port comes up now.
  pollfd p{slow, POLLIN, 0};
  ASSERT_TRUE(waitUntil([&] { return ::poll(&p, 1, 0) > 0; }, 30s)) << log();
  writeFile(appData_ + "/listen-now", "");
  EXPECT_TRUE(waitUntil([&] { return logHas("/app/ui/login/result-"); }, 30s)) << log();
  EXPECT_TRUE(logHas("OnBeforeBrowse: " + fileUri(root) + "/app/ui/login/result-no.html")) << log();
  EXPECT_FALSE(logHas("injecting valtoAPI bridge")) << log();
  ::close(slow);
}

// A termination signal while the save dialog is open: the program still
// runs its orderly shutdown and ends, and the download is cancelled.
TEST_F(DesktopHostX11Test, TerminationSignalEndsTheProgramWhileTheSaveDialogIsOpen) {
  // The program ends by itself, so a sanitizer build checks its leaks: with
  // whole stacks, which the suppressions of the system libraries need.
  const char* asan = std::getenv("ASAN_OPTIONS");
  startHost("{\"interfaceMode\": \"full\"}", "", program_,
            {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0"}});
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log();
  XSession::sh("xdotool windowactivate --sync " + std::to_string(main));
  XSession::sh("xdotool mousemove --window " + std::to_string(main) + " 600 500 click 1");
  XSession::sh("xdotool key d");
  ASSERT_NE(XSession::waitWindow("Save File", 10s), 0u) << log();
  ::kill(host_.pid(), SIGTERM);
  EXPECT_EQ(host_.waitExit(20s), 0) << log() << engineLog();
  EXPECT_TRUE(logHas("Termination signal received \xE2\x80\x94 shutting down")) << log();
  EXPECT_TRUE(logHas("Backend stopped \xE2\x80\x94 completing app shutdown")) << log();
  EXPECT_TRUE(logHas("Application exited cleanly"));
  EXPECT_FALSE(fileExists(run_ + "/home/Downloads/agent-notes.txt"));
}

// In a sanitizer build a leak made while a library initialises is reported,
// also in a library opened later with dlopen (a GTK module here): of those,
// only GLib's first quark block is not a leak, and the program says so for
// that one block alone.
TEST_F(DesktopHostX11Test, LeakCheckReportsALeakOfALibraryOpenedWithDlopen) {
#ifndef LEAKY_GTK_MODULE
  GTEST_SKIP() << "only the sanitizer build checks leaks";
#else
  const char* asan = std::getenv("ASAN_OPTIONS");
  startHost("{\"interfaceMode\": \"full\"}", "", program_,
            {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0"},
             {"GTK_MODULES", LEAKY_GTK_MODULE}});
  ASSERT_NE(XSession::waitWindow(kSignIn), 0u) << log();
  ::kill(host_.pid(), SIGTERM);
  EXPECT_NE(host_.waitExit(30s), 0) << log() << engineLog();
  EXPECT_TRUE(logHas("Application exited cleanly")) << log();
  const std::string report = engineLog();
  EXPECT_NE(report.find("Direct leak of 333 byte(s) in 1 object(s)"), std::string::npos) << report;
  EXPECT_NE(report.find("leaky_module_constructor"), std::string::npos) << report;
  // Nothing else leaked.
  EXPECT_NE(report.find("SUMMARY: AddressSanitizer: 333 byte(s) leaked in 1 allocation(s)."), std::string::npos)
      << report;
#endif
}

// Another program holds the sign-in port: the sign-in page gets no bridge,
// and nothing is sent to that program. The backend's word that it could
// not take the port settles it long before a whole search would.
TEST_F(DesktopHostX11Test, NoSignInBridgeWhenThePortIsNotTheBackends) {
  int squatter = squat(port_);
  ASSERT_GE(squatter, 0);
  startHost("{\"interfaceMode\": \"full\"}");
  unsigned long login = XSession::waitWindow(kSignIn);
  ASSERT_NE(login, 0u) << log();
  const std::string line = "Sign-in bridge not injected: port " + std::to_string(port_) + " is not served by the backend";
  EXPECT_TRUE(waitUntil([&] { return logHas(line); }, 30s)) << log();
  EXPECT_FALSE(logHas("injecting valtoAPI bridge"));
  // Counted from the sign-in page's navigation (its load ends the wait for the page).
  const long long wait = loggedAt(line) - loggedAt("LoginHandler - OnBeforeBrowse: file://");
  EXPECT_GE(wait, 0) << log();
  EXPECT_LT(wait, kPortLooks * kPortLookInterval.count() / 4) << log();
  shot(login, "sign-in-without-bridge", kDarkPage);
  XSession::sh("xdotool windowactivate --sync " + std::to_string(login));
  XSession::sh("xdotool type --delay 15 agent && xdotool key Tab && xdotool type --delay 15 pw && xdotool key Return");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(XSession::window(kMain), 0u);
  // Nobody connected to the other program's port.
  pollfd p{squatter, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(squatter);
}

// Another program holds the pages' port: our pages get no shim (and so
// connect nowhere), and they and the log say why. The backend says at once
// that it could not take the port, so no window waits for a search that
// runs to its end (kPortLooks looks, kPortLookInterval apart).
TEST_F(DesktopHostX11Test, NoPageShimWhenThePagesPortIsNotTheBackends) {
  int squatter = squat(pagesPort_);
  ASSERT_GE(squatter, 0);
  startHost("{\"interfaceMode\": \"full\"}");
  unsigned long login = XSession::waitWindow(kSignIn);
  ASSERT_NE(login, 0u) << log();
  const std::string line = "Page connection not set up: port " + std::to_string(pagesPort_) + " is held by another program";
  EXPECT_TRUE(waitUntil([&] { return logHas("LoginHandler - " + line); }, 30s)) << log();
  // The notice at the foot of the sign-in page.
  shot(login, "sign-in-without-page-connection", kNotice);
  // The sign-in bridge has its own port, which is the backend's: signing in
  // still works, and the main page says why it has no connection either.
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log();
  EXPECT_TRUE(waitUntil([&] { return logHas("BrowserHandler - " + line); }, 30s)) << log();
  shot(main, "main-without-page-connection", kNotice);
  // Each window had its answer long before a whole search would have ended:
  // the sign-in window as soon as the backend had tried its ports (which
  // may take it a while on a loaded machine: it is counted from when the
  // backend wrote so), the main window at once.
  const long long search = kPortLooks * kPortLookInterval.count();
  struct stat marker {};
  ASSERT_EQ(::stat((appData_ + "/backend.listeners").c_str(), &marker), 0);
  const long long backendTried = marker.st_mtim.tv_sec * 1000LL + marker.st_mtim.tv_nsec / 1000000;
  EXPECT_LT(loggedAt("LoginHandler - " + line) - backendTried, search / 4) << log();
  const long long mainWait = loggedAt("BrowserHandler - " + line) - loggedAt("Main browser created");
  EXPECT_GE(mainWait, 0) << log();
  EXPECT_LT(mainWait, search / 4) << log();
  // Nothing ever connected to the other program.
  pollfd p{squatter, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(squatter);
}

// Every process below `root` (its children, theirs, ...).
std::set<pid_t> descendantsOf(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(entry.path().string() + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) == 2) children[parent].push_back(std::stoi(name));
  }
  std::set<pid_t> found;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    pid_t at = next.back();
    next.pop_back();
    for (pid_t child : children[at]) {
      if (found.insert(child).second) next.push_back(child);
    }
  }
  return found;
}

// The value of `name` in the environment a process started with.
std::string environmentValue(pid_t pid, const std::string& name) {
  std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::string want = name + "=";
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, want.size(), want) == 0) return env.substr(at + want.size(), end - at - want.size());
    at = end + 1;
  }
  return "";
}

// This run's keys reach the backend alone (in its own environment) and our
// pages in their scripts: a page of the application that replaces what the
// shim calls and makes it connect again catches no connection, and no other
// program the host starts, the browser engine's processes nor the default
// browser, inherits a key.
TEST_F(DesktopHostX11Test, TheKeysReachOnlyTheBackendAndOurScripts) {
  // A default browser that writes down its environment.
  const std::string browser = run_ + "/home/browser";
  writeFile(browser, "#!/bin/sh\nenv > \"$HOME/browser-env.part\" && mv \"$HOME/browser-env.part\" \"$HOME/browser-env\"\n");
  fs::permissions(browser, fs::perms::owner_all);
  writeFile(run_ + "/data/applications/valto-test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=\"" + browser +
                "\" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  writeFile(run_ + "/config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/https=valto-test-browser.desktop\n"
            "x-scheme-handler/http=valto-test-browser.desktop\n");
  startHost("{\"interfaceMode\": \"full\"}", "", program_, {{"XDG_DATA_HOME", run_ + "/data"}});
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(waitUntil([&] { return logHas("OnBeforeBrowse: " + origin + "/app"); }, 10s));
  std::smatch started;
  std::string text = log();
  ASSERT_TRUE(std::regex_search(text, started, std::regex(R"(Node backend started \(PID: (\d+)\))")));
  const pid_t backend = std::stoi(started[1]);
  const std::string pagesKey = environmentValue(backend, "VALTO_PAGES_KEY");
  const std::string signInKey = environmentValue(backend, "VALTO_SIGN_IN_KEY");
  ASSERT_EQ(pagesKey.size(), 32u);
  ASSERT_EQ(signInKey.size(), 32u);
  EXPECT_NE(pagesKey, signInKey);
  auto holdsKey = [&](const std::string& text) {
    return text.find(pagesKey) != std::string::npos || text.find(signInKey) != std::string::npos;
  };
  auto press = [&](const char* key) {
    std::this_thread::sleep_for(700ms);  // the page's key handler is in place
    XSession::sh("xdotool windowactivate --sync " + std::to_string(main));
    XSession::sh("xdotool mousemove --window " + std::to_string(main) + " 600 500 click 1");
    XSession::sh(std::string("xdotool key ") + key);
  };

  // The page tells, over its connection made anew, what it caught.
  press("z");
  std::string seen;
  EXPECT_TRUE(waitUntil([&] {
    seen = XSession::sh("curl -s --max-time 5 " + origin + "/seen");
    return seen.find("key-probe caught") != std::string::npos;
  }, 15s)) << log();
  EXPECT_NE(seen.find("key-probe caught []\n"), std::string::npos) << seen;
  EXPECT_FALSE(holdsKey(seen)) << seen;

  // The default browser.
  press("h");
  EXPECT_TRUE(waitUntil([&] { return fileExists(run_ + "/home/browser-env"); }, 15s)) << log() << engineLog();
  std::string browserEnv = readFile(run_ + "/home/browser-env");
  EXPECT_NE(browserEnv.find("DISPLAY="), std::string::npos) << browserEnv;
  EXPECT_FALSE(holdsKey(browserEnv)) << "the default browser's environment: " << browserEnv;

  // The browser engine's processes (and whatever else runs below the host but the backend).
  std::set<std::string> engine;
  for (pid_t pid : descendantsOf(host_.pid())) {
    if (pid == backend) continue;
    std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    if (name.rfind("WebKit", 0) == 0) engine.insert(name);
    EXPECT_FALSE(holdsKey(env)) << "the environment of " << pid << " " << name;
  }
  // They were looked at: the network process and a web process at least.
  EXPECT_EQ(engine.count("WebKitNetworkPr\n"), 1u) << "no network process below the host";
  EXPECT_EQ(engine.count("WebKitWebProces\n"), 1u) << "no web process below the host";
}

}  // namespace
}  // namespace host::test
