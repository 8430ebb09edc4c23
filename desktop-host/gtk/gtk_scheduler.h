// The App's Scheduler on the GLib main loop of the GTK main thread.
#pragma once

#include "scheduler.h"

namespace host::gtk {

class GtkScheduler final : public Scheduler {
 public:
  // Any thread: GLib's default main context takes sources from every thread.
  void post(Task task) override;
  void postDelayed(Task task, std::chrono::milliseconds delay) override;
};

}  // namespace host::gtk
