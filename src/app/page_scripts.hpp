#pragma once
// The short scripts the shell runs in the page to call its callbacks. Every value is written as
// JSON that is also safe inside any script text: nothing but ASCII, and no characters that could
// end a script element or a comment.
#include "json/strict_json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The page's callbacks; a page that has not defined one skips the call.
inline constexpr std::string_view open_settings_callback = "korvelOpenSettings";
inline constexpr std::string_view window_focused_callback = "korvelWindowFocused";
inline constexpr std::string_view open_invite_callback = "korvelOpenInvite";
inline constexpr std::string_view update_available_callback = "korvelUpdateAvailable";
inline constexpr std::string_view request_quit_callback = "korvelRequestQuit";

// `value` as JSON text fit to be pasted into a script.
std::string script_value(const Json& value);

// "window.NAME?.(ARGUMENT)", or "window.NAME?.()" without one. `callback` is one of the names
// above, never outside text.
std::string page_callback_script(std::string_view callback, const std::optional<Json>& argument = std::nullopt);

// Sets or clears the root element's `app-maximized` class, which swaps the page's maximize icon.
std::string maximized_class_script(bool maximized);

// Asks the page to quit: its quit handler when it defined one (it may ask the person first),
// otherwise `quit_app` through the command bridge at once.
std::string quit_request_script();

}  // namespace korvel
