#pragma once
// Applies the two settings that act on the system: content protection of the window and launch
// at login. Failures are ignored; the settings stay as saved.
#include "settings/launch_at_login.hpp"
#include "settings/settings.hpp"

#include <gtk/gtk.h>

namespace korvel {

// X11 and Wayland give a window no way to keep itself out of screenshots or screen sharing,
// so on Linux this has nothing to act on.
void set_content_protection(GtkWindow* window, bool protect);

class SystemSettings {
 public:
  SystemSettings(GtkWindow* window, LaunchAtLogin launch_at_login);
  void apply(const Settings& settings) const;

 private:
  GtkWindow* window_;
  LaunchAtLogin launch_at_login_;
};

// The XDG autostart entry for this program, in the user's configuration folder.
LaunchAtLogin user_launch_at_login();

}  // namespace korvel
