// The remembered window state: only a usable file is taken, sizes come out within what the
// toolkit can show, a position is both coordinates or none, and the program's own file of what it
// read reads back the same.
#include "window/window_state.hpp"
#include "check.hpp"
#include "json/strict_json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace {

using korvel::Json;
using korvel::fuzz::require;

bool is_coordinate(const Json& object, const char* key) {
  const auto item = object.find(key);
  if (item == object.end() || !item->is_number_integer()) return false;
  const auto value = item->get<std::int64_t>();
  return value >= std::numeric_limits<int>::min() / 2 && value <= std::numeric_limits<int>::max() / 2;
}

bool usable(const korvel::Result<Json>& json) {
  if (!json || !json->is_object()) return false;
  const Json& object = *json;
  const auto maximized = object.find("maximized");
  return is_coordinate(object, "width") && is_coordinate(object, "height") && maximized != object.end() &&
         maximized->is_boolean();
}

// Monitors as a desktop reports them: one, two side by side, one left of the origin.
constexpr std::array<korvel::Rectangle, 3> areas{{{0, 0, 1920, 1080}, {0, 0, 5120, 1440}, {-2560, 0, 2560, 1440}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = korvel::read_window_state(text);
  require(state.has_value() == usable(korvel::read_strict_json(text)), "accepted exactly when usable");
  if (!state) return 0;

  require(state->width >= korvel::minimum_width && state->width <= 32767, "width within what can be shown");
  require(state->height >= korvel::minimum_height && state->height <= 32767, "height within what can be shown");
  require(state->x.has_value() == state->y.has_value(), "a position is both coordinates or none");
  for (const auto& area : areas) (void)korvel::title_bar_visible(*state, area);

  const auto again = korvel::read_window_state(korvel::window_state_text(*state));
  require(again && *again == *state, "the written state reads back the same");
  return 0;
}
