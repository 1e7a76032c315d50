/*
 * Builds a throwaway Wayland desktop and lets tests steer and inspect it. The constructor writes
 * the configuration files, then starts sway, the bus, PipeWire, WirePlumber, the portal's backend
 * and the portal in that order, because the later ones find the earlier ones through the variables
 * environment() makes from wayland_display_ and bus_. A step that fails leaves its reason in
 * problem_ and ready_ stays false. After that, tests set the chooser's answer with choose() and
 * see the outcome through the bus, pw-dump and the programs' log files.
 */
#include "wayland_session.hpp"

#include "glib/gobject_ptr.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace korvel::testing {

namespace fs = std::filesystem;

namespace {

// sway will not run as root; a test run as root runs it as nobody, whose files it can read.
constexpr uid_t unprivileged = 65534;

// Full paths, as PATH does not usually cover libexec; on_path() takes either form.
constexpr const char* portal_program = "/usr/libexec/xdg-desktop-portal";
constexpr const char* backend_program = "/usr/libexec/xdg-desktop-portal-wlr";

// With the error code given, a missing /dev/dri reads as an empty folder, so the answer is false
// and nothing is thrown.
bool has_render_node() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ignored)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Connects by address, not through GLib's shared session bus, which would follow this process's
// own environment. The message bus flag makes GLib say Hello, without which a bus daemon refuses
// other calls. Null on failure.
GObjectPtr<GDBusConnection> connect_to(const std::string& address) {
  return GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

// A bus call answered within 5 s, or null.
GVariantPtr call_sync(const std::string& address, const char* destination, const char* path, const char* interface,
                      const char* method, GVariant* parameters, const GVariantType* reply) {
  const auto bus = connect_to(address);
  if (!bus) return nullptr;
  // With no auto-start, a service that is not running gives an error at once. A reply of another
  // type than `reply` also ends as null.
  GVariantPtr answer(g_dbus_connection_call_sync(bus.get(), destination, path, interface, method, parameters, reply,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr));
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return answer;
}

}  // namespace

// Collects every absent program before answering, so one message names them all, as in "sway,
// pipewire".
std::optional<std::string> WaylandSession::missing_programs() {
  std::vector<std::string> needed = {"sway", "dbus-daemon", "pipewire", "wireplumber", portal_program, backend_program};
  if (::geteuid() == 0) needed.push_back("setpriv");
  std::string missing;
  for (const auto& program : needed) {
    if (!on_path(program)) missing += (missing.empty() ? "" : ", ") + program;
  }
  if (missing.empty()) return std::nullopt;
  return "a Wayland desktop needs " + missing + " (scripts/deps installs them)";
}

