// The whole product on an X display of its own (Xvfb + openbox): the
// desktop_host program starts the stand-in backend, the sign-in page signs
// in against a sipp exchange (the backend registers through the SIP core
// add-on), the main page places a call through window.chrome.webview, the
// call's events come back to the page, the page hangs up, and signing out
// brings the sign-in window back. Every peer on 127.0.0.1 on free ports.
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <set>

#include "listener_owner.h"
#include "x_session.h"

namespace host::test {
namespace {

const char* const kSignIn = "Valto Vennari \xE2\x80\x94 Sign In";
const char* const kMain = "Valto Vennari Application - Version 1.0.6.22";
const long kLightPage = 0xf4f6f9;

// Whether a UDP socket is bound to 127.0.0.1:port.
bool udpBound(int port) {
  char want[32];
  std::snprintf(want, sizeof want, " 0100007F:%04X ", port);
  return readFile("/proc/net/udp").find(want) != std::string::npos;
}

class DesktopHostEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(nodePath().empty());
    ASSERT_TRUE(session_.start(dir_.path(), sessionError_)) << sessionError_;
    program_ = dir_.path() + "/prog";
    fs::create_directories(program_ + "/app");
    fs::copy_file(HOST_PROGRAM_DIR "/desktop_host", program_ + "/desktop_host");
    fs::permissions(program_ + "/desktop_host", fs::perms::owner_all);
    fs::create_symlink(HOST_PROGRAM_DIR "/app/main", program_ + "/app/main");
    fs::create_symlink(HOST_PROGRAM_DIR "/app/ui", program_ + "/app/ui");
    fs::create_symlink(HOST_PROGRAM_DIR "/web-extensions", program_ + "/web-extensions");
    fs::create_directories(SCREENSHOT_DIR);
    appData_ = dir_.path() + "/config/valto-vennari-sip-client";
    port_ = freePort(SOCK_STREAM);
    pagesPort_ = freePort(SOCK_STREAM);
  }
  void TearDown() override {
    host_.stop();
    std::string text = log();
    std::regex started(R"(Node backend started \(PID: (\d+)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), started), end; it != end; ++it) {
      ::kill(std::stoi((*it)[1]), SIGKILL);
    }
    sipp_.terminate(5s);
  }

