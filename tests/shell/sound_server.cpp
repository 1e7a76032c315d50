/*
 * Brings up a private sound session in the constructor, one program after another, because each
 * needs what the one before it provides. The message bus, PipeWire and the PulseAudio server are
 * waited for through the sockets they create in the runtime folder, and then a null sink is loaded
 * and made the default output and input. The first step that fails records its reason and returns,
 * so the ready flag is set only when the whole sequence has passed. The same environment list
 * serves the started programs, the control commands and, in part, the calling process. The
 * destructor stops the programs in reverse order and then removes the folder.
 */
#include "sound_server.hpp"

#include <unistd.h>

#include <cstdlib>

namespace korvel::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* sink_name = "korvel_echo";

}  // namespace

std::optional<std::string> SoundServer::missing_programs() {
  // The search stops at the first program that is absent, so the reason names one program even
  // when several are missing.
  for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl"}) {
    if (!on_path(program)) return std::string(program) + " is not installed";
  }
  return std::nullopt;
}

SoundServer::SoundServer() {
  std::string pattern = (fs::temp_directory_path() / "korvel-sound-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer. On failure `root_` stays empty, and the destructor then has no folder to remove.
  if (::mkdtemp(pattern.data()) == nullptr) {
    problem_ = "no temporary folder";
    return;
  }
  root_ = pattern;
  runtime_ = root_ / "runtime";
  std::error_code ignored;
  fs::create_directories(runtime_, ignored);
  fs::create_directories(root_ / "home", ignored);
  // The runtime folder is for its owner alone, as the XDG rules ask of XDG_RUNTIME_DIR.
  fs::permissions(runtime_, fs::perms::owner_all, ignored);
  bus_ = "unix:path=" + (runtime_ / "bus").string();

  // The wait ends when the socket appears or when the program dies, so a crash does not cost the
  // full 10 s. The check after it tells the two outcomes apart.
  if (!start("dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_}, dbus_) ||
      !wait_until([&] { return fs::exists(runtime_ / "bus") || !dbus_.running(); }, 10s) ||
      !fs::exists(runtime_ / "bus")) {
    problem_ = "dbus-daemon did not start";
    return;
  }
  if (!start("pipewire", {"pipewire"}, pipewire_) ||
      !wait_until([&] { return fs::exists(runtime_ / "pipewire-0") || !pipewire_.running(); }, 10s) ||
      !fs::exists(runtime_ / "pipewire-0")) {
    problem_ = "pipewire did not start";
    return;
  }
  // There is no socket to wait for here, and `start` has already recorded the problem if it fails.
  if (!start("wireplumber", {"wireplumber"}, wireplumber_)) return;
  // The socket can exist before the server answers on it, so a `pactl info` that succeeds is
  // awaited as well.
  if (!start("pipewire-pulse", {"pipewire-pulse"}, pulse_) ||
      !wait_until([&] { return fs::exists(runtime_ / "pulse" / "native") || !pulse_.running(); }, 10s) ||
      !wait_until([&] { return pactl({"info"}); }, 10s)) {
    problem_ = "pipewire-pulse did not start";
    return;
  }
  // The null sink shows up once WirePlumber has seen it; the defaults can be set only then.
  if (!pactl({"load-module", "module-null-sink", std::string("sink_name=") + sink_name}) ||
      !wait_until(
          [&] {
            return pactl({"set-default-sink", sink_name});
          },
          10s) ||
      !wait_until(
          [&] {
            // The monitor source carries the sink's name with a suffix, here korvel_echo.monitor.
            return pactl({"set-default-source", std::string(sink_name) + ".monitor"});
          },
          10s)) {
    problem_ = "the null sink could not be made the default output and input";
    return;
  }
  ready_ = true;
}

SoundServer::~SoundServer() {
  pulse_.stop();
  wireplumber_.stop();
  pipewire_.stop();
  dbus_.stop();
  std::error_code ignored;
  if (!root_.empty()) fs::remove_all(root_, ignored);
}

std::vector<std::string> SoundServer::environment() const {
  return {
      "HOME=" + (root_ / "home").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_RUNTIME_DIR=" + runtime_.string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_,
      "PULSE_SERVER=unix:" + (runtime_ / "pulse" / "native").string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "LANG=C.UTF-8",
  };
}

void SoundServer::enter() const {
  for (const std::string& entry : environment()) {
    const auto equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    // The calling process keeps its own PATH, LANG and HOME. The remaining entries replace
    // whatever it had, so this must run before its sound clients connect.
    if (name == "PATH" || name == "LANG" || name == "HOME") continue;
    ::setenv(name.c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

bool SoundServer::start(const std::string& what, const std::vector<std::string>& argv, Process& process) {
  // The log is named after `what`, and `logs` reads the files back under the same names. A new
  // label must therefore be added to its list too.
  process = start_process(argv, environment(), root_ / (what + ".log"));
  if (process.pid() > 0) return true;
  problem_ = what + " could not be started";
  return false;
}

bool SoundServer::pactl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Process run = start_process(argv, environment(), root_ / "pactl.log");
  const auto status = run.wait_for_exit(5s);
  // A command still running after 5 s gives no status and counts as failed, like one that exits
  // with anything but 0.
  return status && *status == 0;
}

std::string SoundServer::logs() const {
  std::string all;
  for (const char* what : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl"}) {
    all += std::string("--- ") + what + "\n" + read_file(root_ / (std::string(what) + ".log"));
  }
  return all;
}

}  // namespace korvel::testing
