// The focus and window-command listeners and the window-state file.
#include "app_fixture.h"

namespace host::test {
namespace {

class ListenersTest : public AppFixture {};

// A command is identified by the whole text of the file, not by its command value, so a page that
// wants the same command again has to change something in the text. Adding "n":2 is enough to have
// MINIMIZE carried out a second time.
TEST_F(ListenersTest, WindowCommandIsActedOnOncePerDistinctText) {
  start();
  auto main = signIn();

  writeFile(marker("window.command.json"), R"({"command":"MINIMIZE"})");
  driver_.advance(200ms);
  EXPECT_EQ(main->minimizeCalls, 1);
  EXPECT_EQ(logCount("Window command: MINIMIZE"), 1);

  writeFile(marker("window.command.json"), R"({"command":"MINIMIZE"})");
  // Five listener periods of 200 ms pass here, so a repeat on a later tick would be noticed as
  // well.
  driver_.advance(1000ms);
  EXPECT_EQ(main->minimizeCalls, 1) << "the same text again does nothing";

  writeFile(marker("window.command.json"), R"({"command":"MINIMIZE","n":2})");
  driver_.advance(200ms);
  EXPECT_EQ(main->minimizeCalls, 2);

  writeFile(marker("window.command.json"), R"({"command":"APPLY_ALWAYS_ON_TOP"})");
  // The file holds one command at a time, so the clock has to move before the following write
  // replaces this one unseen.
  driver_.advance(200ms);
  // Extra spaces and unknown members are accepted: the text is parsed as JSON rather than compared
  // with fixed strings.
  writeFile(marker("window.command.json"), R"({ "command" : "CLEAR_ALWAYS_ON_TOP", "from": "page" })");
  driver_.advance(200ms);
  EXPECT_EQ(main->alwaysOnTopCalls, (std::vector<bool>{true, false}));
  EXPECT_EQ(logCount("Window command: APPLY_ALWAYS_ON_TOP"), 1);
  EXPECT_EQ(logCount("Window command: CLEAR_ALWAYS_ON_TOP"), 1);
  EXPECT_TRUE(fileExists(marker("window.command.json"))) << "never removed by the host";
}

// The command has to be the exact string in the "command" member of an object. Another letter
// case, a trailing space or a number does not match, and strict parsing turns away the trailing
// comma and the comment.
TEST_F(ListenersTest, OtherWindowCommandTextsAreIgnoredSilently) {
  start();
  auto main = signIn();
  const char* texts[] = {
      R"({"command":"minimize"})", R"({"command":"MINIMIZE "})", R"({"command":5})",
      R"({"cmd":"MINIMIZE"})",     R"(["MINIMIZE"])",            "MINIMIZE",
      R"({"command":"MINIMIZE",})", R"({"command":"MINIMIZE"} // x)", "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    writeFile(marker("window.command.json"), text);
    driver_.advance(200ms);
  }
  EXPECT_EQ(main->minimizeCalls, 0);
  EXPECT_TRUE(main->alwaysOnTopCalls.empty());
  EXPECT_EQ(logCount("Window command"), 0);
}

TEST_F(ListenersTest, CommandWrittenBeforeTheMainWindowIsNeverCarriedOut) {
  writeFile(marker("window.command.json"), R"({"command":"MINIMIZE"})");  // left from an earlier run
  start();
  // Two periods pass without a main window, which gives the listener the chance to see the
  // leftover text and use it up.
  driver_.advance(400ms);
  auto main = signIn();
  driver_.advance(1000ms);
  EXPECT_EQ(main->minimizeCalls, 0);
  // A changed text after sign-in works, which shows that the listener was running and had passed
  // over the old text.
  writeFile(marker("window.command.json"), R"({"command":"MINIMIZE","n":1})");
  driver_.advance(200ms);
  EXPECT_EQ(main->minimizeCalls, 1);
}

TEST_F(ListenersTest, FocusRequestIsConsumed) {
  writeFile(marker("focus.requested"), "");  // left from an earlier run
  start();
  // The clock has not moved yet, so it is the start itself that removes a leftover request,
  // without the log line of a real one.
  EXPECT_FALSE(fileExists(marker("focus.requested")));
  EXPECT_EQ(logCount("Focus signal detected"), 0);

  // Without a main window the request is consumed and does nothing.
  writeFile(marker("focus.requested"), "");
  driver_.advance(200ms);
  EXPECT_FALSE(fileExists(marker("focus.requested")));
  EXPECT_EQ(logCount("Focus signal detected \xE2\x80\x94 bringing main window to front"), 1);

  auto main = signIn();
  // The presence of the file is the request; its content, empty above and "please" here, makes no
  // difference.
  writeFile(marker("focus.requested"), "please");
  driver_.advance(200ms);
  EXPECT_FALSE(fileExists(marker("focus.requested")));
  EXPECT_EQ(main->focusCalls, 1);
  driver_.advance(1000ms);
  EXPECT_EQ(main->focusCalls, 1) << "once per request";
}

TEST_F(ListenersTest, ListenersOnlyKeepTheirScheduleWhileShuttingDown) {
  // A backend that does not end keeps the shutdown in progress for the whole second tested below,
  // well short of the kill at ten seconds.
  plan(0, "hang");
  start();
  auto main = signIn();
  app().initiateAppShutdown();
  // Sign-in may already have produced a state file, so it is removed to make a new write visible.
  fs::remove(marker("ui-window.state.json"));
  writeFile(marker("focus.requested"), "");
  writeFile(marker("window.command.json"), R"({"command":"MINIMIZE"})");
  driver_.advance(1000ms);
  // The request is not even consumed, unlike the case without a main window.
  EXPECT_TRUE(fileExists(marker("focus.requested")));
  EXPECT_EQ(main->focusCalls, 0);
  EXPECT_EQ(main->minimizeCalls, 0);
  EXPECT_FALSE(fileExists(marker("ui-window.state.json")));
}

// Minimal mode turns into full once the window is at least 960 wide and 480 high, both together:
// 959x600 and 1000x479 stay minimal, 960x480 is full. Any other mode text in the table, "Minimal"
// included, gives full, and being minimized changes nothing.
TEST_F(ListenersTest, WindowStateFileBytesAndEffectiveMode) {
  struct Case {
    const char* mode;
    int32_t width, height;
    bool minimized;
    const char* effective;
  } cases[] = {
      {"minimal", 959, 600, false, "minimal"}, {"minimal", 960, 480, false, "full"},
      {"minimal", 1000, 479, true, "minimal"}, {"full", 300, 200, false, "full"},
      {"Minimal", 300, 200, false, "full"},    {"minimal", 0, 0, true, "minimal"},
  };
  start();
  auto main = signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    // The configuration changes while the host runs, so the mode has to be read again for the next
    // write.
    writeFile(marker("config.json"), std::string(R"({"ui":{"interfaceMode":")") + c.mode + R"("}})");
    main->state = {c.width, c.height, c.minimized};
    driver_.advance(200ms);
    std::string expected = "{\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height) +
                           ",\"minimized\":" + (c.minimized ? "true" : "false") + ",\"effectiveMode\":\"" +
                           c.effective + "\",\"ts\":" + std::to_string(clock_.epochSeconds()) + "}";
    EXPECT_EQ(readFile(marker("ui-window.state.json")), expected);
  }
}

TEST_F(ListenersTest, WindowStateIsWrittenOnlyWithAMainWindow) {
  start();
  driver_.advance(1000ms);
  EXPECT_FALSE(fileExists(marker("ui-window.state.json")));

  auto main = signIn();
  main->nativeWindow = false;  // created, no native window yet
  driver_.advance(1000ms);
  EXPECT_FALSE(fileExists(marker("ui-window.state.json")));

  main->nativeWindow = true;
  driver_.advance(200ms);
  ASSERT_TRUE(fileExists(marker("ui-window.state.json")));
  std::string first = readFile(marker("ui-window.state.json"));
  driver_.advance(1000ms);  // rewritten every 200 ms: the stamp moves on
  // The stamp counts whole seconds, so the wait must be a full 1000 ms; after a single period the
  // text could still be the same.
  EXPECT_NE(readFile(marker("ui-window.state.json")), first);
}

}  // namespace
}  // namespace host::test
