#pragma once
// Whether the web view can draw with a graphics card, or would composite every frame in software.
#include <filesystem>

namespace korvel {

// Whether `dri_folder` (normally /dev/dri) holds a DRM render node ("renderD" and digits) this
// process may open for reading and writing. Without one, WebKit's accelerated compositing runs
// on Mesa's software rasterizer, which costs tens of milliseconds of CPU for every frame.
bool has_usable_render_node(const std::filesystem::path& dri_folder);

}  // namespace korvel
