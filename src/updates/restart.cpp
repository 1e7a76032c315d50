/*
 * Hands over from the running program to its updated successor. The old process passes its own pid
 * on the command line and spawns the new one; the new one waits for that pid to end, then polls
 * the session bus until the application's name is free. Both waits are bounded and give no result,
 * so startup goes on even when a limit runs out.
 */
#include "updates/restart.hpp"

#include "glib/gobject_ptr.hpp"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

namespace korvel {

namespace {

constexpr std::string_view after_pid_argument = "--after-pid=";
constexpr auto process_end_limit = std::chrono::seconds(60);
constexpr auto name_release_limit = std::chrono::seconds(10);

// A pidfd becomes readable when its process ends, so one poll waits without repeated checks. The
// fallback loop covers a failed open.
void wait_for_process_end(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // The limit becomes 60000 milliseconds. The result of the poll is not used: an end and a
    // timeout both let startup go on.
    pollfd ended{pidfd, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(process_end_limit).count()));
    ::close(pidfd);
    return;
  }
  // No such process any more (or no pidfd): nothing to wait for beyond a plain check.
  const auto deadline = std::chrono::steady_clock::now() + process_end_limit;
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A failed call, or one over its 2000 milliseconds, counts as no owner, so a broken bus ends the
// wait instead of prolonging it.
bool name_has_owner(GDBusConnection* bus, std::string_view name) {
  GError* raw_error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", std::string(name).c_str()),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

Result<void> start_after_this_process(const std::filesystem::path& program) {
  const std::string path = program.string();
  const std::string argument = std::string(after_pid_argument) + std::to_string(::getpid());
  // The array borrows from `path` and `argument`, which must live until the spawn returns, and it
  // has to end with a null pointer.
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  GError* raw_error = nullptr;
  // No descriptor of ours reaches it: a kept bus connection would keep the name taken.
  const gboolean started =
      g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (!started)
    return Failure{"Korvel was updated but could not start again: " + std::string(error ? error->message : "")};
  return {};
}

void wait_for_previous_instance(int argc, char** argv, std::string_view application_id) {
  if (argc != 2) return;
  const std::string_view argument = argv[1];
  if (!argument.starts_with(after_pid_argument)) return;
  const auto digits = argument.substr(after_pid_argument.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole rest must be one number: "12x" stops at the x and is refused. Pids of 1 and below
  // are refused too, because `kill` treats 0 and negative values as groups and 1 is the init
  // process.
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 1) return;
  wait_for_process_end(pid);

  // The bus drops the old name when it sees the old connection close, a moment after the end.
  GError* raw_error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  GErrorPtr bus_error(raw_error);
  if (!bus) return;
  // A fresh limit, not what was left of the wait for the process.
  const auto deadline = std::chrono::steady_clock::now() + name_release_limit;
  while (name_has_owner(bus.get(), application_id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace korvel
