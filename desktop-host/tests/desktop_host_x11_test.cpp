// The desktop_host program with its real windows on an X display of its own
// and the stand-in backend: sign-in and main windows, the window commands,
// crashes and the fall-back page, the minimal mode, pop-ups, the default
// browser, downloads, script dialogs, the developer tools, the main window's
// headers, sign-out, cookies, the termination signal and the leak check.
#include "desktop_host_x11_fixture.h"

namespace host::test {
namespace {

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

}  // namespace
}  // namespace host::test
