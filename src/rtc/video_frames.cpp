/*
 * Turns decoded I420 pictures into tightly packed frames, keeps the latest one per track, and
 * serialises a batch into one byte string. Planes are checked and stripped of padding first, so
 * the packer can copy the pixels as they are. The mailbox in between takes no lock, so threads
 * sharing one must take turns by their own means.
 */
#include "rtc/video_frames.hpp"

#include <algorithm>

namespace korvel {

namespace {

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

FrameSize preview_size(FrameSize picture) {
  if (picture.width == 0 || picture.height == 0) return {};
  if (picture.width <= preview_bounds.width && picture.height <= preview_bounds.height) return picture;
  // Whichever side is the tighter fit sets the scale; the other side follows, rounded.
  const std::uint64_t w = picture.width;
  const std::uint64_t h = picture.height;
  // Compares the two shapes by cross-multiplying, in 64 bits so that large sides cannot overflow.
  // 1920x1080 gives 460800 >= 345600, so the width becomes 320 and the height (345600 + 960) /
  // 1920 = 180.
  if (w * preview_bounds.height >= h * preview_bounds.width) {
    const auto height = static_cast<std::uint32_t>((h * preview_bounds.width + w / 2) / w);
    return {preview_bounds.width, std::max<std::uint32_t>(height, 1)};
  }
  const auto width = static_cast<std::uint32_t>((w * preview_bounds.height + h / 2) / h);
  return {std::max<std::uint32_t>(width, 1), preview_bounds.height};
}

std::size_t i420_size(std::uint32_t width, std::uint32_t height) {
  // Odd sides round up: 5x3 has 3x2 chroma planes, so 15 + 2 * 6 = 27 bytes.
  const std::size_t chroma = std::size_t{(width + 1) / 2} * ((height + 1) / 2);
  return std::size_t{width} * height + 2 * chroma;
}

std::optional<VideoFrame> frame_from_planes(std::uint32_t track, std::uint32_t width, std::uint32_t height,
                                            std::uint64_t time_us, const std::array<PlaneRows, 3>& planes) {
  if (width == 0 || height == 0 || width > max_frame_side || height > max_frame_side) return std::nullopt;
  VideoFrame frame{track, width, height, time_us, {}};
  frame.pixels.reserve(i420_size(width, height));
  for (std::size_t index = 0; index < planes.size(); ++index) {
    const auto& [data, stride] = planes[index];
    const std::size_t row = index == 0 ? width : (width + 1) / 2;
    const std::size_t rows = index == 0 ? height : (height + 1) / 2;
    // This keeps the copies below inside the data. With stride 8, row 5 and 3 rows, 8 * 2 + 5 = 21
    // bytes are enough.
    if (stride < row || data.size() < stride * (rows - 1) + row) return std::nullopt;
    if (stride == row) {
      frame.pixels.append(data.substr(0, row * rows));
      continue;
    }
    for (std::size_t y = 0; y < rows; ++y) frame.pixels.append(data.substr(y * stride, row));
  }
  return frame;
}

std::string pack_frames(const std::vector<VideoFrame>& frames) {
  std::size_t size = 0;
  for (const auto& frame : frames) size += frame_header_size + frame.pixels.size();
  std::string packet;
  packet.reserve(size);
  for (const auto& frame : frames) {
    put_le(packet, frame.track, 4);
    put_le(packet, frame.width, 4);
    put_le(packet, frame.height, 4);
    // A frame of the largest allowed size has 25165824 bytes, which fits the 32-bit field.
    put_le(packet, frame.pixels.size(), 4);
    put_le(packet, frame.time_us, 8);
    packet += frame.pixels;
  }
  return packet;
}

void FrameMailbox::put(VideoFrame frame) {
  const std::uint32_t track = frame.track;
  const auto [at, added] = waiting_.insert_or_assign(track, std::move(frame));
  // Nothing was added, so a waiting frame was overwritten.
  if (!added) ++dropped_;
}

std::vector<VideoFrame> FrameMailbox::take() {
  std::vector<VideoFrame> frames;
  frames.reserve(waiting_.size());
  for (auto& [track, frame] : waiting_) frames.push_back(std::move(frame));
  // The moved-from frames are still in the map until this clears them.
  waiting_.clear();
  return frames;
}

}  // namespace korvel
