#pragma once
// The page's commands for the window, the clipboard, the unread count and quitting. The checks and
// texts live here; what happens on screen is behind DesktopActions, which the shell
// carries out on the main thread.
#include "bridge/command_bridge.hpp"
#include "common/result.hpp"
#include "tray/unread.hpp"

#include <cstddef>
#include <string>

namespace korvel {

// The largest text `copy_text` takes, in UTF-8 bytes.
inline constexpr std::size_t copy_text_limit = 1024 * 1024;

class DesktopActions {
 public:
  virtual ~DesktopActions() = default;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  // Runs the close handling exactly as the system's close would.
  virtual void request_close() = 0;
  // Fails with the reason when the clipboard could not take the text.
  virtual Result<void> copy_text(const std::string& text) = 0;
  // Shows a changed unread count; called under the count's lock.
  virtual void show_unread(const UnreadChange& change) = 0;
  // Ends the program with exit status 0.
  virtual void quit() = 0;
};

// Adds copy_text, set_unread, window_action and quit_app.
void add_desktop_commands(CommandBridge& bridge, DesktopActions& actions, UnreadCount& unread);

}  // namespace korvel
