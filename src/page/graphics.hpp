#pragma once
// Whether the web view can draw with a graphics card, or would composite every frame in software.
#include <filesystem>

namespace korvel {

// Whether `dri_folder` (normally /dev/dri) holds a DRM render node ("renderD" and digits) this
// process may open for reading and writing. Without one, WebKit's accelerated compositing runs
// on Mesa's software rasterizer, which costs the web process a great deal of CPU for every frame
// (bench/README.md, "Desktop program's native link").
bool has_usable_render_node(const std::filesystem::path& dri_folder);

}  // namespace korvel
