// The message codec's decoder, which reads every record's plaintext the other person sends: it
// never fails other than with its two texts, and every message it accepts encodes to bytes that
// decode to the same message again, padded or not.
#include "protocol/messages.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>

namespace {

using korvel::fuzz::require;
using namespace korvel::protocol;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  auto decoded = decode(input);
  if (!decoded) {
    require(decoded.error() == "Invalid message" || decoded.error() == "Malformed message", "only the two texts");
    return 0;
  }
  if (!decoded->has_value()) return 0;
  const Message& message = **decoded;
  auto encoded = encode(message);
  require(encoded.ok(), "an accepted message encodes");
  auto again = decode(*encoded);
  require(again.ok() && again->has_value() && **again == message, "what it encodes decodes to the same message");
  auto padded = decode(pad(*encoded));
  require(padded.ok() && padded->has_value() && **padded == message, "padded, it decodes to the same message");
  return 0;
}
