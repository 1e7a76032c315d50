/*
 * Starts a child with posix_spawnp, collects its standard output through a pipe until end of file,
 * the deadline or the output limit, and then reaps it. One deadline covers both the reading and
 * the waiting, so a child that closes its output but runs on is still killed. A child that was
 * killed here reports no exit status, even if part of its output was kept.
 */
#include "updates/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace korvel {

ChildResult run_child(const std::vector<std::string>& argv, std::chrono::seconds time_limit, std::size_t output_limit) {
  ChildResult result;
  if (argv.empty()) return result;
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An ignored signal and the signal mask both survive exec, so without these the child would
  // inherit whatever the calling thread had blocked or ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(channel[1]);
  if (spawned != 0) {
    ::close(channel[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool open = true;
  bool late = false;
  // End of file comes only when every write end is closed, which is why the parent has already
  // closed its own.
  while (open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd wait{channel[0], POLLIN, 0};
    // The wait is capped at one second, which also keeps the value within an int; a time-out or an
    // interrupted poll just goes round to the deadline test.
    if (::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n <= 0) {
      open = false;
    } else if (result.output.size() + static_cast<size_t>(n) > output_limit) {
      result.output_cut = true;
      late = true;  // no point reading on: the caller refuses cut output
      break;
    } else {
      result.output.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(channel[0]);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  // The output is closed; the child ends at once or is being killed.
  while (true) {
    // After a kill the wait may block; otherwise it must not, or the deadline below would go
    // unchecked.
    const pid_t done = ::waitpid(pid, &status, late ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      late = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!late && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace korvel
