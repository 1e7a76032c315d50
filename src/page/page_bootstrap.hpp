#pragma once
// What the page is given before any of its own scripts runs, and the policy it runs under.
#include "common/app_origin.hpp"

#include <string>
#include <string_view>

namespace korvel {

// Where the page posts raw commands: this path followed by the command's name.
inline constexpr std::string_view raw_command_path = "/ipc/";

// The name of the script message handler that carries the command bridge.
inline constexpr std::string_view bridge_handler_name = "korvelBridge";

// The one-line script defining __KORVEL_SERVER__, __KORVEL_OS__ and __KORVEL_VERSION__, each
// value written as a JSON string literal.
std::string page_globals_script(std::string_view server_origin, std::string_view os, std::string_view version);

// Defines window.__KORVEL_IPC__.invoke(command, args) → promise of the result, rejected with
// the error text.
std::string command_bridge_script();

// Moves the window by the page's title bar: on a primary press (click count 1 or 2), walks from the
// pressed element up to the first clickable or marked one and decides by its `data-window-drag`
// marker; a drag posts "move" or "toggle-maximize" to the script message handler named
// `handler_name` and takes the press from the page. Main frame only, before the page's scripts.
std::string window_drag_script(std::string_view handler_name);

// Tells the script message handler named `handler_name` when the page's load event has fired:
// only then have the page's own scripts (modules included) run and defined its callbacks. WebKit's
// own "finished" comes earlier, once the document is parsed. Main frame only, before the page's
// scripts.
std::string page_loaded_script(std::string_view handler_name);

// The content security policy sent with every response of the app origin: the page may also
// connect to the server at `server_origin` and to its signaling socket.
std::string app_content_security_policy(std::string_view server_origin);

}  // namespace korvel