  // The exchange: registrar of 1001 / s3cret, and 2001 answers.
  bool startExchange() {
    for (int attempt = 0; attempt < 4; ++attempt) {
      sipPort_ = freePort(SOCK_DGRAM);
      // sipp's own screen goes nowhere; its messages to a file.
      sipp_ = Child({"sh", "-c", "exec sipp -sf \"$0\" -i 127.0.0.1 -p \"$1\" -t u1 -timeout 170s -trace_msg "
                     "-message_file \"$2\" -nostdin >/dev/null 2>&1",
                     CALL_EXCHANGE, std::to_string(sipPort_), dir_.path() + "/sipp-msg.log"},
                    {});
      if (waitUntil([&] { return udpBound(sipPort_) || !sipp_.running(); }, 5s) && sipp_.running()) return true;
      sipp_.stop();
    }
    return false;
  }
  std::string sipMessages() const { return readFile(dir_.path() + "/sipp-msg.log"); }
  // The un-REGISTER requests the exchange received.
  size_t unRegisters() const {
    std::string text = sipMessages();
    std::regex request(R"(received[^\n]*\n\s*REGISTER [^\n]*\n(([^\n]+\n)*))");
    size_t n = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), request), end; it != end; ++it) {
      if ((*it)[1].str().find(";expires=0") != std::string::npos) ++n;
    }
    return n;
  }

  void startHost() {
    writeFile(appData_ + "/config.json",
              "{\n  \"port\": \"" + std::to_string(port_) + "\",\n  \"ui\": {\"interfaceMode\": \"full\"}\n}\n");
    host_ = Child({program_ + "/desktop_host"},
                  {{"HOME", dir_.path() + "/home"},
                   {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                   {"DISPLAY", session_.display()},
                   {"NO_AT_BRIDGE", "1"},
                   {"VALTO_PAGES_PORT", std::to_string(pagesPort_)},
                   {"VALTO_SIP_LOCAL_PORT", std::to_string(freePort(SOCK_DGRAM))},
                   {"ORVELO_SIP_CORE_BINARY", ORVELO_SIP_CORE_BINARY},
                   {"LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS}});
  }
  // Signs in as 1001 at the exchange through the sign-in page; the main window, 0 when none opened.
  unsigned long signIn() {
    unsigned long login = XSession::waitWindow(kSignIn);
    if (!login) return 0;
    if (!waitUntil([&] { return logHas("Login page loaded, injecting valtoAPI bridge"); }, 20s)) return 0;
    std::this_thread::sleep_for(500ms);
    XSession::sh("xdotool windowactivate --sync " + std::to_string(login));
    XSession::sh("xdotool type --delay 15 1001 && xdotool key Tab && xdotool type --delay 15 s3cret && "
                 "xdotool key Tab && xdotool type --delay 15 127.0.0.1:" + std::to_string(sipPort_) +
                 " && xdotool key Return");
    return XSession::waitWindow(kMain, 30s);
  }
  // The process id of the backend started first.
  pid_t backendPid() const {
    std::smatch pid;
    std::string text = log();
    return std::regex_search(text, pid, std::regex(R"(Node backend started \(PID: (\d+)\))")) ? std::stoi(pid[1]) : 0;
  }
  // A process that has ended (also one left unreaped by whoever adopted it).
  static bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
  }
  // Whether nothing listens on 127.0.0.1:port any more (connections that
  // are closing may still name it).
  static bool portFree(int port) { return loopbackPortHolder(0, port) == PortHolder::Nobody; }
  std::string log() const { return readFile(appData_ + "/logs/" + localDateText() + "/cef.log"); }
  std::string engineLog() const { return readFile(appData_ + "/logs/" + localDateText() + "/cef.log.internal"); }
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
  // What the main page received from the backend, one message a line, as
  // the page reports it to the stand-in application.
  std::string pageSeen() const {
    return XSession::sh("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port_) + "/seen");
  }
  bool pageSaw(const std::string& type, const std::string& also = "") const {
    std::istringstream lines(pageSeen());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"EventType\":\"" + type + "\"") != std::string::npos && line.find(also) != std::string::npos)
        return true;
    }
    return false;
  }
  // The call events the page received, in their order.
  std::vector<std::string> pageCallEvents() const {
    std::vector<std::string> types;
    std::istringstream lines(pageSeen());
    std::regex type(R"re("EventType":"((dial|call-[a-z-]+))")re");
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, m, type)) types.push_back(m[1]);
    }
    return types;
  }
  size_t count(const std::string& text, const std::string& what) const {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Gives the page the keyboard (a click on an empty part of it), then keys.
  void keys(unsigned long window, const std::string& xdotoolArgs) {
    XSession::sh("xdotool windowactivate --sync " + std::to_string(window));
    XSession::sh("xdotool mousemove --window " + std::to_string(window) + " 900 600 click 1");
    XSession::sh("xdotool " + xdotoolArgs);
  }
  void shot(unsigned long id, const std::string& name) {
    EXPECT_TRUE(XSession::screenshot(XSession::outer(id), std::string(SCREENSHOT_DIR) + "/" + name + ".png")) << name;
  }

  TempDir dir_;
  XSession session_;
  std::string sessionError_, program_, appData_;
  int port_ = 0, pagesPort_ = 0, sipPort_ = 0;
  Child sipp_, host_;
};

