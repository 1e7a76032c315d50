#include "settings/system_settings.hpp"

#include "updates/installation.hpp"

#include <system_error>

namespace korvel {

void set_content_protection(GtkWindow*, bool) {}

SystemSettings::SystemSettings(GtkWindow* window, LaunchAtLogin launch_at_login)
    : window_(window), launch_at_login_(std::move(launch_at_login)) {}

void SystemSettings::apply(const Settings& settings) const {
  set_content_protection(window_, settings.blockScreenshots);
  launch_at_login_.bring_in_line(settings.launchAtStartup);
}

LaunchAtLogin user_launch_at_login() {
  std::error_code error;
  const auto running = std::filesystem::canonical("/proc/self/exe", error);
  // Not the running file itself: in a bundle that lies in a version folder, which a later update
  // removes.
  const auto program = error ? std::filesystem::path("korvel")
                             : stable_program(find_installation(running, std::filesystem::path(g_get_user_data_dir()),
                                                                std::filesystem::path(g_get_user_cache_dir())),
                                              running);
  return LaunchAtLogin(std::filesystem::path(g_get_user_config_dir()) / "autostart", program.string());
}

}  // namespace korvel
