#pragma once
// The update manifest the server publishes: the newest version, its notes and date, and where
// each kind of package is with its signature.
#include "updates/pending_update.hpp"

#include "common/result.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel {

// The largest manifest read; a real one is a few hundred bytes.
inline constexpr std::size_t manifest_size_limit = 64 * 1024;

// Reads a manifest and picks this system's package: the first of `platform_keys` found under
// `platforms`, else the top-level `url` and `signature`. The error says what was wrong.
Result<FoundUpdate> read_manifest(std::string_view text, std::span<const std::string> platform_keys);

// RFC 3339 date and time, as in "2024-05-01T12:30:00Z" or with fractions and an offset.
bool is_rfc3339_date_time(std::string_view text);

// The platform keys this program looks for, most specific first: "linux-ARCH-KIND" (when the
// install kind is known), then "linux-ARCH".
std::vector<std::string> platform_keys(std::string_view kind);

}  // namespace korvel
