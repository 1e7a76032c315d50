#include "app/launch_arguments.hpp"

#include <algorithm>

namespace korvel {

bool started_for_login(std::span<const std::string> arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a == "--autostart"; });
}

}  // namespace korvel
