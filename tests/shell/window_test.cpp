// The real program in a private X session: its window, the page it shows, the page bootstrap
// as the page sees it, the settings commands through the bridge, start-up for login and the
// single instance.
#include "result_checks.hpp"
#include "settings/settings.hpp"
#include "virtual_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string program = KORVEL_PROGRAM;
const std::string check_page_program = KORVEL_CHECK_PAGE_PROGRAM;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready()) GTEST_FAIL() << session_.problem();
  }

  // The one visible window titled "Korvel", once it shows.
  std::optional<Window> korvel_window(std::chrono::milliseconds limit = 60s) {
    std::optional<Window> found;
    wait_until(
        [&] {
          const auto windows = session_.visible_windows_named("Korvel");
          if (windows.size() == 1) found = windows.front();
          return found.has_value();
        },
        limit);
    return found;
  }

  std::string property(const Window& window, const char* name) {
    return session_.run({"xprop", "-id", window.id, name});
  }

  // Position of a window in the stacking order (higher is nearer the top), or -1.
  int stacking_position(const std::string& id) {
    const auto windows = session_.visible_windows();
    for (size_t i = 0; i < windows.size(); ++i) {
      if (windows[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }

  fs::path settings_file() const { return session_.config() / "korvel.desktop" / "settings.json"; }

  VirtualSession session_;
};

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The check page reports by navigating to https://report.invalid/?REPORT; the shell hands such
// addresses to the default browser, which in this session is a recorder writing them to a file.
class CheckPageTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    reports_ = session_.root() / "reports.txt";
    const fs::path recorder = session_.root() / "recorder";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << reports_.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    fs::create_directories(session_.data() / "applications");
    std::ofstream(session_.data() / "applications" / "korvel-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
        << "MimeType=x-scheme-handler/https;\nExec=" << recorder.string() << " %u\n";
    std::ofstream(session_.config() / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=korvel-test-recorder.desktop\n";
  }

  // The reports so far, in order.
  std::vector<Json> reports() {
    std::vector<Json> found;
    std::istringstream lines(read_file(reports_));
    const std::string prefix = "https://report.invalid/?";
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(prefix)) continue;
      found.push_back(Json::parse(percent_decode(line.substr(prefix.size())), nullptr, false));
    }
    return found;
  }

  std::vector<Json> wait_for_reports(size_t count) {
    std::vector<Json> found;
    wait_until([&] { return (found = reports()).size() >= count; }, 90s);
    return found;
  }

  fs::path reports_;
};

TEST_F(WindowTest, ShowsTheChatPageInABorderlessWindow) {
  Process korvel = session_.start({program}, {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=/x", "webview2_user_data_folder=/y",
                                              "XWEBVIEW2_BROWSER_EXECUTABLE_FOLDER=/kept"});
  const auto window = korvel_window();
  ASSERT_TRUE(window) << korvel.output();

  EXPECT_NE(session_.run({"xdotool", "getwindowgeometry", window->id}).find("Geometry: 820x700"), std::string::npos);
  EXPECT_NE(property(*window, "WM_NORMAL_HINTS").find("minimum size: 520 by 520"), std::string::npos);
  EXPECT_NE(property(*window, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos) << "no decorations";
  EXPECT_NE(property(*window, "WM_WINDOW_ROLE").find("\"main\""), std::string::npos);

  // The page is drawn once the screenshot holds more than the blank background.
  const fs::path screenshot = fs::path(KORVEL_ARTIFACTS_DIR) / "korvel-window.png";
  fs::create_directories(screenshot.parent_path());
  std::string colours;
  wait_until(
      [&] {
        session_.run({"import", "-window", window->id, screenshot.string()});
        colours = session_.run({"identify", "-format", "%k", screenshot.string()});
        return !colours.empty() && std::stoi(colours) > 16;
      },
      60s);
  EXPECT_GT(colours.empty() ? 0 : std::stoi(colours), 16) << "the page is not drawn: " << screenshot;

  // The web process was started without the variables meant for another platform's web view.
  std::string web_environment;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = read_file(entry.path() / "comm");
    if (name.starts_with("WebKitWebProces") && ::getpgid(std::atoi(entry.path().filename().c_str())) == korvel.pid()) {
      web_environment = read_file(entry.path() / "environ");
    }
  }
  ASSERT_FALSE(web_environment.empty()) << "no web process found";
  EXPECT_EQ(web_environment.find("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=/x"), std::string::npos);
  EXPECT_EQ(web_environment.find("webview2_user_data_folder"), std::string::npos);
  EXPECT_NE(web_environment.find("XWEBVIEW2_BROWSER_EXECUTABLE_FOLDER=/kept"), std::string::npos);

  EXPECT_FALSE(fs::exists(settings_file())) << "starting writes no settings";
  EXPECT_FALSE(fs::exists(session_.config() / "autostart")) << "launch at login is off by default";
}

