#pragma once
// Byte strings as the protocol passes them around, and the few helpers every part of it needs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes bytes_of(std::string_view text) {
  ByteView view = view_of(text);
  return {view.begin(), view.end()};
}

inline std::string text_of(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

inline void append(Bytes& to, ByteView bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

inline void append_u32(Bytes& to, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline std::uint32_t read_u32(ByteView bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

// Lower-case hex, two digits a byte.
std::string to_hex(ByteView bytes);
// The bytes of an even-length text of hex digits (either case), or nothing for anything else.
bool from_hex(std::string_view hex, Bytes& out);

// The text without the white space a page's trim() removes at both ends (in UTF-8).
std::string_view trim_white_space(std::string_view text);

// Compares in time that depends only on the lengths, so a mismatch tells nothing of where it is.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace korvel::protocol
