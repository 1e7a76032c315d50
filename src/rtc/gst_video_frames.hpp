#pragma once
// A picture as GStreamer holds it, mapped, as a frame for the page: its I420 planes copied
// without the padding GStreamer may keep between rows.
#include "rtc/video_frames.hpp"

#include <gst/video/video.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// Nothing unless `picture` is I420.
inline std::optional<VideoFrame> frame_of_picture(const GstVideoFrame& picture, std::uint32_t track) {
  const GstVideoInfo* info = &picture.info;
  if (GST_VIDEO_INFO_FORMAT(info) != GST_VIDEO_FORMAT_I420) return std::nullopt;
  std::array<PlaneRows, 3> planes;
  for (guint plane = 0; plane < planes.size(); ++plane) {
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&picture, plane);
    const gint rows = GST_VIDEO_FRAME_COMP_HEIGHT(&picture, plane);
    if (stride <= 0 || rows <= 0) return std::nullopt;
    const auto* data = static_cast<const char*>(GST_VIDEO_FRAME_PLANE_DATA(&picture, plane));
    planes[plane] = {std::string_view(data, static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows)),
                     static_cast<std::size_t>(stride)};
  }
  const GstBuffer* buffer = picture.buffer;
  const std::uint64_t time_us = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) / 1000 : 0;
  return frame_from_planes(track, static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(info)),
                           static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(info)), time_us, planes);
}

}  // namespace korvel
