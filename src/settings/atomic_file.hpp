#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Creates the file's folder (and any missing above it), writes the content to the file's name
// plus ".tmp" and renames that over the file, so readers only ever see the old or the new
// complete content. The system's error description when a step failed.
std::optional<std::string> write_file_atomically(const std::filesystem::path& file, std::string_view content);

}  // namespace korvel
