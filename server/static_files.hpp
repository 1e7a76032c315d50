#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::server {

// Where the website's files come from.
struct SiteFolders {
  std::filesystem::path public_dir;
  std::filesystem::path vendor_dir;     // served under /vendor/
  std::filesystem::path downloads_dir;  // served under /downloads/; empty when there is none
};

// Maps a request target to a file inside one of the served folders, or nothing. Refuses
// anything that could leave its folder: dot segments (also percent-encoded), back-slashes,
// NUL bytes, hidden files, and symbolic links that lead outside.
std::optional<std::filesystem::path> resolve_static_file(const SiteFolders& folders, std::string_view target);

// Percent-decodes a URL path; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

std::string_view mime_type(const std::filesystem::path& file);

}  // namespace korvel::server
