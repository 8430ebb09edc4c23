// The focus and window-command listeners and the window-state writer.
#include <fstream>
#include <sstream>

#include "app.h"
#include "host_config.h"
#include "host_log.h"

namespace host {
namespace {
const char* const kComponent = "AppBrowser";

// The whole text of `path`; false when it cannot be opened.
bool readWholeFile(const std::string& path, std::string& text) {
  if (!isReadableFile(path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  return true;
}
}  // namespace

void App::startFocusListener() {
  removeMarker(marker::kFocusRequested);  // a request left from an earlier run is not acted on
  Log(LogLevel::Info, kComponent, "Starting focus signal listener");
  pollFocusSignal();
}

void App::pollFocusSignal() {
  if (!shuttingDown_ && markerExists(marker::kFocusRequested)) {
    removeMarker(marker::kFocusRequested);
    Log(LogLevel::Info, kComponent, "Focus signal detected \xE2\x80\x94 bringing main window to front");
    // Without a main window the request is consumed and changes nothing.
    if (mainWindow_) mainWindow_->scheduleFocus();
  }
  postTask(&App::pollFocusSignal, kPollInterval);
}

void App::startWindowCommandListener() {
  lastWindowCommand_.clear();
  Log(LogLevel::Info, kComponent, "Starting window command listener");
  pollWindowCommand();
}

void App::pollWindowCommand() {
  if (!shuttingDown_) {
    std::string text;
    // Each distinct text is taken once, also when nothing acts on it: a
    // command written before the main window exists is never carried out.
    if (readWholeFile(markerPath(marker::kWindowCommand), text) && !text.empty() && text != lastWindowCommand_) {
      lastWindowCommand_ = text;
      std::string command = windowCommandOf(text);
      if (mainWindow_) {
        if (command == "MINIMIZE") {
          Log(LogLevel::Info, kComponent, "Window command: MINIMIZE");
          mainWindow_->minimize();
        } else if (command == "APPLY_ALWAYS_ON_TOP") {
          Log(LogLevel::Info, kComponent, "Window command: APPLY_ALWAYS_ON_TOP");
          mainWindow_->setAlwaysOnTop(true);
        } else if (command == "CLEAR_ALWAYS_ON_TOP") {
          Log(LogLevel::Info, kComponent, "Window command: CLEAR_ALWAYS_ON_TOP");
          mainWindow_->setAlwaysOnTop(false);
        }
      }
    }
    writeWindowState();
  }
  postTask(&App::pollWindowCommand, kPollInterval);
}

void App::writeWindowState() {
  if (!mainWindow_ || !mainWindow_->hasNativeWindow()) return;
  WindowState state = mainWindow_->windowState();
  SessionWindowConfig config = readSessionConfig(locations_.configPath());
  std::ostringstream json;
  json << "{\"width\":" << state.width << ",\"height\":" << state.height
       << ",\"minimized\":" << (state.minimized ? "true" : "false") << ",\"effectiveMode\":\""
       << effectiveMode(config, state.width, state.height) << "\",\"ts\":" << clock_.epochSeconds() << "}";
  writeMarker(marker::kWindowState, json.str());  // a failed write is skipped silently
}

}  // namespace host
