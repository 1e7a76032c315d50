/*
 * Recognises the program's switches by comparing whole arguments, wherever they stand in the list.
 * Nothing is parsed or rejected: "--help=x" matches no switch and is passed over. run_application
 * prints the informational answer and exits, while the login check decides whether set_up shows
 * the window.
 */
#include "app/launch_arguments.hpp"

#include <algorithm>

namespace korvel {

std::optional<std::string> informational_answer(std::span<const std::string> arguments, std::string_view version) {
  const auto given = [&arguments](std::initializer_list<std::string_view> names) {
    return std::any_of(arguments.begin(), arguments.end(), [&names](const std::string& argument) {
      return std::find(names.begin(), names.end(), argument) != names.end();
    });
  };
  // Help is tested before the version, so "--version -h" prints the help text.
  if (given({"--help", "-h"})) {
    return "Usage: korvel [--autostart] [korvel://join#INVITE]\n"
           "\n"
           "Korvel: a private chat for two, encrypted end to end.\n"
           "\n"
           "  korvel://join#INVITE  open an invite link; a Korvel already running opens it in its window\n"
           "  --autostart           start hidden in the tray, as when starting at login\n"
           "  -h, --help            show this help and exit\n"
           "  --version             show the version and exit\n";
  }
  if (given({"--version"})) return "Korvel " + std::string(version) + "\n";
  return std::nullopt;
}

bool started_for_login(std::span<const std::string> arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a == "--autostart"; });
}

}  // namespace korvel
