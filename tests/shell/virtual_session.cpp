/*
 * Runs programs under test inside a throwaway desktop: a temporary home, an Xvfb display and a
 * private D-Bus daemon. Children are launched through one spawn helper, which gives each its own
 * process group, and a Process object owns that group until it is stopped or destroyed. The
 * session constructor brings up the folders, then the display, then the bus, recording each
 * address so that later environments include it. Tests then start programs, poll their logs or the
 * window list, and tear everything down by destruction.
 */
#include "virtual_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace korvel::testing {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so polling a log before it exists is
// harmless.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The condition is tested before the deadline, so it runs at least once even with a zero limit.
// The wait can overrun the limit by one sleep plus the time the condition itself takes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

namespace {

// Starts argv in a new process group with the given environment; standard output and error go
// to `output`, and `announce` (when not -1) becomes the child's descriptor 3.
// With `pipes` (read end for the child's input, write end for its output), standard input and
// output are those instead, and only standard error goes to `output`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& output,
            int announce = -1, const int* pipes = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipes[0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so descriptor 1 must already point at the log
    // when it is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (announce != -1) posix_spawn_file_actions_adddup2(&actions, announce, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's own pid the group id, which is what lets Process::stop signal the
  // whole group through the negated pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Signal masks and ignored signals survive an exec. Clearing both keeps a SIGTERM that the test
  // runner blocks or ignores from being blocked or ignored in the child too.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  // The return value is the error number itself, and pid is unspecified after a failure, hence the
  // reset to -1 that Process treats as "nothing to manage".
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// What a child announces on its descriptor 3 (a display number, a bus address), within 10 s.
std::string read_announcement(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polling in 200 ms slices lets the deadline be checked again even when the child stays silent.
  // The text may arrive in several reads, so the loop runs until a newline shows up.
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means every write end is closed, usually because the child died, so there is no point
    // in waiting out the deadline.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const auto end = text.find('\n');
  // An announcement without its newline may be cut short and counts as none: "99\n" gives "99",
  // while a bare "99" gives an empty string.
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

// Starts a helper that announces itself on descriptor 3.
std::pair<Process, std::string> start_announcing(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& environment, const fs::path& output) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, environment, output, channel[1]);
  ::close(channel[1]);
  // The parent's write end has to be closed before this read; while it is open, the death of the
  // child would not show as end of file.
  std::string announcement = pid > 0 ? read_announcement(channel[0]) : "";
  ::close(channel[0]);
  // The process is handed back even when the announcement is empty, so the caller still owns it
  // and its destructor stops it.
  return {Process(pid, output), announcement};
}

}  // namespace

Process start_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const fs::path& output) {
  return Process(spawn(argv, environment, output), output);
}

// The source is left with pid -1, so its destructor does nothing and only one object ever signals
// the group.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), output_(std::move(other.output_)) {}

// The process held so far is stopped before the new one is taken over, which can block for as long
// as stop does.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    output_ = std::move(other.output_);
  }
  return *this;
}

Process::~Process() { stop(); }

bool Process::running() { return pid_ > 0 && !wait_for_exit(0ms); }

std::optional<int> Process::wait_for_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so the first result is cached; it stays readable after stop
  // has reset the pid.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Follows the shell convention: exit(3) gives 3, and death by SIGTERM (15) gives 128 + 15 =
      // 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Process::stop() {
  if (pid_ <= 0) return;
  // The group takes the helpers the program started (web processes, launched programs) along.
  ::kill(-pid_, SIGTERM);
  // This tests whether a status exists, not its value, so an exit code of 0 counts as exited. A
  // leader reaped earlier returns at once from the cached status.
  if (!wait_for_exit(10s)) {
    ::kill(-pid_, SIGKILL);
    wait_for_exit(5s);
  }
  // Anything of the group that outlived its leader goes as well.
  ::kill(-pid_, SIGKILL);
  // Makes a second stop, such as the destructor's after an explicit call, do nothing.
  pid_ = -1;
}

std::string Process::output() const { return read_file(output_); }

