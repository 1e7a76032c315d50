/*
 * Turns the window's remembered state into JSON text and back, and decides whether a remembered
 * position can be reached on a given area. Loading goes from the file through the strict parser to
 * clamped sizes, and ends in the defaults when the file can't be opened or its text isn't usable.
 * Saving hands the whole text to the atomic file writer.
 */
#include "window/window_state.hpp"

#include "json/strict_json.hpp"
#include "settings/atomic_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

namespace korvel {

namespace {

constexpr int largest_size = 32767;  // what X11 and the toolkit can take

std::optional<int> read_int(const Json& object, const char* key) {
  const auto item = object.find(key);
  if (item == object.end() || !item->is_number_integer()) return std::nullopt;
  const auto value = item->get<std::int64_t>();
  // Half the range leaves room for the sums in title_bar_visible: an x of 1073741823 plus a width
  // of 32767 still fits an int.
  if (value < std::numeric_limits<int>::min() / 2 || value > std::numeric_limits<int>::max() / 2) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::filesystem::path window_state_path(const std::filesystem::path& settings_file) {
  return settings_file.parent_path() / ".window-state.json";
}

std::optional<WindowState> read_window_state(std::string_view text) {
  const auto read = read_strict_json(text);
  if (!read || !read->is_object()) return std::nullopt;
  const Json& object = *read;
  const auto width = read_int(object, "width");
  const auto height = read_int(object, "height");
  const auto maximized = object.find("maximized");
  if (!width || !height || maximized == object.end() || !maximized->is_boolean()) return std::nullopt;
  WindowState state;
  state.width = std::clamp(*width, minimum_width, largest_size);
  state.height = std::clamp(*height, minimum_height, largest_size);
  state.maximized = maximized->get<bool>();
  state.x = read_int(object, "x");
  state.y = read_int(object, "y");
  // One coordinate alone is dropped, so a position is either whole or absent.
  if (!state.x || !state.y) state.x.reset(), state.y.reset();
  return state;
}

std::string window_state_text(const WindowState& state) {
  Json object = {{"width", state.width}, {"height", state.height}, {"maximized", state.maximized}};
  if (state.x && state.y) {
    object["x"] = *state.x;
    object["y"] = *state.y;
  }
  return object.dump(2) + "\n";
}

WindowState load_window_state(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return read_window_state(text).value_or(WindowState{});
}

Result<void> save_window_state(const std::filesystem::path& file, const WindowState& state) {
  return write_file_atomically(file, window_state_text(state));
}

bool title_bar_visible(const WindowState& state, const Rectangle& area) {
  if (!state.x || !state.y) return false;
  constexpr int reachable = 48;  // enough of the title bar to grab
  const int left = std::max(*state.x, area.x);
  const int right = std::min(*state.x + state.width, area.x + area.width);
  const bool top_inside = *state.y >= area.y && *state.y + reachable <= area.y + area.height;
  // With an area starting at 0 and a width of 820, x = -780 leaves 40 pixels in view, which is too
  // few; x = -772 leaves 48, which is just enough.
  return top_inside && right - left >= reachable;
}

}  // namespace korvel
