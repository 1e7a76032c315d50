#pragma once
// Launch at login through an XDG autostart entry named "Korvel" in the user's autostart folder;
// the entry starts the program with `--autostart`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The entry's text: the program quoted as the desktop-entry format requires, then --autostart;
// empty when the program's path cannot be written in an entry.
std::optional<std::string> autostart_entry_text(std::string_view executable);

// One argument of an Exec line, quoted and escaped when it has to be; empty when the argument
// cannot be written there at all (a line break or a control character in it).
std::optional<std::string> exec_argument(std::string_view argument);

class LaunchAtLogin {
 public:
  LaunchAtLogin(std::filesystem::path autostart_folder, std::string executable);

  const std::filesystem::path& entry_file() const { return entry_; }

  // Whether the entry is there; empty when that cannot be told.
  std::optional<bool> is_registered() const;
  // Whether the entry there starts this program for login (its Exec line is this program's).
  bool starts_this_program() const;
  bool register_program() const;
  bool remove_registration() const;

  // Brings the registration in line with the setting: asks first and changes only what differs
  // (an entry that starts another program differs); when the question fails, registers if wanted
  // and leaves things alone otherwise. Failures are left as they are: the setting stays as saved.
  void bring_in_line(bool launch_at_startup) const;

 private:
  std::filesystem::path entry_;
  std::string executable_;
};

}  // namespace korvel
