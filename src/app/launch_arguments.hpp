#pragma once
#include <span>
#include <string>

namespace korvel {

// Started for login: any argument (after the program's own name) is exactly "--autostart".
bool started_for_login(std::span<const std::string> arguments);

}  // namespace korvel
