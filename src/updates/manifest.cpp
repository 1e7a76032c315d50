/*
 * Turns manifest text into one FoundUpdate, or a Failure that says what is wrong. The text passes
 * a size check, then strict JSON parsing, then checks of version, notes, date and packages in that
 * order. Entries under `platforms` are all checked before one is picked, so a malformed entry for
 * another system fails the whole manifest. The url and signature are copied as text; no signature
 * is verified here.
 */
#include "updates/manifest.hpp"

#include "json/strict_json.hpp"
#include "updates/semantic_version.hpp"

#include <algorithm>

namespace korvel {

namespace {

// The length test comes first, so a range past the end is false instead of a read outside the
// text.
bool digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  return std::all_of(text.begin() + at, text.begin() + at + count, [](char c) { return c >= '0' && c <= '9'; });
}

// Needs a range that `digits` has already accepted. The ranges here are at most four digits, so
// the int can't overflow.
int number(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// `month` must be 1 to 12, since it indexes the table. February has 28 days in 1900 (divisible by
// 100 but not 400) and 29 in 2000.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// An entry's url and signature, both text.
std::optional<std::string> read_package(const Json& entry, FoundUpdate& update) {
  // The result is the error text, so an empty optional means success.
  if (!entry.is_object()) return "a package entry is not an object";
  const auto url = entry.find("url");
  const auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string()) return "a package has no url text";
  if (signature == entry.end() || !signature->is_string()) return "a package has no signature text";
  // Both fields have passed by now, so a failed read leaves `update` as it was.
  update.url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  return std::nullopt;
}

}  // namespace

// The first 19 characters sit at fixed positions and are checked there; what follows is an
// optional fraction and a required offset.
bool is_rfc3339_date_time(std::string_view text) {
  // full-date "T" partial-time time-offset; RFC 3339 lets the T, the Z be lower case, and its
  // note allows a space between date and time.
  if (!digits(text, 0, 4) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
      !digits(text, 8, 2)) {
    return false;
  }
  const int year = number(text, 0, 4);
  const int month = number(text, 5, 2);
  const int day = number(text, 8, 2);
  // The month is tested before `days_in_month` uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
  if (!digits(text, 11, 2) || text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2)) {
    return false;
  }
  // A second of 60 is let through because RFC 3339 allows leap seconds.
  if (number(text, 11, 2) > 23 || number(text, 14, 2) > 59 || number(text, 17, 2) > 60) return false;
  // The length of at least 20 checked above makes index 19 readable.
  size_t at = 19;
  if (text[at] == '.') {
    const size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A dot must be followed by at least one digit.
    if (at == start) return false;
  }
  // The offset must be all that remains, so trailing text fails. In "2024-05-01T12:30:00.25+02:00"
  // the fraction moves `at` from 19 to 22, which leaves the six characters "+02:00".
  const auto offset = text.substr(at);
  if (offset == "Z" || offset == "z") return true;
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !digits(offset, 1, 2) || offset[3] != ':' ||
      !digits(offset, 4, 2)) {
    return false;
  }
  return number(offset, 1, 2) <= 23 && number(offset, 4, 2) <= 59;
}

// The architecture is fixed at compile time; an empty kind gives the base key alone.
std::vector<std::string> platform_keys(std::string_view kind) {
#if defined(__x86_64__)
  const std::string base = "linux-x86_64";
#elif defined(__aarch64__)
  const std::string base = "linux-aarch64";
#else
  const std::string base = "linux-unknown";
#endif
  if (kind.empty()) return {base};
  return {base + "-" + std::string(kind), base};
}

Result<FoundUpdate> read_manifest(std::string_view text, std::span<const std::string> keys) {
  // Checked before parsing, so oversized text costs no parser work; exactly 65536 bytes still
  // passes.
  if (text.size() > manifest_size_limit) return Failure{"the manifest is too large"};
  const auto read = read_strict_json(text);
  if (!read) return Failure{"the manifest is not JSON: " + read.error()};
  const Json& manifest = *read;
  if (!manifest.is_object()) return Failure{"the manifest is not an object"};

  FoundUpdate update;
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return Failure{"the manifest has no version text"};
  update.version = version->get<std::string>();
  if (!parse_semantic_version(update.version))
    return Failure{"the version \"" + update.version + "\" is not a semantic version"};

  // A missing field and an explicit null both leave the notes unset; another type is an error.
  if (const auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
    if (!notes->is_string()) return Failure{"the notes are not text"};
    update.notes = notes->get<std::string>();
  }
  if (const auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339_date_time(date->get_ref<const std::string&>())) {
      return Failure{"pub_date is not an RFC 3339 date and time"};
    }
    update.pub_date = date->get<std::string>();
  }

  const auto platforms = manifest.find("platforms");
  if (platforms != manifest.end()) {
    if (!platforms->is_object()) return Failure{"platforms is not an object"};
    for (const auto& [name, entry] : platforms->items()) {
      // Filled only to run the checks, then dropped.
      FoundUpdate checked;
      if (auto error = read_package(entry, checked)) return Failure{*error + " (" + name + ")"};
    }
    // The order of `keys` decides, not the order in the manifest, so the more specific package
    // wins when both are there.
    for (const auto& key : keys) {
      if (const auto entry = platforms->find(key); entry != platforms->end()) {
        // The result can be ignored because this same entry passed in the loop above.
        read_package(*entry, update);
        return update;
      }
    }
  }
  // Either field alone counts, so a manifest with just a signature gets the precise "no url text"
  // error from `read_package`.
  const bool top_level = manifest.contains("url") || manifest.contains("signature");
  if (!top_level) {
    return Failure{platforms == manifest.end() ? "the manifest has neither platforms nor a url"
                                               : "the manifest has no package for this system"};
  }
  if (auto error = read_package(manifest, update)) return Failure{*error};
  return update;
}

}  // namespace korvel
