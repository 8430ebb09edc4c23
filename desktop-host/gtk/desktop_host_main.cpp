// The desktop_host program: the GTK main loop, the browser engine's context
// and the App that supervises the backend and opens the windows.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "file_locations.h"
#include "gtk_scheduler.h"
#include "gtk_window_port.h"
#include "host_config.h"
#include "host_log.h"
#include "leak_check_support.h"
#include "navigation_policy.h"
#include "run_keys.h"
#include "window_support.h"

namespace {

const char* const kComponent = "Main";

bool hasArgument(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

// The engine's own messages (GLib warnings of this process and whatever the
// engine's helper processes print) go to a file beside the host log.
void sendEngineOutputTo(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace host;
  gtk::excludeGlibQuarkBlockFromLeakCheck();
  // Window positions and keep-above need X11; one pixel is one pixel.
  g_setenv("GDK_BACKEND", "x11", FALSE);
  g_setenv("GDK_SCALE", "1", TRUE);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "desktop_host: no X display (DISPLAY=%s). Start it in a graphical session, "
                 "or under Xvfb: xvfb-run -a %s\n",
                 g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "", argv[0]);
    return 1;
  }

  FileLocations locations = FileLocations::forThisProcess();
  std::string logPath = locations.logFilePath(localDateText());
  HostLog::instance().open(logPath);
  sendEngineOutputTo(logPath + ".internal");

  std::string profile = locations.profileDir();
  std::string cache = profile + "/default";
  ensureDirectories(cache);
  std::string configPath = locations.configPath();
  // Remote inspection only when the setting says exactly true.
  if (readBoolKey(configPath, "debugEnabled", false)) {
    g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9222", TRUE);
  }
  Log(LogLevel::Info, kComponent, "Initializing CEF (log_file=" + logPath + ")");

  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", profile.c_str(), "base-cache-directory", cache.c_str(),
                                      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  // The web application's cookies are kept in the profile folder across runs.
  std::string cookies = profile + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  std::string extensions = locations.findFolderNearProgram("web-extensions");
  webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
  gtk::setWebContext(context);
  gtk::watchDownloads(context);
  std::string icon = locations.findNearProgram("app/ui/icon.png");
  gtk_window_set_default_icon_from_file(icon.c_str(), nullptr);
  // Without --enable-gpu the pages are drawn without the GPU.
  gtk::setHardwareAcceleration(hasArgument(argc, argv, "--enable-gpu"));

  {
    gtk::GtkScheduler scheduler;
    SystemClock clock;
    // This run's keys reach the backend through its own environment alone
    // (never this program's, which the engine's processes and the default
    // browser inherit) and our pages through their scripts: the backend
    // takes no connection without them.
    RunKeys keys = RunKeys::generate();
    if (keys.pages.empty()) Log(LogLevel::Error, kComponent, "No random source: the backend takes no connection");
    std::string listenersMarker = locations.markerPath(marker::kBackendListeners);
    gtk::GtkWindowPort windows(configPath, fileUri(locations.findFolderNearProgram("app/ui")) + "/", keys,
                               listenersMarker);
    App app(scheduler, clock, windows, locations, keys.backendEnvironment());
    windows.setApp(&app);
    scheduler.post([&app] { app.onContextInitialized(); });
    // Ended from outside (a terminal's Ctrl+C, the session's end): the
    // orderly shutdown, which signs the agent off; a second signal ends the
    // main loop at once. The backend goes with the program either way.
    std::vector<guint> signalSources;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      signalSources.push_back(g_unix_signal_add(signal, [](gpointer data) -> gboolean {
        static_cast<App*>(data)->onTerminationSignal();
        return G_SOURCE_CONTINUE;
      }, &app));
    }
    Log(LogLevel::Info, kComponent, "Entering CEF message loop");
    gtk_main();
    Log(LogLevel::Info, kComponent, "CEF message loop exited");
    for (guint source : signalSources) g_source_remove(source);
    gtk::closeSaveDialogs();
    app.hardKillBackend();
    windows.setApp(nullptr);
  }
  Log(LogLevel::Info, kComponent, "Shutting down CEF");
  gtk::setWebContext(nullptr);
  g_object_unref(context);
  Log(LogLevel::Info, kComponent, "Application exited cleanly");
  HostLog::instance().close();
  return 0;
}
