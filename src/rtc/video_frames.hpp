#pragma once
// Video frames on their way from the native side to the page, which draws them in the call
// screen. A packet is one or more frames, each a 24-byte header (little-endian: the track's
// number, width, height and the frame's byte length as unsigned 32-bit numbers, then its time in
// microseconds as an unsigned 64-bit number) followed by the picture as I420 without padding:
// `height` rows of `width` bytes of luma, then the blue and the red difference planes, each
// ⌈height / 2⌉ rows of ⌈width / 2⌉ bytes. That is what the decoder gives and what the page's
// VideoFrame takes, and under half the bytes of RGBA, which is what matters: the app scheme's
// bytes are what a picture costs on its way to the page.
//
// The page draws what is newest: a frame that a newer one of the same track overtakes before the
// page asks is dropped, never queued, so a page that falls behind shows the present picture late
// by at most one frame instead of an ever older one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

inline constexpr std::size_t frame_header_size = 24;
// Larger than any camera or screen a call sends (browsers stop at 4096 as well).
inline constexpr std::uint32_t max_frame_side = 4096;

struct VideoFrame {
  std::uint32_t track = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t time_us = 0;
  std::string pixels;  // the three planes, i420_size(width, height) bytes
};

// The bytes of an I420 picture of that size without padding.
std::size_t i420_size(std::uint32_t width, std::uint32_t height);

// One plane of a picture as a decoder holds it: from its first row on, rows `stride` bytes apart
// (GStreamer may pad them).
struct PlaneRows {
  std::string_view data;
  std::size_t stride = 0;
};

// A frame from the three planes of an I420 picture (luma, blue, red), or nothing when the sizes
// do not fit together: no side may be 0 or above max_frame_side, and each plane must hold its
// rows, a row at least its bytes (the last row needs no padding after it).
std::optional<VideoFrame> frame_from_planes(std::uint32_t track, std::uint32_t width, std::uint32_t height,
                                            std::uint64_t time_us, const std::array<PlaneRows, 3>& planes);

std::string pack_frames(const std::vector<VideoFrame>& frames);

// The size of a camera's preview: the picture fitted into `preview_bounds`, its shape kept (to
// the nearest pixel, at least 1), never enlarged.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
inline constexpr FrameSize preview_bounds{320, 240};
FrameSize preview_size(FrameSize picture);

// The newest frame of each track, waiting for the page.
class FrameMailbox {
 public:
  // Keeps the frame, dropping an older one of the same track that is still waiting.
  void put(VideoFrame frame);
  bool empty() const { return waiting_.empty(); }
  // Every waiting frame, in track order, and the mailbox empty again.
  std::vector<VideoFrame> take();
  // Frames overtaken before the page took them, since the start.
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::map<std::uint32_t, VideoFrame> waiting_;
  std::uint64_t dropped_ = 0;
};

}  // namespace korvel
