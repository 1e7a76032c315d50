#pragma once
// The window's size, position and maximized state, remembered across runs in
// .window-state.json beside the settings file.
#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr int initial_width = 820;
inline constexpr int initial_height = 700;
inline constexpr int minimum_width = 520;
inline constexpr int minimum_height = 520;

struct WindowState {
  int width = initial_width;  // the size when not maximized, in logical pixels
  int height = initial_height;
  std::optional<int> x;  // the position when not maximized; none until known
  std::optional<int> y;
  bool maximized = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

std::filesystem::path window_state_path(const std::filesystem::path& settings_file);

// Empty for anything but a usable file; sizes below the minimum are raised to it.
std::optional<WindowState> read_window_state(std::string_view text);
std::string window_state_text(const WindowState& state);

WindowState load_window_state(const std::filesystem::path& file);
Result<void> save_window_state(const std::filesystem::path& file, const WindowState& state);

struct Rectangle {
  int x, y, width, height;
};

// Whether a window at the remembered position would still be reachable: its top edge, where
// the page's own title bar is, overlaps the area by a useful amount.
bool title_bar_visible(const WindowState& state, const Rectangle& area);

}  // namespace korvel
