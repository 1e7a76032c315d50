#include "settings/system_settings.hpp"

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
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return LaunchAtLogin(std::filesystem::path(g_get_user_config_dir()) / "autostart",
                       error ? std::string("korvel") : executable.string());
}

}  // namespace korvel
