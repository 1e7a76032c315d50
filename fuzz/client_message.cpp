// The server's reading of one client message, the first thing it does with any text a socket
// sends: accepted exactly when the text is a JSON object nested no deeper than the limit (the
// limit counted on the value, not the text), and what the server writes of it reads back the same.
#include "check.hpp"
#include "rooms.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using korvel::fuzz::require;
using korvel::server::Json;

constexpr int depth_limit = 32;

int depth_of(const Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = korvel::server::parse_client_message(text, depth_limit);
  const Json plain = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The library's parser stops at a NUL byte as at the end of its input; JSON has none.
  const bool no_nul = text.find('\0') == std::string_view::npos;
  const bool expected = no_nul && !plain.is_discarded() && plain.is_object() && depth_of(plain) <= depth_limit;
  require(message.has_value() == expected, "accepted exactly when an object within the nesting limit");

  const auto request = korvel::server::read_client_request(text);
  const bool typed = expected && plain.contains("type") && plain["type"].is_string();
  require(request.has_value() == typed, "a request exactly when the object has a text type");
  if (!message) return 0;

  require(*message == plain, "the message is the JSON value");
  if (request) require(request->type == plain["type"].get<std::string>() && request->message == plain, "its type");
  const auto again = korvel::server::parse_client_message(korvel::server::serialize_message(*message), depth_limit);
  require(again && *again == *message, "what the server writes of it reads back the same");
  return 0;
}
