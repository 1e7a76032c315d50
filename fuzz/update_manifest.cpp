// The update manifest comes from a server the program does not control. Whatever it holds, an
// accepted manifest gives a semantic version, an RFC 3339 date when it has one, and the url and
// signature of the package it names; what is read can be written back as a manifest that reads
// the same. Dates and versions are also checked on their own: an accepted date names a real day
// and time, and version order is a total order.
#include "check.hpp"
#include "json/strict_json.hpp"
#include "updates/manifest.hpp"
#include "updates/semantic_version.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace {

using korvel::fuzz::require;

int number(const std::string& text, std::size_t at, std::size_t count) { return std::stoi(text.substr(at, count)); }

void check_date(const std::string& text) {
  if (!korvel::is_rfc3339_date_time(text)) return;
  const std::chrono::year_month_day day{std::chrono::year{number(text, 0, 4)},
                                        std::chrono::month{static_cast<unsigned>(number(text, 5, 2))},
                                        std::chrono::day{static_cast<unsigned>(number(text, 8, 2))}};
  require(day.ok(), "an accepted date is a day of the calendar");
  require(number(text, 11, 2) <= 23 && number(text, 14, 2) <= 59 && number(text, 17, 2) <= 60,
          "an accepted time is a time of day");
}

void check_versions(const std::string& a, const std::string& b) {
  const auto first = korvel::parse_semantic_version(a);
  const auto second = korvel::parse_semantic_version(b);
  if (!first || !second) return;
  require((*first <=> *first) == 0, "a version equals itself");
  const auto forward = *first <=> *second;
  const auto backward = *second <=> *first;
  require((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0), "version order is antisymmetric");
}

void check_manifest(const std::string& text, const std::vector<std::string>& keys) {
  const auto read = korvel::read_manifest(text, keys);
  if (!read) {
    require(!read.error().empty(), "a refused manifest says why");
    return;
  }
  const korvel::FoundUpdate* update = &*read;
  require(korvel::parse_semantic_version(update->version).has_value(), "the version is a semantic version");
  require(!update->pub_date || korvel::is_rfc3339_date_time(*update->pub_date), "the date is RFC 3339");

  korvel::Json written = {{"version", update->version}, {"url", update->url}, {"signature", update->signature}};
  if (update->notes) written["notes"] = *update->notes;
  if (update->pub_date) written["pub_date"] = *update->pub_date;
  const auto again = korvel::read_manifest(written.dump(), {});
  require(again.ok(), "what was read can be written back");
  const korvel::FoundUpdate* reread = &*again;
  require(reread->version == update->version && reread->notes == update->notes &&
              reread->pub_date == update->pub_date && reread->url == update->url &&
              reread->signature == update->signature,
          "a written-back manifest reads the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      check_date(in.ConsumeRemainingBytesAsString());
      break;
    case 1: {
      const auto a = in.ConsumeRandomLengthString(64);
      check_versions(a, in.ConsumeRemainingBytesAsString());
      break;
    }
    default: {
      std::vector<std::string> keys;
      const int count = in.ConsumeIntegralInRange(0, 2);
      for (int i = 0; i < count; ++i) keys.push_back(in.ConsumeRandomLengthString(24));
      check_manifest(in.ConsumeRemainingBytesAsString(), keys);
      break;
    }
  }
  return 0;
}
