#pragma once
#include "common/result.hpp"

#include <filesystem>
#include <string_view>

namespace korvel {

// Creates the file's folder (and any missing above it), writes the content to a temporary file of
// its own beside it (a dot, the file's name and a unique suffix), syncs it and renames it over the
// file, then syncs the folder, so readers only ever see the old or the new complete content, even
// with several writers. Fails with the system's error description when a step failed; no temporary
// file is left behind either way.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view content);

}  // namespace korvel
