#pragma once
// The short scripts the shell runs in the page to call its callbacks, and the handle they are run
// through. Every value is written as JSON that is also safe inside any script text: nothing but
// ASCII, and no characters that could end a script element or a comment.
#include "json/strict_json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class PageView;

// Runs scripts in the page's main frame from any thread: each is carried out on the main loop, in
// the order given, and the caller never waits. Once the page is gone they are dropped. Copyable.
// Only a PageView hands them out, and `run` is defined beside it (page_view.cpp), since it
// reaches into the web view; the rest of this file is platform-free.
class PageScripts {
 public:
  // `done`, when given, learns on the main thread whether the script ran without an error.
  void run(std::string script, std::function<void(bool ran)> done = nullptr) const;

 private:
  friend class PageView;
  std::weak_ptr<PageView*> page_;
};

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
