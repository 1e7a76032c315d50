#pragma once
// Whether the desktop has somewhere to show the tray icon: a status notifier host (the panels of
// KDE, Xfce, Cinnamon, GNOME with its AppIndicator extension …) or an XEmbed system tray, which
// AppIndicator falls back to. Plain GNOME has neither, and a window hidden there could only be
// brought back by starting the program again.
namespace korvel {

// Asked of the session bus and the display each time; a question that fails counts as no host.
bool tray_host_present();

}  // namespace korvel
