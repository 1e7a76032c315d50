#pragma once
// The origin the desktop program serves the page from: the program names it in its own policy,
// and the signaling server lets sockets from it in.
#include <string_view>

namespace korvel {

// The scheme of the app origin; the page is served as app_origin + "/".
inline constexpr std::string_view app_scheme = "korvel-app";
inline constexpr std::string_view app_origin = "korvel-app://localhost";

}  // namespace korvel
