#pragma once
// The settings in force for the whole run, with the path of their file. Every change is saved
// before it is kept, under one lock, so the settings in force are always the last ones written.
#include "settings/settings.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace korvel {

class SettingsState {
 public:
  SettingsState(std::filesystem::path file, Settings loaded);

  const std::filesystem::path& file() const { return file_; }
  Settings current() const;

  // The page's change: five values from `argument`, `trayNoticeShown` kept as it is. Saved first;
  // only a saved change is kept and then handed to `apply` (outside the lock). The settings now in
  // force, or why the change was refused.
  Result<Settings> change_from_page(const Json& argument, const std::function<void(const Settings&)>& apply);

  // The first close to the tray: saves the settings with `trayNoticeShown` on and keeps them.
  // True only when this call recorded it, so the notice is shown once; a failed save records
  // nothing and the next close tries again.
  bool record_tray_notice();

 private:
  const std::filesystem::path file_;
  mutable std::mutex lock_;
  Settings current_;
};

class CommandBridge;

// `get_settings` and `set_settings`; `apply` acts on the system after a successful change.
void add_settings_commands(CommandBridge& bridge, SettingsState& state, std::function<void(const Settings&)> apply);

}  // namespace korvel
