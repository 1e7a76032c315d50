// The settings file as the program loads it: accepted only as an object of known keys with
// true or false values, and whatever is accepted is what the program writes back and reads again.
#include "settings/settings.hpp"
#include "check.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using korvel::Json;
using korvel::fuzz::require;

// Written out apart from the settings reader, so a setting added there must be added here too, or
// a file that uses it is accepted against expectation.
constexpr std::array<std::string_view, 6> known_keys{"closeToTray",     "blockScreenshots", "privacyBlur",
                                                     "launchAtStartup", "welcomed",         "trayNoticeShown"};

// An empty object passes, as every setting may be left to its default. One unknown key, or a 1 in
// place of true, is enough to fail.
bool only_known_booleans(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    bool known = false;
    for (auto name : known_keys) known = known || key == name;
    if (!known || !item.is_boolean()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = korvel::read_settings_text(text);
  const auto json = korvel::read_strict_json(text);
  const bool expected = json && only_known_booleans(*json);
  require(read.ok() == expected, "accepted exactly when strict JSON of known boolean settings");
  if (!read) {
    require(!read.error().empty(), "a refusal says why");
    return 0;
  }

  const korvel::Settings& settings = *read;
  const Json written = korvel::settings_to_json(settings);
  const korvel::Settings defaults;
  const Json default_values = korvel::settings_to_json(defaults);
  for (auto name : known_keys) {
    const std::string key(name);
    // For {"welcomed": true} the file decides welcomed and the defaults decide the other five. The
    // contains test must come first, because json is const and cannot be indexed by an absent key.
    const Json& wanted = json->contains(key) ? (*json)[key] : default_values[key];
    require(written[key] == wanted, "each setting is the file's value or its default");
  }

  // This goes through the text the program would save, so writer and reader are checked together.
  const auto again = korvel::read_settings_text(korvel::settings_file_text(settings));
  require(again && *again == settings, "the written file reads back the same settings");
  return 0;
}
