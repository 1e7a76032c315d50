#include "settings/settings_state.hpp"

#include "bridge/command_bridge.hpp"

namespace korvel {

SettingsState::SettingsState(std::filesystem::path file, Settings loaded) : file_(std::move(file)), current_(loaded) {}

Settings SettingsState::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

Result<Settings> SettingsState::change_from_page(const Json& argument,
                                                 const std::function<void(const Settings&)>& apply) {
  const auto read = read_settings(argument);
  if (!read) return read;
  Settings next = *read;
  {
    std::lock_guard guard(lock_);
    // Only the shell decides whether the tray notice has been shown.
    next.trayNoticeShown = current_.trayNoticeShown;
    if (const auto saved = save_settings(file_, next); !saved) return Failure{saved.error()};
    current_ = next;
  }
  if (apply) apply(next);
  return next;
}

bool SettingsState::record_tray_notice() {
  std::lock_guard guard(lock_);
  if (current_.trayNoticeShown) return false;
  Settings next = current_;
  next.trayNoticeShown = true;
  if (!save_settings(file_, next)) return false;
  current_ = next;
  return true;
}

void add_settings_commands(CommandBridge& bridge, SettingsState& state, std::function<void(const Settings&)> apply) {
  bridge.add("get_settings", {},
             [&state](const Json&, Responder responder) { responder.resolve(settings_to_json(state.current())); });
  bridge.add("set_settings", {{"settings", ArgumentType::object}},
             [&state, apply = std::move(apply)](const Json& args, Responder responder) {
               const auto change = state.change_from_page(args.at("settings"), apply);
               if (!change) return responder.reject(change.error());
               responder.resolve(settings_to_json(*change));
             });
}

}  // namespace korvel