// Each checked failure leaves its reason in problem_ and returns early; ready_ turns true only
// after the last step.
VirtualSession::VirtualSession() {
  std::string pattern = (fs::temp_directory_path() / "korvel-session-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    problem_ = "cannot make a temporary folder";
    return;
  }
  root_ = pattern;
  for (const char* folder : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(root_ / folder);
  // The XDG base directory specification requires the runtime folder to be accessible to its owner
  // alone.
  fs::permissions(root_ / "runtime", fs::perms::owner_all);

  auto [xvfb, display] =
      start_announcing({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                       environment({}), root_ / "xvfb.log");
  // Stored before the check, so a server that started without announcing itself is still stopped
  // with the session.
  xvfb_ = std::move(xvfb);
  if (display.empty()) {
    problem_ = "Xvfb did not start: " + read_file(root_ / "xvfb.log");
    return;
  }
  // Xvfb reports a bare number, so "99" becomes ":99". Setting it here means the bus daemon, and
  // whatever it activates, already gets DISPLAY.
  display_ = ":" + display;

  auto [dbus, address] = start_announcing({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                                          environment({}), root_ / "dbus.log");
  dbus_ = std::move(dbus);
  if (address.empty()) {
    problem_ = "dbus-daemon did not start: " + read_file(root_ / "dbus.log");
    return;
  }
  bus_ = address;
  ready_ = true;
}

VirtualSession::~VirtualSession() {
  // Both servers stop before the folder goes, since their logs and runtime files live in it.
  dbus_.stop();
  xvfb_.stop();
  std::error_code ignored;
  if (!root_.empty() && !std::getenv("KORVEL_KEEP_TEST_SESSION")) fs::remove_all(root_, ignored);
}

// Built from scratch rather than from the runner's environment, so apart from PATH nothing of the
// developer's own desktop leaks in.
std::vector<std::string> VirtualSession::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {
      "HOME=" + (root_ / "home").string(),
      "XDG_CONFIG_HOME=" + config().string(),
      "XDG_DATA_HOME=" + data().string(),
      "XDG_CACHE_HOME=" + (root_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "LANG=C.UTF-8",
      // No accessibility bus: it would start helpers of its own.
      "NO_AT_BRIDGE=1",
      // GTK and GLib keep some of their memory to the end on purpose.
      "ASAN_OPTIONS=detect_leaks=0",
  };
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  if (!bus_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
  for (const auto& setting : extra) {
    // The "=" stays part of the name, so overriding HOME= cannot also remove a variable that
    // merely begins with HOME. Old entries are erased first, so the last setting of a name wins.
    const auto name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name); });
    env.push_back(setting);
  }
  return env;
}

Process VirtualSession::start(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  // Counts across all sessions in the test program, which gives each start its own log:
  // process-1.log, process-2.log and so on.
  static int started = 0;
  const fs::path output = root_ / ("process-" + std::to_string(++started) + ".log");
  return Process(spawn(argv, environment(extra), output), output);
}

Process VirtualSession::start_piped(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                                    int& input, int& output) {
  static int started = 0;
  const fs::path log = root_ / ("piped-" + std::to_string(++started) + ".log");
  int to_child[2], from_child[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy would hold the pipe
  // open and hide its end of file.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return {};
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return {};
  }
  const int pipes[2] = {to_child[0], from_child[1]};
  const pid_t pid = spawn(argv, environment(extra), log, -1, pipes);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The caller owns both descriptors from here and must close them; closing input is how the child
  // sees end of file. They are left untouched if a pipe could not be made.
  input = to_child[1];
  output = from_child[0];
  return Process(pid, log);
}

Process VirtualSession::start_tray_host() {
  Process host = start({KORVEL_TRAY_HOST_PROGRAM});
  // Waits for the host to print "watching", but gives up early if it exits. The process is
  // returned in either case.
  wait_until([&] { return host.output().find("watching") != std::string::npos || !host.running(); }, 10s);
  return host;
}

std::string VirtualSession::run(const std::vector<std::string>& argv) {
  Process helper = start(argv);
  // On a timeout the result is empty, and leaving the scope stops the helper. Otherwise its output
  // includes standard error, and the exit code is not looked at.
  if (!helper.wait_for_exit(10s)) return {};
  return helper.output();
}

std::vector<Window> VirtualSession::visible_windows() {
  // xwininfo lists the root's children in stacking order, top first; only those xdotool
  // reports as visible are kept.
  std::istringstream visible_ids(run({"xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ""}));
  std::vector<long> visible;
  for (std::string line; std::getline(visible_ids, line);) {
    // Error text shares the log with the ids, so lines that do not begin with a digit are skipped.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) visible.push_back(std::stol(line));
  }
  std::vector<Window> windows;
  std::istringstream tree(run({"xwininfo", "-root", "-children"}));
  bool in_children = false;
  for (std::string line; std::getline(tree, line);) {
    // The lines before this heading also carry 0x ids, those of the root window and its parent,
    // which must not be taken for children.
    if (line.find("children:") != std::string::npos) in_children = true;
    const auto start = line.find("0x");
    if (!in_children) continue;
    if (start == std::string::npos) continue;
    const auto end = line.find(' ', start);
    const std::string id = line.substr(start, end - start);
    // xdotool prints ids in decimal and xwininfo in hexadecimal, so they are compared as numbers:
    // 0x400003 matches 4194307.
    if (std::find(visible.begin(), visible.end(), std::stol(id, nullptr, 16)) == visible.end()) continue;
    std::string name;
    const auto open = line.find('"', end);
    const auto close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close != std::string::npos) name = line.substr(open + 1, close - open - 1);
    windows.push_back({id, name});
  }
  // Turns the order into bottom first, so the last element is the topmost window.
  std::reverse(windows.begin(), windows.end());
  return windows;
}

// Matches the whole title exactly and keeps the bottom-first order.
std::vector<Window> VirtualSession::visible_windows_named(const std::string& name) {
  auto windows = visible_windows();
  std::erase_if(windows, [&name](const Window& w) { return w.name != name; });
  return windows;
}

bool on_path(const std::string& program) {
  // As in a shell, a name containing a slash is a path of its own and is not searched for.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    // For the last folder find returns npos, which min turns into the length. With "/a:/b" the
    // pieces are 0 to 2 and 3 to 5, then start becomes 6 and the loop ends.
    const auto end = std::min(folders.find(':', start), folders.size());
    if (::access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace korvel::testing
