#pragma once
// What the unread count looks like: the tray's image with a dot in its top right corner, the
// taskbar's disc, the tray's title text, and when to ask for the person's attention.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korvel {

// RGBA pixels, row by row from the top, 4 bytes each.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  bool operator==(const RgbaImage&) const = default;
};

// The badge colour: red 0xEF, green 0x44, blue 0x44, opaque.
inline constexpr std::uint8_t badge_red = 0xEF;
inline constexpr std::uint8_t badge_green = 0x44;
inline constexpr std::uint8_t badge_blue = 0x44;

// The plain image with a dot of radius 0.22 × its shorter side blended into the top right corner,
// touching both edges, with a one-pixel soft edge. An empty image stays as it is.
RgbaImage unread_image(const RgbaImage& plain);

// 16 × 16 pixels of the badge colour whose alpha draws a disc of radius 7.5 around (8, 8).
RgbaImage badge_image();

// "Korvel", "Korvel: 1 new message", "Korvel: N new messages".
std::string unread_title(std::uint32_t count);

// What one `set_unread` changes.
struct UnreadChange {
  std::uint32_t count = 0;
  std::uint32_t previous = 0;

  bool unread() const { return count > 0; }
  // The person is asked to look only when the count grew, and only if the window is not focused.
  bool wants_attention() const { return count > previous; }
};

// The last count given, behind its lock; `set` runs `apply` under that lock so changes are shown
// in the order they were made.
class UnreadCount {
 public:
  template <typename Apply>
  void set(std::uint32_t count, Apply&& apply) {
    std::lock_guard guard(lock_);
    const UnreadChange change{count, count_};
    count_ = count;
    apply(change);
  }

  std::uint32_t get() const {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  mutable std::mutex lock_;
  std::uint32_t count_ = 0;
};

}  // namespace korvel
