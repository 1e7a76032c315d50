#pragma once
// What a per-user bundle archive may hold, read from tar's own listing before anything is
// unpacked: one top folder "korvel-VERSION/" with plain files, folders and links that all stay
// inside it.
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel {

struct ArchiveEntry {
  char type = '?';  // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, others refused
  std::string name;
  std::string link;  // a link's target
  std::uint64_t size = 0;
};

// Limits on what unpacking may write.
inline constexpr std::uint64_t bundle_unpacked_limit = 1024ull * 1024 * 1024;
inline constexpr std::size_t bundle_entry_limit = 20000;

// Reads `tar --list --verbose --numeric-owner --quoting-style=c` output.
Result<std::vector<ArchiveEntry>> read_tar_listing(std::string_view listing);

// Fails with why, when the entries cannot be unpacked into a fresh folder as the bundle of `version`.
Result<void> check_bundle_entries(const std::vector<ArchiveEntry>& entries, std::string_view version);

// Whether a symbolic link at `link` (a relative path below the unpacking folder) pointing at
// `target` stays inside the top folder `top`.
bool link_stays_inside(std::string_view link, std::string_view target, std::string_view top);

// After unpacking: the same rules for the tree as it lies on disk (a second look that does not
// depend on reading tar's listing right).
Result<void> check_unpacked_tree(const std::filesystem::path& folder, std::string_view top);

}  // namespace korvel
