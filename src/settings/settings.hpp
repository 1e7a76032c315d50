#pragma once
// The six on/off settings of the desktop program and their file, settings.json.
#include "common/result.hpp"
#include "json/strict_json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

struct Settings {
  bool closeToTray = true;
  bool blockScreenshots = true;
  bool privacyBlur = false;
  bool launchAtStartup = false;
  bool welcomed = false;
  bool trayNoticeShown = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// An object whose members each name one of the six keys at most once with a boolean value;
// missing keys take their defaults. Anything else is refused with a reason.
Result<Settings> read_settings(const Json& value);

// The file's bytes read by the same rules, plus valid UTF-8 and nothing but JSON whitespace around
// the object.
Result<Settings> read_settings_text(std::string_view bytes);

Json settings_to_json(const Settings& settings);

// Pretty-printed: one member per line in the order of the fields, no line break at the end.
std::string settings_file_text(const Settings& settings);

// `folder`/korvel.desktop/settings.json, or the bare relative name when there is no folder.
std::filesystem::path settings_file_path(const std::optional<std::filesystem::path>& config_folder);

// The settings from the file, or all defaults when it is missing, unreadable or unusable.
// Never writes anything.
Settings load_settings(const std::filesystem::path& file);

// Writes the file atomically (see write_file_atomically); fails with the reason when that failed.
Result<void> save_settings(const std::filesystem::path& file, const Settings& settings);

}  // namespace korvel
