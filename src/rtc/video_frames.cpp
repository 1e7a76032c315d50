#include "rtc/video_frames.hpp"

namespace korvel {

namespace {

constexpr std::size_t bytes_per_pixel = 4;

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::optional<VideoFrame> frame_from_rows(std::uint32_t track, std::uint32_t width, std::uint32_t height,
                                          std::size_t stride, std::uint64_t time_us, std::string_view data) {
  if (width == 0 || height == 0 || width > max_frame_side || height > max_frame_side) return std::nullopt;
  const std::size_t row = std::size_t{width} * bytes_per_pixel;
  // The last row needs only its own bytes, not the padding after it.
  if (stride < row || data.size() < stride * (height - 1) + row) return std::nullopt;
  VideoFrame frame{track, width, height, time_us, {}};
  if (stride == row) {
    frame.pixels.assign(data.substr(0, row * height));
    return frame;
  }
  frame.pixels.reserve(row * height);
  for (std::uint32_t y = 0; y < height; ++y) frame.pixels.append(data.substr(y * stride, row));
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
    put_le(packet, frame.pixels.size(), 4);
    put_le(packet, frame.time_us, 8);
    packet += frame.pixels;
  }
  return packet;
}

void FrameMailbox::put(VideoFrame frame) {
  const std::uint32_t track = frame.track;
  const auto [at, added] = waiting_.insert_or_assign(track, std::move(frame));
  if (!added) ++dropped_;
}

std::vector<VideoFrame> FrameMailbox::take() {
  std::vector<VideoFrame> frames;
  frames.reserve(waiting_.size());
  for (auto& [track, frame] : waiting_) frames.push_back(std::move(frame));
  waiting_.clear();
  return frames;
}

}  // namespace korvel
