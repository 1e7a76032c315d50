/*
 * Checks that window state survives its text form, that unusable text is refused, that a saved
 * place counts only while the title bar can be reached, and where the file lies.
 */
#include "window/window_state.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(WindowState, SurvivesWritingAndReading) {
  // Covers the defaults, a place with a negative coordinate, and a maximized window with no place.
  const WindowState states[] = {
      {},
      {1024, 768, 40, -20, false},
      {600, 900, std::nullopt, std::nullopt, true},
  };
  for (const auto& state : states) EXPECT_EQ(read_window_state(window_state_text(state)), state);
}

TEST(WindowState, RefusesUnusableFilesAndRaisesSmallSizes) {
  EXPECT_EQ(read_window_state(""), std::nullopt);
  EXPECT_EQ(read_window_state("[]"), std::nullopt);
  EXPECT_EQ(read_window_state(R"({"width": 900, "maximized": false})"), std::nullopt);
  EXPECT_EQ(read_window_state(R"({"width": "900", "height": 700, "maximized": false})"), std::nullopt);
  EXPECT_EQ(read_window_state(R"({"width": 900.5, "height": 700, "maximized": false})"), std::nullopt);
  EXPECT_EQ(read_window_state(R"({"width": 900, "height": 700, "maximized": 0})"), std::nullopt);
  // Sizes that are too small are raised, not refused, and a lone x is dropped without losing the
  // rest.
  const auto small = read_window_state(R"({"width": 10, "height": -5, "maximized": false, "x": 3})");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, minimum_width);
  EXPECT_EQ(small->height, minimum_height);
  EXPECT_FALSE(small->x) << "a position needs both coordinates";
  // Too large for a 32-bit int, so it must be refused and not cut down to some other width.
  EXPECT_EQ(read_window_state(R"({"width": 99999999999, "height": 700, "maximized": false})"), std::nullopt);
}

TEST(WindowState, RestoresOnlyWhereTheTitleBarCanBeReached) {
  const Rectangle screen{0, 0, 1280, 1024};
  const auto at = [](int x, int y) { return WindowState{820, 700, x, y, false}; };
  EXPECT_TRUE(title_bar_visible(at(100, 100), screen));
  // 820 wide at -700 leaves 120 pixels on the screen; at -800 only 20 remain, too few.
  EXPECT_TRUE(title_bar_visible(at(-700, 0), screen));
  EXPECT_FALSE(title_bar_visible(at(-800, 0), screen));
  EXPECT_FALSE(title_bar_visible(at(100, -10), screen));
  EXPECT_FALSE(title_bar_visible(at(100, 1000), screen));
  EXPECT_FALSE(title_bar_visible(at(2000, 100), screen));
  // A second screen to the right, spanning 1280 to 3200, holds x 1400.
  EXPECT_TRUE(title_bar_visible(at(1400, 100), {1280, 0, 1920, 1080}));
  // A state without a place has nothing to restore.
  EXPECT_FALSE(title_bar_visible(WindowState{}, screen));
}

TEST(WindowState, LivesBesideTheSettingsFile) {
  EXPECT_EQ(window_state_path("/home/a/.config/korvel.desktop/settings.json"),
            std::filesystem::path("/home/a/.config/korvel.desktop/.window-state.json"));
}

}  // namespace
}  // namespace korvel
