#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after a hyphen, optional build
// metadata after a plus sign) and their order: pre-releases come before their release, build
// metadata does not count.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // its dot-separated identifiers
  std::string build;                     // kept, never compared

  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

// Strict: no leading "v", no leading zeros in numbers, no empty identifiers, no spaces.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace korvel
