#include "glib/main_thread.hpp"

#include <glib.h>

#include <exception>
#include <iostream>

namespace korvel {

namespace {

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    std::cerr << "Korvel: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "Korvel: a task on the main loop failed\n";
  }
}

gboolean run_queued(gpointer data) {
  run_guarded(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void destroy_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Attached to the default context, to run when the main thread next dispatches it; never on the
// calling thread. (g_main_context_invoke would run it right here whenever the main loop is not
// running, as at start-up and shutdown, taking WebKit along onto this thread.) The task is
// destroyed by GLib after it ran, on the main thread; so are whatever it holds. One queued as the
// program ends never runs.
void queue(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_queued, new std::function<void()>(std::move(task)), destroy_queued);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

void on_main_thread(std::function<void()> task) {
  if (g_main_context_is_owner(g_main_context_default())) {
    run_guarded(task);
    return;
  }
  queue(std::move(task));
}

void later_on_main_thread(std::function<void()> task) { queue(std::move(task)); }

}  // namespace korvel
