// The strict JSON reader (the page's bridge messages, the settings and window files) against a
// second statement of its rules built from other parts: the JSON library's own UTF-8 check and
// its event parser with the keys of every object counted here. The two must agree on every
// input, and whatever is accepted must come back unchanged through the library's writer.
#include "json/strict_json.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvel::Json;
using korvel::fuzz::require;

// Well-formed JSON whose objects never repeat a key, by the library's event parser.
class KeyCounter {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    objects_.emplace_back();
    return true;
  }
  bool key(std::string& name) {
    if (!objects_.back().insert(name).second) repeated_ = true;
    return true;
  }
  bool end_object() {
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool repeated() const { return repeated_; }

 private:
  std::vector<std::set<std::string>> objects_;
  bool repeated_ = false;
};

// The library refuses to write a string that is not UTF-8; its decoder is not ours.
bool library_says_utf8(std::string_view bytes) {
  try {
    (void)Json(std::string(bytes)).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = library_says_utf8(text);
  require(korvel::is_valid_utf8(text) == utf8, "is_valid_utf8 agrees with the JSON library's UTF-8 decoder");

  KeyCounter keys;
  const bool well_formed = Json::sax_parse(text.begin(), text.end(), &keys, nlohmann::detail::input_format_t::json,
                                           /*strict=*/true, /*ignore_comments=*/false);
  // The library's parser stops at a NUL byte as at the end of its input; JSON has none.
  const bool no_nul = text.find('\0') == std::string_view::npos;
  const bool expected = utf8 && no_nul && !text.starts_with("\xEF\xBB\xBF") && well_formed && !keys.repeated();

  const auto read = korvel::read_strict_json(text);
  require(read.ok() == expected, "accepted exactly when well-formed UTF-8 without NUL, BOM or repeated key");
  if (!read) {
    require(!read.error().empty(), "a refusal says why");
    return 0;
  }
  require(*read == Json::parse(text), "the value is what the plain parser reads");

  const std::string written = read->dump();
  const auto again = korvel::read_strict_json(written);
  require(again && *again == *read, "the written value reads back the same");
  return 0;
}
