#pragma once
// What the program makes of its own command line (deep links are the invites' part).
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

// `--help` (or `-h`) and `--version` are answered without starting anything: the text for
// standard output. Help wins when both are given.
std::optional<std::string> informational_answer(std::span<const std::string> arguments, std::string_view version);

// Started for login: any argument (after the program's own name) is exactly "--autostart".
bool started_for_login(std::span<const std::string> arguments);

}  // namespace korvel
