/*
 * Holds back a view's load until it is known who listens on the pages' port, then adds the shim or
 * a notice and loads. A Check on the heap carries the state from look to look: an idle callback
 * makes the first one and, if that ends nothing, hands the Check to a repeating timer. Callers get
 * control back before their view has been touched.
 */
#include "page_connection.h"

#include <glib.h>

#include <memory>

#include "host_log.h"
#include "page_scripts.h"
#include "window_support.h"

namespace host::gtk {
namespace {

struct Check {
  std::shared_ptr<BackendPorts> ports;
  std::function<pid_t()> backendPid;
  int port;
  std::function<bool()> wanted;
  std::function<void(PortHolder, pid_t)> done;
  int left;
};

// One look; true when the check is over (done, or no longer wanted).
bool look(Check& c) {
  // Comes first, because `done` may use a view that exists only while `wanted` says yes.
  if (!c.wanted()) return true;
  pid_t pid = c.backendPid();
  BackendPorts::Answer answer = c.ports->look(pid, c.port);
  if (answer.settled) {
    c.done(answer.holder, pid);
    return true;
  }
  // Counts the look just made: with left at 3, the third unsettled look brings it to 0 and reports
  // the last answer.
  if (--c.left <= 0) {
    // Settled for this backend: its later windows do not search again.
    c.ports->searchEnded(pid, c.port);
    c.done(answer.holder, pid);
    return true;
  }
  return false;
}

void deleteCheck(gpointer data) { delete static_cast<Check*>(data); }

gboolean repeat_cb(gpointer data) { return look(*static_cast<Check*>(data)) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; }

gboolean first_cb(gpointer data) {
  auto* c = static_cast<Check*>(data);
  if (look(*c)) {
    // The idle source has no destroy notify, so a finished Check is freed here. Otherwise the
    // timer takes it over, and deleteCheck frees it when the timer is removed.
    delete c;
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kPortLookInterval.count()), repeat_cb, c, deleteCheck);
  }
  return G_SOURCE_REMOVE;
}

std::string reason(PortHolder holder, int port) {
  return holder == PortHolder::Nobody ? "nothing listens on port " + std::to_string(port)
                                      : "port " + std::to_string(port) + " is held by another program";
}

}  // namespace

void whenPortChecked(std::shared_ptr<BackendPorts> ports, const std::function<pid_t()>& backendPid, int port,
                     std::function<bool()> wanted, std::function<void(PortHolder, pid_t)> done) {
  // At the main loop's default priority: a window that is being drawn keeps it busy.
  g_idle_add_full(G_PRIORITY_DEFAULT, first_cb,
                  new Check{std::move(ports), backendPid, port, std::move(wanted), std::move(done), kPortLooks}, nullptr);
}

void setUpPages(WebKitWebView* view, const PageConnection& connection, const std::vector<std::string>& appPages,
                const char* component, std::function<bool()> wanted, std::function<void()> load) {
  std::string key = connection.key;
  int port = connection.port;
  std::string name = component;
  // The view is captured as a plain pointer, so `wanted` must turn false when the view is
  // destroyed.
  whenPortChecked(connection.ports, connection.backendPid, port, wanted,
                  [view, key, port, appPages, name, load = std::move(load)](PortHolder holder, pid_t pid) {
                    if (holder == PortHolder::Process) {
                      addPageShim(view, appPages, key);
                    } else {
                      Log(LogLevel::Warn, name,
                          "Page connection not set up: " + reason(holder, port) + " (backend PID: " +
                              std::to_string(pid) + ")");
                      addPageNotice(view, appPages,
                                    "Not connected to the backend: " + reason(holder, port) + ".");
                    }
                    // Runs in both cases, and only after the shim or notice is in place for the
                    // page.
                    load();
                  });
}

}  // namespace host::gtk