WaylandSession::WaylandSession() {
  // Run as root, the compositor is nobody, who must reach its files: /tmp is open to everyone, a
  // root's own temporary folder need not be.
  const bool as_root = ::geteuid() == 0;
  const fs::path temporary = as_root ? fs::path("/tmp") : fs::temp_directory_path();
  std::string pattern = (temporary / "korvel-wayland-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `pattern` then holds the real name. On failure root_
  // stays empty, which the destructor checks before it removes anything.
  if (::mkdtemp(pattern.data()) == nullptr) {
    problem_ = "cannot make a temporary folder";
    return;
  }
  root_ = pattern;
  runtime_ = root_ / "runtime";
  for (const char* folder : {"home", "config/xdg-desktop-portal-wlr", "runtime"})
    fs::create_directories(root_ / folder);
  // The compositor may be another user: it reads its configuration and makes its socket here.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  // A runtime folder is to be its user's alone, so as root it must also change owner: sway,
  // running as nobody, could not make its socket here otherwise.
  fs::permissions(runtime_, fs::perms::owner_all);
  if (as_root && ::chown(runtime_.c_str(), unprivileged, unprivileged) != 0) {
    problem_ = "cannot hand the runtime folder to nobody";
    return;
  }

  write_file(root_ / "sway.conf", "output " + std::string(output_name) + " resolution " + std::to_string(width) + "x" +
                                      std::to_string(height) + "\n");
  // An answer has to exist before the backend first runs the script. The backend's configuration
  // names only the path, so a later choose() changes the answer without a restart.
  choose(Choice::output);
  write_file(root_ / "config/xdg-desktop-portal-wlr/config",
             "[screencast]\nchooser_type=simple\nchooser_cmd=sh " + (root_ / "choose.sh").string() + "\n");
  // A bus of the session's own, on which nothing is started on demand: every service is started
  // here, with this session's environment.
  write_file(root_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 (runtime_ / "bus").string() +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // Set before the bus runs, so that sway, started first, already has the address in its
  // environment.
  bus_ = "unix:path=" + (runtime_ / "bus").string();

  std::vector<std::string> sway = {"sway", "-c", (root_ / "sway.conf").string()};
  // The command becomes setpriv with its options, then "--", then sway; the "--" keeps sway's own
  // "-c" from being read as an option of setpriv.
  if (as_root) {
    sway.insert(sway.begin(), {"setpriv", "--reuid=" + std::to_string(unprivileged),
                               "--regid=" + std::to_string(unprivileged), "--clear-groups", "--"});
  }
  // Without a GPU render node only the software renderer works; with one, the GPU's renderer
  // gives the DMA-BUF buffers wlroots' portal backend needs to cast.
  const std::string renderer = has_render_node() ? "gles2" : "pixman";
  if (!start("sway", sway, {"WLR_BACKENDS=headless", "WLR_RENDERER=" + renderer, "WLR_LIBINPUT_NO_DEVICES=1"}, sway_))
    return;
  const bool shown = wait_until(
      [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(runtime_, ignored)) {
          const auto name = entry.path().filename().string();
          // The compositor makes a socket such as wayland-1 and a wayland-1.lock beside it; only
          // the socket's name is a display.
          if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) {
            wayland_display_ = name;
            return true;
          }
        }
        // Ends the wait early when sway has died. The result is then true with no display found,
        // hence the second check below.
        return !sway_.running();
      },
      10s);
  if (!shown || wayland_display_.empty()) {
    problem_ = "sway made no Wayland display";
    return;
  }

  // A socket file does not yet show that the daemon answers, so a connection must succeed as well.
  // That also catches a daemon that ended, which the first wait lets through.
  if (!start("dbus-daemon",
             {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (root_ / "bus.conf").string()}, {}, dbus_) ||
      !wait_until([&] { return fs::exists(runtime_ / "bus") || !dbus_.running(); }, 10s) ||
      !wait_until([&] { return static_cast<bool>(connect_to(bus_)); }, 5s)) {
    problem_ = "dbus-daemon did not start";
    return;
  }
  // The file is looked for again after the wait, which is also satisfied when pipewire has ended.
  if (!start("pipewire", {"pipewire"}, {}, pipewire_) ||
      !wait_until([&] { return fs::exists(runtime_ / "pipewire-0") || !pipewire_.running(); }, 10s) ||
      !fs::exists(runtime_ / "pipewire-0")) {
    problem_ = "pipewire did not start";
    return;
  }
  // start() has already set problem_ here.
  if (!start("wireplumber", {"wireplumber"}, {}, wireplumber_)) return;
  // The backend must own its name before the portal starts, since the bus will not launch it when
  // the portal looks for it.
  if (!start("xdg-desktop-portal-wlr", {backend_program, "--loglevel=DEBUG"}, {}, backend_) ||
      !wait_for_name("org.freedesktop.impl.portal.desktop.wlr")) {
    problem_ = "xdg-desktop-portal-wlr did not start";
    return;
  }
  if (!start("xdg-desktop-portal", {portal_program, "-v"}, {}, portal_) ||
      !wait_for_name("org.freedesktop.portal.Desktop")) {
    problem_ = "xdg-desktop-portal did not start";
    return;
  }
  ready_ = true;
}

// Ends the programs in the reverse order of their start, so each goes before those it depends on,
// and all before the folder with their sockets and logs is removed.
WaylandSession::~WaylandSession() {
  portal_.stop();
  backend_.stop();
  wireplumber_.stop();
  pipewire_.stop();
  dbus_.stop();
  sway_.stop();
  std::error_code ignored;
  // Setting the variable to anything, even an empty value, keeps the folder for a look at the
  // logs.
  if (!root_.empty() && !std::getenv("KORVEL_KEEP_TEST_SESSION")) fs::remove_all(root_, ignored);
}

