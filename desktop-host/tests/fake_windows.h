// A window layer that only records what the App asks of it. Test-only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "window_port.h"

namespace host::test {

class FakeMainWindow final : public MainWindow {
 public:
  void closeAllBrowsers(bool force) override {
    closeCalls.push_back(force);
    if (deferClose) {
      closePending = true;
    } else {
      completeClose();
    }
  }
  // The close finishes: the native window goes and onClosed is told, as the
  // window layer tells the App once the last browser has gone.
  void completeClose() {
    closePending = false;
    nativeWindow = false;
    if (onClosed) onClosed(this);
  }
  void scheduleFocus() override { ++focusCalls; }
  void minimize() override { ++minimizeCalls; }
  void setAlwaysOnTop(bool on) override { alwaysOnTopCalls.push_back(on); }
  bool hasNativeWindow() override { return nativeWindow; }
  WindowState windowState() override { return state; }

  std::vector<bool> closeCalls;
  int focusCalls = 0;
  int minimizeCalls = 0;
  std::vector<bool> alwaysOnTopCalls;
  bool nativeWindow = true;
  WindowState state{1280, 720, false};
  // As with a real browser engine, a close asked for completes later, by completeClose().
  bool deferClose = false;
  bool closePending = false;
  std::function<void(FakeMainWindow*)> onClosed;
};

class FakeWindowPort final : public WindowPort {
 public:
  enum class Kind { Login, Reconnecting, Shutdown };
  struct Window {
    Kind kind;
    std::string url;
    int port = 0;
    bool debugEnabled = false;
    bool open = true;
    bool forceClosed = false;
  };

  WindowId openLoginWindow(const std::string& url, int port, bool debugEnabled) override {
    return add({Kind::Login, url, port, debugEnabled});
  }
  WindowId openReconnectingWindow(const std::string& url) override { return add({Kind::Reconnecting, url}); }
  WindowId openShutdownWindow(const std::string& url) override { return add({Kind::Shutdown, url}); }
  bool isWindowOpen(WindowId id) override {
    auto it = windows.find(id);
    return it != windows.end() && it->second.open;
  }
  void closeWindow(WindowId id) override {
    auto it = windows.find(id);
    if (it == windows.end()) return;
    it->second.forceClosed = true;
    if (deferCloses) {
      pendingCloses.push_back(id);
    } else {
      finishClose(id);
    }
  }
  void quitMessageLoop() override {
    ++quitCalls;
    if (onQuit) onQuit();
  }

  // The user (or the window's own handler) closes a window.
  void closeByUser(WindowId id) { finishClose(id); }
  // Completes the closes asked for through closeWindow while deferCloses is set.
  void completePendingCloses() {
    auto ids = std::move(pendingCloses);
    pendingCloses.clear();
    for (WindowId id : ids) finishClose(id);
  }

  int openCount(Kind kind) const {
    int n = 0;
    for (const auto& [id, w] : windows) n += (w.kind == kind && w.open) ? 1 : 0;
    return n;
  }
  int openedTotal(Kind kind) const {
    int n = 0;
    for (const auto& [id, w] : windows) n += w.kind == kind ? 1 : 0;
    return n;
  }
  // Id of the newest window of `kind`, 0 when none was opened.
  WindowId newest(Kind kind) const {
    WindowId last = 0;
    for (const auto& [id, w] : windows) {
      if (w.kind == kind) last = id;
    }
    return last;
  }

  std::map<WindowId, Window> windows;
  int quitCalls = 0;
  std::function<void()> onQuit;
  // Told of every window whose close has completed, once.
  std::function<void(WindowId, Kind)> onClosed;
  // As with a real browser engine, closeWindow only asks for the close;
  // completePendingCloses() finishes it.
  bool deferCloses = false;
  std::vector<WindowId> pendingCloses;

 private:
  void finishClose(WindowId id) {
    auto& w = windows.at(id);
    if (!w.open) return;
    w.open = false;
    if (onClosed) onClosed(id, w.kind);
  }
  WindowId add(Window w) {
    windows.emplace(++nextId_, std::move(w));
    return nextId_;
  }
  WindowId nextId_ = 0;
};

}  // namespace host::test
