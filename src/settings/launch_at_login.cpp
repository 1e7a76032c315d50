/*
 * Keeps a Korvel.desktop entry in the autostart folder in step with a launch-at-startup choice.
 * The entry on disk is the only record of registration, so each query looks there again.
 * exec_argument escapes the program path both for writing the entry and for checking it, so the
 * two texts can be compared directly.
 */
#include "settings/launch_at_login.hpp"

#include "settings/atomic_file.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace korvel {

std::optional<std::string> exec_argument(std::string_view argument) {
  bool needs_quotes = argument.empty();
  std::string escaped;
  for (const char c : argument) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      case ' ':
      case '\'':
      case '>':
      case '<':
      case '~':
      case '|':
      case '&':
      case ';':
      case '*':
      case '?':
      case '#':
      case '(':
      case ')':
        needs_quotes = true;
        escaped += c;
        break;
      case '"':
      case '`':
      case '$':
      case '\\':
        needs_quotes = true;
        escaped += '\\';
        escaped += c;
        break;
      case '%':
        // A field code starts with %; a literal one is doubled.
        escaped += "%%";
        break;
      default:
        escaped += c;
    }
  }
  std::string quoted = needs_quotes ? "\"" + escaped + "\"" : escaped;
  // The Exec value is also a desktop-entry string, in which a backslash is itself escaped.
  std::string out;
  // Doubles the backslashes the first pass added too: a$b becomes "a\$b" in quotes, then "a\\$b".
  for (const char c : quoted) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

std::optional<std::string> autostart_entry_text(std::string_view executable) {
  const auto program = exec_argument(executable);
  if (!program) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Korvel\n"
         "Comment=Private chat for two\n"
         "Exec=" +
         *program +
         " --autostart\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

LaunchAtLogin::LaunchAtLogin(std::filesystem::path autostart_folder, std::string executable)
    : entry_(std::move(autostart_folder) / "Korvel.desktop"), executable_(std::move(executable)) {}

std::optional<bool> LaunchAtLogin::is_registered() const {
  std::error_code error;
  const bool present = std::filesystem::exists(entry_, error);
  if (error) return std::nullopt;
  return present;
}

bool LaunchAtLogin::register_program() const {
  const auto text = autostart_entry_text(executable_);
  return text && write_file_atomically(entry_, *text).ok();
}

// An entry that is already absent counts as success, since remove sets no error for it.
bool LaunchAtLogin::remove_registration() const {
  std::error_code error;
  std::filesystem::remove(entry_, error);
  return !error;
}

bool LaunchAtLogin::starts_this_program() const {
  const auto program = exec_argument(executable_);
  if (!program) return false;
  std::ifstream entry(entry_);
  for (std::string line; std::getline(entry, line);) {
    // The first Exec line decides. It must match what autostart_entry_text writes exactly, so
    // change both together.
    if (line.starts_with("Exec=")) return line == "Exec=" + *program + " --autostart";
  }
  return false;
}

void LaunchAtLogin::bring_in_line(bool launch_at_startup) const {
  const auto registered = is_registered();
  if (launch_at_startup) {
    // An unknown state (nullopt) leads to a write here, but below it leaves the entry alone.
    if (!registered || !*registered || !starts_this_program()) register_program();
  } else if (registered && *registered) {
    remove_registration();
  }
}

}  // namespace korvel
