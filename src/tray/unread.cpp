#include "tray/unread.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// c × the badge channel + (1 − c) × the old one, kept in 0–255 and truncated.
std::uint8_t blend(double coverage, std::uint8_t badge, std::uint8_t old) {
  const double mixed = coverage * badge + (1.0 - coverage) * old;
  return static_cast<std::uint8_t>(std::clamp(mixed, 0.0, 255.0));
}

}  // namespace

RgbaImage unread_image(const RgbaImage& plain) {
  RgbaImage image = plain;
  if (plain.width == 0 || plain.height == 0) return image;
  const double w = plain.width;
  const double h = plain.height;
  const double r = 0.22 * std::min(w, h);
  const double centre_x = w - r - 0.5;
  const double centre_y = r + 0.5;
  for (std::uint32_t y = 0; y < plain.height; ++y) {
    for (std::uint32_t x = 0; x < plain.width; ++x) {
      const double d = std::hypot(x + 0.5 - centre_x, y + 0.5 - centre_y);
      if (d > r + 0.5) continue;
      const double c = clamp01(r + 0.5 - d);
      std::uint8_t* pixel = &image.pixels[(static_cast<std::size_t>(y) * plain.width + x) * 4];
      pixel[0] = blend(c, badge_red, pixel[0]);
      pixel[1] = blend(c, badge_green, pixel[1]);
      pixel[2] = blend(c, badge_blue, pixel[2]);
      pixel[3] = blend(c, 255, pixel[3]);
    }
  }
  return image;
}

RgbaImage badge_image() {
  RgbaImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)};
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const double d = std::hypot(x + 0.5 - 8.0, y + 0.5 - 8.0);
      std::uint8_t* pixel = &image.pixels[(y * 16 + x) * 4];
      pixel[0] = badge_red;
      pixel[1] = badge_green;
      pixel[2] = badge_blue;
      pixel[3] = static_cast<std::uint8_t>(255.0 * clamp01(7.5 - d));
    }
  }
  return image;
}

std::string unread_title(std::uint32_t count) {
  if (count == 0) return "Korvel";
  if (count == 1) return "Korvel: 1 new message";
  return "Korvel: " + std::to_string(count) + " new messages";
}

}  // namespace korvel
