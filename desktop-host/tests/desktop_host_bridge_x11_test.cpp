// The page bridges of the desktop_host program on its X display: the sign-in
// bridge and the pages' shim only when the backend's own listener holds the
// port (settled once per backend start), a bridge that waits for the backend
// skipping a document that came later, and the run's keys reaching only the
// backend and our own scripts.
#include <algorithm>

#include "desktop_host_x11_fixture.h"

namespace host::test {
namespace {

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
  // Counted from when the answer could first be had: the later of the
  // sign-in page's navigation (its load ends the wait for the page) and the
  // backend's word on its ports (its start may take a while on a loaded
  // machine, and is not the host's wait).
  const long long navigated = loggedAt("LoginHandler - OnBeforeBrowse: file://");
  ASSERT_GE(navigated, 0) << log();
  const long long backendTried = backendListenersWrittenAt();
  ASSERT_GE(backendTried, 0) << "the backend wrote no backend.listeners";
  const long long wait = loggedAt(line) - std::max(navigated, backendTried);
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
  const long long backendTried = backendListenersWrittenAt();
  ASSERT_GE(backendTried, 0) << "the backend wrote no backend.listeners";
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
