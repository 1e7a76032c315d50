/*
 * Parses semantic versions strictly and orders them by the standard's precedence rules. Parsing
 * works from the right: build metadata is cut off at the first plus, then the pre-release at the
 * first hyphen, and what is left must be three numbers. The comparison relies on the parser having
 * refused leading zeros in numeric identifiers.
 */
#include "updates/semantic_version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace korvel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool identifier_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for empty text, so callers that need a digit test for emptiness themselves.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// "0" is accepted and "01" is not; a value above 64 bits gives none.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;  // too large
  return value;
}

// Gives at least one piece and keeps empty ones: "a..b" has an empty middle piece, and empty text
// is one empty piece. That is how "1.0.0-" comes to be refused.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Numeric identifiers sort by value and before alphanumeric ones, which sort as ASCII text.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  // Numeric identifiers are compared as text, so they may be longer than a 64-bit number. "9"
  // sorts before "10" by length; of equal lengths, text order is numeric order.
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  // The tuples compare left to right, so minor counts only when major is equal, and patch only
  // when both are.
  if (const auto order = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      order != 0) {
    return order;
  }
  // A release ranks above any of its pre-releases.
  if (pre_release.empty() || other.pre_release.empty()) {
    if (pre_release.empty() && other.pre_release.empty()) return std::strong_ordering::equal;
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (size_t i = 0; i < std::min(pre_release.size(), other.pre_release.size()); ++i) {
    if (const auto order = compare_identifiers(pre_release[i], other.pre_release[i]); order != 0) return order;
  }
  // With all shared identifiers equal, the longer list is the higher version: 1.0.0-alpha comes
  // before 1.0.0-alpha.1.
  return pre_release.size() <=> other.pre_release.size();
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Cut off before looking for a hyphen, since metadata may contain one: "1.0.0+a-b" has no
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (const auto identifier : split(build, '.')) {
      if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), identifier_character)) {
        return std::nullopt;
      }
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first hyphen starts the pre-release; later ones belong to its identifiers, as in
  // "1.0.0-x-y".
  if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
    for (const auto identifier : split(text.substr(hyphen + 1), '.')) {
      if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), identifier_character)) {
        return std::nullopt;
      }
      // Build metadata has no such rule, so "+001" is accepted while "-001" is not.
      if (all_digits(identifier) && identifier.size() > 1 && identifier.front() == '0') return std::nullopt;
      version.pre_release.emplace_back(identifier);
    }
    text = text.substr(0, hyphen);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace korvel
