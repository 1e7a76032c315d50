#pragma once
// The tray icon on the desktop's status notifier (AppIndicator): the program's image, or the same
// with the unread dot; the unread text as its title (AppIndicator has no tooltip of its own); a
// menu Show Korvel / Settings / Quit; and the secondary click (a middle click on most hosts),
// AppIndicator's nearest thing to a left click, shows the window.
#include "tray/unread.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace korvel {

struct TrayActions {
  std::function<void()> show;
  std::function<void()> settings;
  std::function<void()> quit;
};

class TrayIcon {
 public:
  // The two images are written as PNG files into a private folder of the user's runtime
  // directory, where the desktop's tray reads them; the folder goes with the icon.
  TrayIcon(const RgbaImage& plain, TrayActions actions);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void show_unread(std::uint32_t count);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace korvel
