// The batches of data-channel frames the page posts to the program: a batch is taken exactly
// when it is a run of length-prefixed frames of 1 to max_frame_size bytes filling every byte, and
// then writing the frames again gives back the very same bytes.
#include "rtc/batch.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using korvel::fuzz::require;

// The frames' layout, walked here byte by byte: a 32-bit little-endian length, then that many.
bool well_formed(std::string_view batch) {
  std::size_t at = 0;
  while (at < batch.size()) {
    if (batch.size() - at < 4) return false;
    std::uint64_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(batch[at + i]);
    at += 4;
    if (length == 0 || length > korvel::max_frame_size || length > batch.size() - at) return false;
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view batch(reinterpret_cast<const char*>(data), size);
  const auto read = korvel::decode_batch(batch);
  require(read.ok() == well_formed(batch), "taken exactly when every byte is in a good frame");
  if (!read) {
    require(!read.error().empty(), "a refusal says why");
    return 0;
  }
  require(korvel::encode_batch(*read) == batch, "the frames written again are the same bytes");
  return 0;
}