// A fixed list in which only PATH comes from this process, so the person's own desktop does not
// leak in. The display and the bus are added once known: sway itself is started without
// WAYLAND_DISPLAY.
std::vector<std::string> WaylandSession::environment() const {
  std::vector<std::string> env = {
      "HOME=" + (root_ / "home").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_RUNTIME_DIR=" + runtime_.string(),
      "XDG_CURRENT_DESKTOP=sway",
      "XDG_SESSION_TYPE=wayland",
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "LANG=C.UTF-8",
  };
  if (!wayland_display_.empty()) env.push_back("WAYLAND_DISPLAY=" + wayland_display_);
  if (!bus_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
  return env;
}

// Changes this whole process and does not undo it. HOME and PATH stay as they were.
void WaylandSession::enter() const {
  ::unsetenv("DISPLAY");
  for (const auto& setting : environment()) {
    // Splits at the first equals sign only, as the bus address has another one in its value
    // (unix:path=…).
    const auto equals = setting.find('=');
    if (!setting.starts_with("PATH=") && !setting.starts_with("HOME="))
      ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
  }
}

void WaylandSession::choose(Choice choice) const {
  std::error_code ignored;
  // Clears the slow chooser's mark, so that choosing() speaks of the next choice and not of an
  // earlier one.
  fs::remove(root_ / "choosing", ignored);
  switch (choice) {
    case Choice::output:
      return write_file(root_ / "choose.sh", "echo " + std::string(output_name) + "\n");
    case Choice::refusal:
      return write_file(root_ / "choose.sh", "exit 0\n");
    // The mark is made before the pause, which gives a test two seconds to act while the choice is
    // still open.
    case Choice::slow_output:
      return write_file(root_ / "choose.sh", "touch " + (root_ / "choosing").string() + "\nsleep " +
                                                 std::to_string(slow_choice.count()) + "\necho " +
                                                 std::string(output_name) + "\n");
  }
}

// Stays true after the choice is made, until the next choose().
bool WaylandSession::choosing() const { return fs::exists(root_ / "choosing"); }

int WaylandSession::portal_sessions(const std::string& unique_name) const {
  // The portal's object paths name the caller as its unique name without the colon, dots as
  // underscores; each session is a child node there.
  std::string caller = unique_name.substr(1);
  for (char& c : caller) {
    if (c == '.') c = '_';
  }
  const auto path = "/org/freedesktop/portal/desktop/session/" + caller;
  const auto answer = call_sync(bus_, "org.freedesktop.portal.Desktop", path.c_str(),
                                "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"));
  // A call that fails counts as no sessions.
  if (!answer) return 0;
  const char* raw = nullptr;
  g_variant_get(answer.get(), "(&s)", &raw);
  const std::string xml(raw);
  int nodes = 0;
  // Counts child nodes by their opening tag; a root node without a name does not match.
  for (auto at = xml.find("<node name="); at != std::string::npos; at = xml.find("<node name=", at + 1)) ++nodes;
  return nodes;
}

std::optional<std::uint32_t> WaylandSession::pipewire_node(const std::string& name) const {
  std::optional<std::uint32_t> found;
  wait_until(
      [&] {
        const auto listing = root_ / "pw-dump.json";
        std::error_code ignored;
        // Removes the last attempt's listing so that it cannot be taken for the new one.
        fs::remove(listing, ignored);
        Process dump = start_process({"pw-dump"}, environment(), listing);
        if (!dump.wait_for_exit(5s)) return false;
        // Parsing without exceptions turns incomplete or mixed output into a value that is no
        // array, and the next round tries again.
        const auto objects = nlohmann::json::parse(read_file(listing), nullptr, false);
        if (!objects.is_array()) return false;
        for (const auto& object : objects) {
          const auto props = object.value("/info/props"_json_pointer, nlohmann::json::object());
          // Types are written like PipeWire:Interface:Node; objects without properties compare as
          // an empty name.
          if (object.value("type", "").ends_with(":Node") && props.value("node.name", "") == name) {
            found = object.value("id", 0u);
            return true;
          }
        }
        return false;
      },
      10s);
  return found;
}

// The caller owns the returned descriptor and closes it. Programs started later do not inherit it.
int WaylandSession::connect_to_pipewire() const {
  const int remote = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = (runtime_ / "pipewire-0").string();
  if (remote < 0 || path.size() >= sizeof address.sun_path) return -1;
  // copy() adds no terminator; the zeroed address supplies it, as the path is shorter than the
  // field.
  path.copy(address.sun_path, path.size());
  if (::connect(remote, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(remote);
    return -1;
  }
  return remote;
}

// Judged by the backend's log, so it can only turn true after a cast was tried.
bool WaylandSession::backend_cannot_cast() const {
  return read_file(root_ / "xdg-desktop-portal-wlr.log").find("unable to receive a valid format") != std::string::npos;
}

std::string WaylandSession::logs() const {
  std::string all;
  for (const char* name :
       {"sway", "dbus-daemon", "pipewire", "wireplumber", "xdg-desktop-portal-wlr", "xdg-desktop-portal"}) {
    const auto text = read_file(root_ / (std::string(name) + ".log"));
    // Keeps the last 4000 bytes: a log of 9000 is shown from byte 5000.
    all += "---- " + std::string(name) + "\n" + text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  }
  return all;
}

// `what` also names the log file, which logs() and backend_cannot_cast() look up by the same name.
// True says only that a process exists; callers wait for the service itself.
bool WaylandSession::start(const std::string& what, const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra, Process& process) {
  auto env = environment();
  env.insert(env.end(), extra.begin(), extra.end());
  process = start_process(argv, env, root_ / (what + ".log"));
  if (process.pid() > 0) return true;
  problem_ = what + " could not be started";
  return false;
}

bool WaylandSession::wait_for_name(const std::string& name) {
  return wait_until(
      [&] {
        const auto answer = call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
        // Stays false when the call got no answer, so a bus that is slow to reply is simply asked
        // again.
        gboolean owned = FALSE;
        if (answer) g_variant_get(answer.get(), "(b)", &owned);
        return owned == TRUE;
      },
      10s);
}

}  // namespace korvel::testing
