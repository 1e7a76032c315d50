#pragma once
// Serves the embedded files under the app origin, a scheme of our own that the web view treats
// as secure (so the page is a secure context and has Web Crypto).
#include "bridge/raw_commands.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace korvel {

// Serves the files, and answers POSTs to raw_command_path from the app origin with `raw`. Both
// arguments must outlive the context.
void register_app_scheme(WebKitWebContext* context, const std::string& content_security_policy, const RawCommands& raw);

}  // namespace korvel