// Tests side by side start their X sessions at the same moment: each gets a
// display of its own (sharing one, the second window manager fails and both
// tests see each other's windows).
TEST(XSessionTest, SessionsStartedTogetherGetDisplaysOfTheirOwn) {
  constexpr int kSessions = 3;
  int go[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kSessions; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start when the parent closes its end
      int code = 1;
      {
        TempDir folder;
        XSession session;
        std::string error;
        if (session.start(folder.path(), error)) {
          std::string line = session.display() + "\n";
          (void)!::write(results[1], line.data(), line.size());
          // Kept until every session is up.
          std::this_thread::sleep_for(3s);
          code = 0;
        }
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(results[1]);
  int ok = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ok;
  }
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(results[0]);
  EXPECT_EQ(ok, kSessions) << text;
  std::istringstream lines(text);
  std::set<std::string> displays;
  for (std::string line; std::getline(lines, line);) displays.insert(line);
  EXPECT_EQ(displays.size(), static_cast<size_t>(kSessions)) << text;
}

TEST_F(DesktopHostEndToEndTest, SignInCallWithEventsInThePageHangUpAndSignOut) {
  ASSERT_TRUE(startExchange()) << "sipp did not start";
  startHost();
  const std::string server = "127.0.0.1:" + std::to_string(sipPort_);

  // Sign-in with the SIP server: the backend registers the account first.
  unsigned long login = XSession::waitWindow(kSignIn);
  ASSERT_NE(login, 0u) << log();
  ASSERT_TRUE(waitUntil([&] { return logHas("Login page loaded, injecting valtoAPI bridge"); }, 20s)) << log();
  std::this_thread::sleep_for(500ms);
  XSession::sh("xdotool windowactivate --sync " + std::to_string(login));
  XSession::sh("xdotool type --delay 15 1001 && xdotool key Tab && xdotool type --delay 15 s3cret && "
               "xdotool key Tab && xdotool type --delay 15 " + server + " && xdotool key Return");
  unsigned long main = XSession::waitWindow(kMain, 30s);
  ASSERT_NE(main, 0u) << log() << "\n" << sipMessages();
  EXPECT_NE(sipMessages().find("Authorization: Digest username=\"1001\""), std::string::npos) << sipMessages();
  EXPECT_TRUE(waitUntil([&] { return XSession::window(kSignIn) == 0; }, 5s));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(waitUntil([&] { return logHas("OnBeforeBrowse: " + origin + "/app"); }, 10s)) << log();
  ASSERT_TRUE(waitUntil([&] {
    Rect in = XSession::inner(main);
    return in.width > 16 && XSession::pixel(in.x + 8, in.y + in.height - 8) == kLightPage;
  }, 10s));
  std::this_thread::sleep_for(700ms);  // the page's handlers are in place

  // The page dials 2001 ("make-call" through window.chrome.webview); the
  // add-on's events reach the page.
  keys(main, "key n && xdotool type --delay 15 2001 && xdotool key Return");
  EXPECT_TRUE(waitUntil([&] { return pageSaw("dial", "\"Number\":\"2001\""); }, 10s)) << pageSeen() << log();
  ASSERT_TRUE(waitUntil([&] { return pageSaw("call-connected"); }, 15s)) << pageSeen() << "\n" << sipMessages();
  EXPECT_NE(sipMessages().find("INVITE sip:2001@"), std::string::npos);
  shot(main, "main-in-call");

  // The page hangs up the call it has in hand ("hangup-call").
  keys(main, "key k");
  EXPECT_TRUE(waitUntil([&] { return pageSaw("call-disconnected"); }, 10s)) << pageSeen();
  EXPECT_TRUE(waitUntil([&] { return sipMessages().find("BYE sip:") != std::string::npos; }, 5s)) << sipMessages();
  EXPECT_EQ(pageCallEvents(), (std::vector<std::string>{"dial", "call-ringing", "call-connected", "call-disconnected"}))
      << pageSeen();

  // Sign-out (code 42): the backend is started again and sign-in comes back,
  // with the user name and the server remembered (the password is not).
  keys(main, "key l");
  EXPECT_TRUE(waitUntil([&] { return logHas("Backend requested restart (logout, code=42)"); }, 10s)) << log();
  login = XSession::waitWindow(kSignIn);
  ASSERT_NE(login, 0u) << log();
  EXPECT_TRUE(waitUntil([&] { return XSession::window(kMain) == 0; }, 5s));
  EXPECT_TRUE(host_.running());
  EXPECT_EQ(readFile(appData_ + "/last-login.json"), "{\"domain\":\"" + server + "\",\"username\":\"1001\"}");

  // The account was signed off at the exchange.
  EXPECT_TRUE(waitUntil([&] { return unRegisters() == 1; }, 5s)) << sipMessages();

  // The new backend signs in again with the remembered user name and server
  // (only the password is typed) on the same SIP port.
  ASSERT_TRUE(waitUntil([&] { return count(log(), "Login page loaded, injecting valtoAPI bridge") == 2; }, 20s))
      << log();
  const size_t registersBefore = count(sipMessages(), "Authorization: Digest username=\"1001\"");
  std::this_thread::sleep_for(1s);
  XSession::sh("xdotool windowactivate --sync " + std::to_string(login));
  XSession::sh("xdotool key Tab && xdotool type --delay 15 s3cret && xdotool key Return");
  main = XSession::waitWindow(kMain, 30s);
  ASSERT_NE(main, 0u) << log() << "\n" << sipMessages();
  EXPECT_GT(count(sipMessages(), "Authorization: Digest username=\"1001\""), registersBefore) << sipMessages();

  // Closing the main window ends the program and its backend, which signs
  // the account off at the exchange first.
  std::this_thread::sleep_for(1s);
  XSession::sh("wmctrl -i -c " + std::to_string(main));
  EXPECT_EQ(host_.waitExit(20s), 0) << log() << engineLog();
  EXPECT_TRUE(logHas("Application exited cleanly"));
  EXPECT_EQ(unRegisters(), 2u) << sipMessages();
}

// A termination signal runs the orderly shutdown: the backend signs the
// account off at the exchange before the program ends.
TEST_F(DesktopHostEndToEndTest, TerminationSignalSignsTheAgentOffAndEnds) {
  ASSERT_TRUE(startExchange()) << "sipp did not start";
  startHost();
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log() << "\n" << sipMessages();
  const pid_t backend = backendPid();
  ASSERT_GT(backend, 0);
  ::kill(host_.pid(), SIGTERM);
  EXPECT_EQ(host_.waitExit(20s), 0) << log() << engineLog();
  EXPECT_TRUE(logHas("Termination signal received \xE2\x80\x94 shutting down")) << log();
  EXPECT_TRUE(logHas("Shutdown signal file written: ")) << log();
  EXPECT_TRUE(logHas("Backend stopped \xE2\x80\x94 completing app shutdown")) << log();
  EXPECT_FALSE(logHas("force killing")) << log();
  EXPECT_EQ(unRegisters(), 1u) << sipMessages();
  EXPECT_TRUE(waitUntil([&] { return processGone(backend); }, 5s));
}

// The display goes away: the program ends at once (GDK ends it), and its
// backend, in a process group of its own, notices and goes too, signing the
// account off and freeing both ports for the next start.
TEST_F(DesktopHostEndToEndTest, LosingTheDisplayTakesTheBackendAlong) {
  ASSERT_TRUE(startExchange()) << "sipp did not start";
  startHost();
  unsigned long main = signIn();
  ASSERT_NE(main, 0u) << log() << "\n" << sipMessages();
  const pid_t backend = backendPid();
  ASSERT_GT(backend, 0);
  ASSERT_FALSE(portFree(port_));
  session_.stopDisplay();
  EXPECT_NE(host_.waitExit(20s), -1) << "the program ended";
  EXPECT_FALSE(logHas("Application exited cleanly")) << "it ended without its own shutdown";
  EXPECT_TRUE(waitUntil([&] { return processGone(backend); }, 15s)) << "backend " << backend << " still runs";
  EXPECT_TRUE(waitUntil([&] { return unRegisters() == 1; }, 5s)) << sipMessages();
  EXPECT_TRUE(waitUntil([&] { return portFree(port_) && portFree(pagesPort_); }, 5s)) << XSession::sh("ss -ltnp");
}

}  // namespace
}  // namespace host::test
