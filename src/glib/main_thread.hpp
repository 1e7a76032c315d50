#pragma once
// Work from other threads reaches GTK and WebKit only through the main loop.
#include <functional>

namespace korvel {

// Runs `task` on the thread that owns GLib's default main context: at once when called there
// while it owns it, otherwise queued to the main loop without waiting (never run on the calling
// thread, even while no loop runs). An exception from the task is caught and dropped, so
// none crosses GLib's callback edge.
void on_main_thread(std::function<void()> task);

// Queues `task` to the main loop even when called on the main thread: for work that must not run
// inside the caller (a GLib signal handler that is still on the stack).
void later_on_main_thread(std::function<void()> task);

}  // namespace korvel
