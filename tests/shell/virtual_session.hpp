#pragma once
// A private desktop session for tests of the real program: an Xvfb display on a free number, a
// session bus of its own, and a home and XDG folders in a fresh temporary folder. Everything it
// starts runs in a process group of its own and is ended with the session; every wait is bounded.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

using namespace std::chrono_literals;

class Process {
 public:
  Process() = default;
  Process(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once it ended within the time (a signal counts as 128 + its number).
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // Asks the whole process group to end, then forces it after a grace period.
  void stop();
  // What it wrote to standard output and standard error so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

struct Window {
  std::string id;  // as X tools print it, 0x…
  std::string name;
};

class VirtualSession {
 public:
  VirtualSession();
  ~VirtualSession();
  VirtualSession(const VirtualSession&) = delete;
  VirtualSession& operator=(const VirtualSession&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path data() const { return root_ / "data"; }

  // Starts a program inside the session; `extra` adds or replaces environment variables.
  Process start(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {});

  // The same with the program's standard input and output on pipes: `input` is where the test
  // writes, `output` where it reads (both the test's to close); standard error goes to the log.
  Process start_piped(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int& input,
                      int& output);

  // A tray host on the session bus (tests/shell/tray_host.cpp), once it is there; a bare session
  // has none, as a desktop without a panel for tray icons.
  Process start_tray_host();

  // Runs a short helper inside the session and returns its standard output ("" after 10 s).
  std::string run(const std::vector<std::string>& argv);

  // Viewable top-level windows, bottom to top.
  std::vector<Window> visible_windows();
  std::vector<Window> visible_windows_named(const std::string& name);

 private:
  std::vector<std::string> environment(const std::vector<std::string>& extra) const;

  bool ready_ = false;
  std::string problem_;
  std::filesystem::path root_;
  std::string display_;
  std::string bus_;
  Process xvfb_;
  Process dbus_;
};

// Starts `argv` in a process group of its own with exactly `environment`; standard output and
// error go to `output`.
Process start_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const std::filesystem::path& output);

// Polls `condition` every 100 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

std::string read_file(const std::filesystem::path& file);

// Whether `program` can be run: a path that is executable, or a name found on PATH.
bool on_path(const std::string& program);

}  // namespace korvel::testing
