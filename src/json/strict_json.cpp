#include "json/strict_json.hpp"

#include <set>
#include <vector>

namespace korvel {

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    unsigned minimum = 0;
    unsigned code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

Result<Json> read_strict_json(std::string_view text) {
  if (!is_valid_utf8(text)) return Failure{"not valid UTF-8"};
  // JSON has no raw NUL byte anywhere, and the JSON library takes one for the end of its input,
  // which would let anything at all follow the value.
  if (text.find('\0') != std::string_view::npos) return Failure{"NUL byte in the text"};
  // The JSON library skips a leading byte-order mark on its own; the mark is not JSON whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return Failure{"byte-order mark before the JSON value"};

  std::vector<std::set<std::string>> open_objects;
  // Optional, not a string that stays empty: the empty key may be the repeated one.
  std::optional<std::string> repeated;
  const Json::parser_callback_t track_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), track_keys, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (repeated) return Failure{"repeated key \"" + *repeated + "\""};
    return value;
  } catch (const Json::exception& error) {
    return Failure{error.what()};
  }
}

}  // namespace korvel
