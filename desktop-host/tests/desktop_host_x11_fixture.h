// The desktop_host program with its real windows on an X display of its own
// (Xvfb + openbox with a 40-pixel task bar margin) and the stand-in backend:
// the set-up its tests share. The program runs from a folder whose name holds
// a blank, "#", "%" and "?".
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "backend_ports.h"
#include "navigation_policy.h"
#include "x_session.h"

namespace host::test {

inline const char* const kSignIn = "Valto Vennari \xE2\x80\x94 Sign In";
inline const char* const kMain = "Valto Vennari Application - Version 1.0.6.22";
inline const char* const kSmall = "Valto Vennari";
// Page backgrounds: the local pages and the connection-error page, and the stand-in application.
inline constexpr long kDarkPage = 0x1a2332;
inline constexpr long kLightPage = 0xf4f6f9;
// The notice of a page without a connection to the backend.
inline constexpr long kNotice = 0xe74c3c;

// A listening socket of this process on 127.0.0.1:port (another program holding the port).
inline int squat(int port) {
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
  // When the backend last wrote its word on its listeners (backend.listeners),
  // in milliseconds as loggedAt() counts them; -1 while there is none.
  long long backendListenersWrittenAt() const {
    struct stat marker {};
    if (::stat((appData_ + "/backend.listeners").c_str(), &marker) != 0) return -1;
    return marker.st_mtim.tv_sec * 1000LL + marker.st_mtim.tv_nsec / 1000000;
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

  static inline XSession* session_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline std::string sessionError_;
  static inline std::string program_;
  std::string run_, appData_;
  int port_ = 0;
  int pagesPort_ = 0;  // the pages' connection, 8181 in the product
  Child host_;
};

}  // namespace host::test
