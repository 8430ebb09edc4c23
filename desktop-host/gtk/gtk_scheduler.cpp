/*
 * Turns each task into a one-shot GLib source that owns a heap copy of it. The copy is deleted by
 * free_task_cb when GLib destroys the source, so run_task_cb must not delete it.
 */
#include "gtk_scheduler.h"

#include <glib.h>

namespace host::gtk {
namespace {

gboolean run_task_cb(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task_cb(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void GtkScheduler::post(Task task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_cb, new Task(std::move(task)), free_task_cb);
}

void GtkScheduler::postDelayed(Task task, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) {
    post(std::move(task));
    return;
  }
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_task_cb, new Task(std::move(task)),
                     free_task_cb);
}

}  // namespace host::gtk
