#pragma once
// The page's commands for the window, the clipboard, the unread count, quitting and updates. The
// checks and texts live here; what happens on screen is behind DesktopActions, which the shell
// carries out on the main thread.
#include "bridge/command_bridge.hpp"
#include "common/result.hpp"
#include "tray/unread.hpp"
#include "updates/pending_update.hpp"

#include <cstddef>
#include <functional>
#include <optional>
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

// Installs a found update off the main thread; answers only on failure, since success restarts.
using UpdateInstaller = std::function<void(FoundUpdate update, Responder responder)>;

// Adds copy_text, set_unread, window_action and quit_app.
void add_desktop_commands(CommandBridge& bridge, DesktopActions& actions, UnreadCount& unread);

// Adds get_update, install_update and cancel_update, which stops a download under way through
// `cancel` (install_update then rejects with the download's "cancelled").
void add_update_commands(CommandBridge& bridge, const PendingUpdate& pending, UpdateInstaller installer,
                         std::function<void()> cancel = nullptr);

}  // namespace korvel