TEST_F(WindowTest, RegistersLaunchAtLoginAgainAtStart) {
  Settings settings;
  settings.launchAtStartup = true;
  ASSERT_EQ(failure_of(save_settings(settings_file(), settings)), std::nullopt);
  Process korvel = session_.start({program});
  const fs::path entry = session_.config() / "autostart" / "Korvel.desktop";
  EXPECT_TRUE(wait_until([&] { return fs::exists(entry); }, 60s)) << korvel.output();
  EXPECT_NE(read_file(entry).find("\nName=Korvel\n"), std::string::npos);
  EXPECT_NE(read_file(entry).find("\nExec=" + program + " --autostart\n"), std::string::npos) << read_file(entry);
}

TEST_F(CheckPageTest, PageSeesTheGlobalsTheBridgeAndItsPolicy) {
  // The desktop's notification service, and a watch on what reaches it over the session bus.
  Process notifications = session_.start({"/usr/lib/notification-daemon/notification-daemon", "--replace"});
  Process monitor = session_.start({"dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"});
  ASSERT_TRUE(wait_until(
      [&] {
        return session_
                   .run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.Notifications"})
                   .find("boolean true") != std::string::npos;
      },
      20s))
      << notifications.output();
  Process korvel = session_.start({check_page_program});
  const auto found = wait_for_reports(2);
  ASSERT_EQ(found.size(), 2u) << korvel.output();

  const Json globals = {
      {"server", KORVEL_SERVER_ORIGIN}, {"os", "linux"}, {"version", KORVEL_VERSION}, {"bridge", "function"}};
  for (const auto& report : found) {
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(report["globals"], globals) << "defined before the page's first script";
    EXPECT_EQ(report["secureContext"], true);
    EXPECT_EQ(report["digest"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(report["violations"].empty()) << "the script from elsewhere was refused";
    for (const auto& violation : report["violations"]) {
      EXPECT_EQ(violation["blocked"], "http://127.0.0.1:9/elsewhere.js");
      EXPECT_EQ(violation["directive"], "script-src-elem");
    }
    EXPECT_EQ(report["notificationPermission"], "granted");
    // Voice messages can be recorded here: the recorder exists and the microphone is never refused
    // (a machine without one, like this test's, has WebKit answer OverconstrainedError before any
    // permission is asked). Cameras and screens are never handed out.
    EXPECT_EQ(report["recorder"], "function");
    EXPECT_NE(report["microphone"], "NotAllowedError");
    EXPECT_NE(report["microphone"], "deferred") << "a shown window gets an answer";
    EXPECT_NE(report["camera"], "granted");
    EXPECT_NE(report["screen"], "granted");
  }
  EXPECT_EQ(found[0]["phase"], "first-load");
  EXPECT_EQ(found[1]["phase"], "after-reload");

  const Json& first = found[0];
  const Settings defaults;
  Settings changed;
  changed.closeToTray = false;
  changed.privacyBlur = true;
  changed.launchAtStartup = true;
  changed.welcomed = true;
  EXPECT_EQ(first["before"], Json({{"result", settings_to_json(defaults)}}));
  EXPECT_EQ(first["changed"], Json({{"result", settings_to_json(changed)}})) << "trayNoticeShown stays false";
  EXPECT_EQ(first["after"], first["changed"]);
  EXPECT_EQ(first["unknownCommand"], Json({{"error", "unknown command \"open_everything\""}}));
  for (const char* refused : {"missingArgument", "wrongType", "badValue", "extraKey"}) {
    EXPECT_TRUE(first[refused].contains("error") && first[refused]["error"].is_string()) << refused;
  }
  EXPECT_EQ(first["final"], first["changed"]) << "refused changes left the settings alone";
  EXPECT_EQ(first["bridgeAfterOverwrite"], "function");

  EXPECT_EQ(read_file(settings_file()), settings_file_text(changed));
  EXPECT_NE(read_file(session_.config() / "autostart" / "Korvel.desktop")
                .find("\nExec=" + check_page_program + " --autostart\n"),
            std::string::npos)
      << "launch at login was applied";

  EXPECT_TRUE(wait_until(
      [&] {
        const std::string seen = monitor.output();
        return seen.find("\"Check title\"") != std::string::npos && seen.find("\"Check body\"") != std::string::npos;
      },
      10s))
      << "the page's notification reached the notification service: " << monitor.output();

  // A link to a new window opens in the browser; the page gets no window of its own.
  const auto window = korvel_window();
  ASSERT_TRUE(window);
  session_.run({"xdotool", "mousemove", "--window", window->id, "60", "60", "click", "1"});
  EXPECT_TRUE(wait_until([&] { return read_file(reports_).find("/?new-window\n") != std::string::npos; }, 10s))
      << read_file(reports_);
  EXPECT_EQ(session_.visible_windows_named("Korvel").size(), 1u);
  const std::string own_windows =
      session_.run({"xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--pid", std::to_string(korvel.pid())});
  EXPECT_EQ(std::count(own_windows.begin(), own_windows.end(), '\n'), 1) << "the program shows one window only";
}

TEST_F(CheckPageTest, StartedForLoginShowsNoWindowUntilStartedAgain) {
  Process korvel = session_.start({check_page_program, "--autostart"});
  // The page loads and reports while the window stays hidden.
  ASSERT_EQ(wait_for_reports(1).size(), 1u) << korvel.output();
  EXPECT_TRUE(session_.visible_windows_named("Korvel").empty());

  Process second = session_.start({check_page_program});
  EXPECT_EQ(second.wait_for_exit(10s), 0) << second.output();
  EXPECT_TRUE(korvel_window(10s)) << "the second start shows the running program's window";
  EXPECT_TRUE(korvel.running());
}

TEST_F(WindowTest, SecondStartRaisesTheRunningWindowAndEnds) {
  Process korvel = session_.start({program});
  const auto window = korvel_window();
  ASSERT_TRUE(window) << korvel.output();

  Process other = session_.start({"xmessage", "-geometry", "+0+0", "in front"});
  ASSERT_TRUE(wait_until([&] { return !session_.visible_windows_named("xmessage").empty(); }, 10s));
  const std::string other_id = session_.visible_windows_named("xmessage").front().id;
  // On a slow machine the program's own window may still be coming up; put the other on top.
  ASSERT_TRUE(wait_until(
      [&] {
        if (stacking_position(other_id) > stacking_position(window->id)) return true;
        session_.run({"xdotool", "windowraise", other_id});
        return false;
      },
      10s));

  Process second = session_.start({program, "anything", "--autostart"});
  EXPECT_EQ(second.wait_for_exit(10s), 0) << second.output();
  EXPECT_TRUE(wait_until([&] { return stacking_position(window->id) > stacking_position(other_id); }, 10s));
  EXPECT_EQ(session_.visible_windows_named("Korvel").size(), 1u) << "no second window";
  EXPECT_TRUE(korvel.running());
}

TEST_F(WindowTest, RemembersTheWindowsSizeAndPlace) {
  const fs::path state_file = session_.config() / "korvel.desktop" / ".window-state.json";
  {
    Process korvel = session_.start({program});
    const auto window = korvel_window();
    ASSERT_TRUE(window) << korvel.output();
    session_.run({"xdotool", "windowsize", window->id, "700", "600"});
    session_.run({"xdotool", "windowmove", window->id, "50", "60"});
    ASSERT_TRUE(wait_until(
        [&] {
          const auto text = read_file(state_file);
          return text.find("\"width\": 700") != std::string::npos && text.find("\"x\": 50") != std::string::npos;
        },
        10s))
        << read_file(state_file);
    korvel.stop();
  }
  Process korvel = session_.start({program});
  const auto window = korvel_window();
  ASSERT_TRUE(window) << korvel.output();
  const std::string geometry = session_.run({"xdotool", "getwindowgeometry", window->id});
  EXPECT_NE(geometry.find("Position: 50,60"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Geometry: 700x600"), std::string::npos) << geometry;
}

TEST_F(WindowTest, FailedStartUpEndsWithTheFatalMessage) {
  Process korvel = session_.start({program}, {"DISPLAY=:31999"});
  const auto status = korvel.wait_for_exit(20s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_NE(*status, 0);
  EXPECT_NE(korvel.output().find("error while running Korvel"), std::string::npos) << korvel.output();
}

// The tray icon as the desktop's tray reads it: the status notifier item the program exports on
// the session bus, and its menu.
class TrayReader {
 public:
  explicit TrayReader(VirtualSession& session) : session_(session) {}

  std::string property(const std::string& name) {
    return session_.run({"gdbus", "call", "--session", "--dest", "korvel.desktop", "--object-path", item_path,
                         "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name});
  }

  // Presses the menu entry with this text, as the tray does when it is chosen.
  bool choose(const std::string& label) {
    layout = session_.run({"gdbus", "call", "--session", "--dest", "korvel.desktop", "--object-path", menu_path(),
                           "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
    const auto at = layout.find("'label': <'" + label + "'>");
    if (at == std::string::npos) return false;
    const auto start = layout.rfind("<(", at);
    if (start == std::string::npos) return false;
    const std::string id = layout.substr(start + 2, layout.find(',', start) - start - 2);
    session_.run({"gdbus", "call", "--session", "--dest", "korvel.desktop", "--object-path", menu_path(), "--method",
                  "com.canonical.dbusmenu.Event", "--", id, "clicked", "<0>", "0"});
    return true;
  }

 private:
  std::string menu_path() {
    const std::string menu = property("Menu");  // (<objectpath '/…'>,)
    const auto start = menu.find('\'');
    return menu.substr(start + 1, menu.find('\'', start + 1) - start - 1);
  }

  static constexpr const char* item_path = "/org/ayatana/NotificationItem/korvel";
  VirtualSession& session_;

 public:
  std::string layout;  // the menu as last read, for failure messages
};

TEST_F(CheckPageTest, TheTrayFollowsTheUnreadCountAndItsMenuReachesThePage) {
  Process korvel = session_.start({check_page_program});
  ASSERT_EQ(wait_for_reports(2).size(), 2u) << korvel.output();
  TrayReader tray(session_);
  ASSERT_TRUE(wait_until([&] { return tray.property("Status").find("Active") != std::string::npos; }, 20s))
      << tray.property("Status");
  EXPECT_NE(tray.property("Title").find("'Korvel'"), std::string::npos) << tray.property("Title");
  EXPECT_NE(tray.property("IconName").find("'korvel-tray'"), std::string::npos);
  const std::string theme = tray.property("IconThemePath");
  const std::string folder = theme.substr(theme.find('\'') + 1, theme.rfind('\'') - theme.find('\'') - 1);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "korvel-tray.png")) << theme;
  EXPECT_TRUE(fs::exists(fs::path(folder) / "korvel-tray-unread.png"));

  // "Settings" calls the page's korvelOpenSettings, which here sets the next unread count.
  const struct {
    const char* report;
    const char* title;
    const char* icon;
  } steps[] = {
      {"unread-3-{\"result\":null}", "'Korvel: 3 new messages'", "'korvel-tray-unread'"},
      {"unread-1-{\"result\":null}", "'Korvel: 1 new message'", "'korvel-tray-unread'"},
      {"unread-0-{\"result\":null}", "'Korvel'", "'korvel-tray'"},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(tray.choose("Settings")) << tray.layout << tray.property("Menu");
    ASSERT_TRUE(
        wait_until([&] { return percent_decode(read_file(reports_)).find(step.report) != std::string::npos; }, 20s))
        << step.report << ": " << read_file(reports_);
    EXPECT_TRUE(wait_until([&] { return tray.property("Title").find(step.title) != std::string::npos; }, 10s))
        << step.title << ": " << tray.property("Title");
    EXPECT_NE(tray.property("IconName").find(step.icon), std::string::npos) << step.title;
  }

  // A link opened by script reached the default browser, once.
  EXPECT_TRUE(wait_until([&] { return read_file(reports_).find("/?script-window\n") != std::string::npos; }, 20s))
      << read_file(reports_);
  std::this_thread::sleep_for(1s);
  const std::string reports = read_file(reports_);
  EXPECT_EQ(reports.find("/?script-window\n"), reports.rfind("/?script-window\n")) << "opened once";

  // "Quit" with no quit handler on the page ends the program through quit_app.
  ASSERT_TRUE(tray.choose("Quit"));
  EXPECT_EQ(korvel.wait_for_exit(20s), 0) << korvel.output();
  EXPECT_FALSE(fs::exists(folder)) << "the tray's images go with the program";
}

// The real page with the person's settings already made, so no welcome stands in front of it.
class ChatWindowTest : public WindowTest {
 protected:
  void start_with(const Settings& settings) {
    ASSERT_EQ(failure_of(save_settings(settings_file(), settings)), std::nullopt);
    tray_host_ = session_.start_tray_host();
    notifications_ = session_.start({"/usr/lib/notification-daemon/notification-daemon", "--replace"});
    monitor_ = session_.start({"dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"});
    korvel_ = session_.start({program});
    window_ = korvel_window();
    ASSERT_TRUE(window_) << korvel_.output();
    // The page is drawn (more than the blank background), and its scripts have had a moment.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path shot = fs::path(KORVEL_ARTIFACTS_DIR) / ("korvel-" + test + ".png");
    fs::create_directories(shot.parent_path());
    ASSERT_TRUE(wait_until(
        [&] {
          session_.run({"import", "-window", window_->id, shot.string()});
          const std::string colours = session_.run({"identify", "-format", "%k", shot.string()});
          return std::atoi(colours.c_str()) > 16;
        },
        60s));
    std::this_thread::sleep_for(2s);
  }

  void click(int x, int y) {
    session_.run({"xdotool", "mousemove", "--window", window_->id, std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(200ms);
    session_.run({"xdotool", "click", "1"});
  }

  // The page's own close button, at the right end of its title bar. It works once the page's
  // desktop side has wired it, which a loaded machine may take a while to do: pressed again until
  // `done` holds.
  bool close_until(const std::function<bool()>& done) {
    return wait_until(
        [&] {
          if (!session_.visible_windows_named("Korvel").empty()) click(820 - 22, 24);
          return wait_until(done, 3s);
        },
        60s);
  }

  size_t notices() {
    const std::string seen = monitor_.output();
    size_t count = 0;
    for (auto at = seen.find("\"Korvel is still running\""); at != std::string::npos;
         at = seen.find("\"Korvel is still running\"", at + 1)) {
      ++count;
    }
    return count;
  }

  Process tray_host_;
  Process notifications_;
  Process monitor_;
  Process korvel_;
  std::optional<Window> window_;
};

TEST_F(ChatWindowTest, ClosingHidesToTheTrayWithOneNoticeThenQuitsWhenTrayIsOff) {
  Settings settings;
  settings.welcomed = true;
  start_with(settings);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(close_until([&] { return session_.visible_windows_named("Korvel").empty(); }))
      << "closing hides the window";
  EXPECT_TRUE(korvel_.running());
  EXPECT_TRUE(wait_until([&] { return load_settings(settings_file()).trayNoticeShown; }, 10s));
  EXPECT_TRUE(wait_until([&] { return notices() == 1; }, 10s)) << monitor_.output();

  // A second start shows it again; the next close shows no second notice.
  Process second = session_.start({program});
  EXPECT_EQ(second.wait_for_exit(20s), 0) << second.output();
  window_ = korvel_window(20s);
  ASSERT_TRUE(window_);
  ASSERT_TRUE(close_until([&] { return session_.visible_windows_named("Korvel").empty(); }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(notices(), 1u);
  EXPECT_TRUE(korvel_.running());
}

TEST_F(ChatWindowTest, WithoutTheTrayClosingAsksThePageWhichQuitsWhenNoChatIsLost) {
  Settings settings;
  settings.welcomed = true;
  settings.closeToTray = false;
  start_with(settings);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(close_until([&] { return !korvel_.running(); }));
  EXPECT_EQ(korvel_.wait_for_exit(20s), 0) << korvel_.output();
  EXPECT_EQ(notices(), 0u);
}

TEST_F(ChatWindowTest, TheTitleMovesTheWindowAndTheStatusChipDoesNot) {
  Settings settings;
  settings.welcomed = true;
  start_with(settings);
  if (HasFatalFailure()) return;
  const auto position = [&] {
    const std::string geometry = session_.run({"xdotool", "getwindowgeometry", window_->id});
    const auto at = geometry.find("Position: ");
    return at == std::string::npos ? std::string() : geometry.substr(at + 10, geometry.find(' ', at + 10) - at - 10);
  };
  // Pressed at a point of the title bar, moved with the button down, let go.
  const auto drag_from = [&](int x, int y) {
    session_.run(
        {"xdotool", "mousemove", "--window", window_->id, std::to_string(x), std::to_string(y), "mousedown", "1"});
    std::this_thread::sleep_for(1s);  // the page decides, then the shell starts the move
    // In steps, so that a move started late on a busy machine still sees most of them.
    for (int step = 0; step < 5; ++step) {
      session_.run({"xdotool", "mousemove_relative", "--", "30", "18"});
      std::this_thread::sleep_for(300ms);
    }
    session_.run({"xdotool", "mouseup", "1"});
    std::this_thread::sleep_for(500ms);
  };
  session_.run({"xdotool", "windowmove", window_->id, "100", "100"});
  ASSERT_TRUE(wait_until([&] { return position() == "100,100"; }, 10s)) << position();

  drag_from(168, 25);  // the status chip: a press there belongs to the page
  EXPECT_EQ(position(), "100,100");

  drag_from(80, 25);  // the title
  EXPECT_TRUE(wait_until([&] { return position() != "100,100" && !position().empty(); }, 10s)) << position();
}

TEST_F(ChatWindowTest, TheTitleBarAndSettingsInBothThemes) {
  Settings settings;
  settings.welcomed = true;
  start_with(settings);
  if (HasFatalFailure()) return;
  const fs::path folder = KORVEL_ARTIFACTS_DIR;
  // A picture of the window, and how light it is on the whole (0 black … 1 white).
  const auto picture = [&](const std::string& name) {
    const fs::path shot = folder / ("korvel-" + name + ".png");
    session_.run({"import", "-window", window_->id, shot.string()});
    return std::atof(session_.run({"identify", "-format", "%[fx:mean]", shot.string()}).c_str());
  };
  const auto open_settings = [&] {
    click(574, 25);
    std::this_thread::sleep_for(1500ms);
  };
  const auto close_settings = [&] {
    session_.run({"xdotool", "key", "Escape"});
    std::this_thread::sleep_for(1s);
  };
  const double light = picture("title-bar-light");
  open_settings();
  const double light_settings = picture("settings-light");
  close_settings();
  click(650, 25);  // the theme button goes from the system's theme to light, then to dark
  std::this_thread::sleep_for(500ms);
  click(650, 25);
  std::this_thread::sleep_for(1500ms);
  const double dark = picture("title-bar-dark");
  open_settings();
  const double dark_settings = picture("settings-dark");
  EXPECT_GT(light, 0.7);
  EXPECT_LT(dark, 0.3);
  EXPECT_NE(light_settings, light) << "the settings dialog opened";
  EXPECT_NE(dark_settings, dark);
}

}  // namespace
}  // namespace korvel::testing
