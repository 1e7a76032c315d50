/*
 * Packs frames into one string and splits such a string again. Both directions go through the two
 * length helpers, which must keep the same byte order. Decoding moves one offset forward and
 * checks each length before using it, so the first bad frame discards the whole batch.
 */
#include "rtc/batch.hpp"

#include <cstdint>

namespace korvel {

namespace {

constexpr std::size_t length_size = 4;

// Lowest byte first: 258 is written as 02 01 00 00.
void append_length(std::string& out, std::uint32_t length) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
}

std::uint32_t read_length(std::string_view bytes) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < length_size; ++i) {
    // Without the unsigned char step, a byte from 0x80 up could sign-extend and set every higher
    // bit.
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return length;
}

}  // namespace

std::string encode_batch(const std::vector<std::string>& frames) {
  std::size_t size = 0;
  for (const auto& frame : frames) size += length_size + frame.size();
  std::string batch;
  batch.reserve(size);
  for (const auto& frame : frames) {
    append_length(batch, static_cast<std::uint32_t>(frame.size()));
    batch += frame;
  }
  return batch;
}

Result<std::vector<std::string>> decode_batch(std::string_view batch) {
  std::vector<std::string> frames;
  std::size_t at = 0;
  while (at < batch.size()) {
    if (batch.size() - at < length_size) return Failure{"the batch ends inside a frame's length"};
    const std::uint32_t length = read_length(batch.substr(at, length_size));
    at += length_size;
    if (length == 0) return Failure{"the batch holds an empty frame"};
    if (length > max_frame_size) return Failure{"a frame in the batch is larger than 65536 bytes"};
    // Compared with what is left, so no sum can overflow.
    if (batch.size() - at < length) return Failure{"the batch ends inside a frame"};
    frames.emplace_back(batch.substr(at, length));
    at += length;
  }
  return frames;
}

}  // namespace korvel
