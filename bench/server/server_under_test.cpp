/*
 * Runs korvel-server as a child process, learns its port from the first line it prints, and reads
 * memory and CPU time from /proc. The constructor has the server choose its own port and stops the
 * child again if the line does not end in a usable one. exited and stop both reap the child;
 * whichever does so records the ending in exit_ and sets pid_ to -1, so that the pid is not
 * signalled or waited for again.
 */
#include "server_under_test.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvel::bench {
namespace {

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

// The server prints one line when it listens, ending in ":<port>"; read it with a deadline so a
// server that never starts cannot hang the benchmark.
std::string read_start_line(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    // Worked out anew for each poll, so a line arriving in many small pieces still has to fit
    // within the one limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[256];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    line.append(chunk, static_cast<std::size_t>(got));
  }
  // Without a newline find returns npos and substr keeps all that was read, which the constructor
  // then shows in its error.
  return line.substr(0, line.find('\n'));
}

}  // namespace

ServerUnderTest::ServerUnderTest(const std::string& binary, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {binary, "--host", "127.0.0.1", "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  // The flag closes both pipe ends in the child at exec; the copy that dup2 puts on stdout does
  // not carry it and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for korvel-server");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int failed = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy of the write end still open, a child that died silently would give no end of
  // file, and the read would last its full limit.
  close(out[1]);
  if (failed) {
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary);
  }
  std::string line = read_start_line(out[0], std::chrono::seconds(10));
  close(out[0]);

  auto colon = line.rfind(':');
  unsigned port = 0;
  const char* end = line.data() + line.size();
  // A line ending in ":43121" gives 43121; a missing colon, text after the digits, 0 or 65536 is
  // refused.
  if (colon == std::string::npos || std::from_chars(line.data() + colon + 1, end, port).ptr != end || port == 0 ||
      port > 65535) {
    stop();
    throw std::runtime_error("korvel-server did not start" + (line.empty() ? std::string() : ": " + line));
  }
  port_ = static_cast<std::uint16_t>(port);
}

ServerUnderTest::~ServerUnderTest() { stop(); }

std::uint64_t ServerUnderTest::resident_bytes() const { return resident_bytes_of(pid_); }

double ServerUnderTest::cpu_seconds() const { return cpu_seconds_of(pid_); }

std::uint64_t resident_bytes_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line "VmRSS: 5120 kB" gives 5120 * 1024 = 5242880 bytes.
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    std::string unit;
    if (fields >> kib >> unit && unit == "kB") return kib * 1024;
  }
  throw std::runtime_error("cannot read VmRSS of pid " + std::to_string(pid));
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields after it are plain.
  auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read CPU time of pid " + std::to_string(pid));
  // Skips the parenthesis and the space after it, so reading starts at field 3, the state; fields
  // 14 and 15 are the user and system time.
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) throw std::runtime_error("cannot read CPU time of pid " + std::to_string(pid));
  // Both times are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The kernel hands out an exit status once, so the first call that gets it keeps it in exit_ for
// later calls.
std::optional<std::string> ServerUnderTest::exited() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_ = describe_status(status);
    pid_ = -1;
  }
  return exit_;
}

// Does nothing once the child has been reaped, so the destructor may follow an explicit call.
void ServerUnderTest::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = describe_status(status);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block without a deadline.
  waitpid(pid_, &status, 0);
  exit_ = "did not stop on SIGTERM within 5 s";
  pid_ = -1;
}

}  // namespace korvel::bench
