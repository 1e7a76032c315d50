#include "settings/settings.hpp"

#include "settings/atomic_file.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

namespace korvel {

namespace {

using Member = bool Settings::*;

// The order of the file's keys.
constexpr std::array<std::pair<std::string_view, Member>, 6> members{{
    {"closeToTray", &Settings::closeToTray},
    {"blockScreenshots", &Settings::blockScreenshots},
    {"privacyBlur", &Settings::privacyBlur},
    {"launchAtStartup", &Settings::launchAtStartup},
    {"welcomed", &Settings::welcomed},
    {"trayNoticeShown", &Settings::trayNoticeShown},
}};

const Member* find_member(std::string_view key) {
  for (const auto& [name, member] : members) {
    if (name == key) return &member;
  }
  return nullptr;
}

}  // namespace

Result<Settings> read_settings(const Json& value) {
  if (!value.is_object()) return Failure{"settings must be a JSON object"};
  Settings settings;
  for (const auto& [key, item] : value.items()) {
    const Member* member = find_member(key);
    if (member == nullptr) return Failure{"unknown setting \"" + key + "\""};
    if (!item.is_boolean()) return Failure{"setting \"" + key + "\" must be true or false"};
    settings.*(*member) = item.get<bool>();
  }
  return settings;
}

Result<Settings> read_settings_text(std::string_view bytes) {
  const auto json = read_strict_json(bytes);
  if (!json) return Failure{json.error()};
  return read_settings(*json);
}

Json settings_to_json(const Settings& settings) {
  Json out = Json::object();
  for (const auto& [name, member] : members) out[std::string(name)] = settings.*member;
  return out;
}

std::string settings_file_text(const Settings& settings) {
  std::string text = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [name, member] = members[i];
    text += "  \"";
    text += name;
    text += "\": ";
    text += settings.*member ? "true" : "false";
    text += i + 1 < members.size() ? ",\n" : "\n";
  }
  return text + "}";
}

std::filesystem::path settings_file_path(const std::optional<std::filesystem::path>& config_folder) {
  if (!config_folder || config_folder->empty()) return "settings.json";
  return *config_folder / "korvel.desktop" / "settings.json";
}

Settings load_settings(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {};
  const auto read = read_settings_text(bytes);
  return read ? *read : Settings{};
}

Result<void> save_settings(const std::filesystem::path& file, const Settings& settings) {
  return write_file_atomically(file, settings_file_text(settings));
}

}  // namespace korvel
