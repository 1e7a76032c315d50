#include "page/graphics.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace korvel {

namespace {

bool is_render_node_name(const std::string& name) {
  constexpr std::string_view prefix = "renderD";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool has_usable_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  // No folder means no DRM driver at all; a folder that cannot be read, none we may use.
  for (std::filesystem::directory_iterator entry(dri_folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (!is_render_node_name(entry->path().filename().string())) continue;
    if (::access(entry->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace korvel
