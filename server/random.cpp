/*
 * Draws bytes from OpenSSL and writes them as lower-case hex, either plain or in UUID layout, and
 * checks text against that same layout, so a generated UUID passes the room id check.
 */
#include "random.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace korvel::server {
namespace {

void fill_random(unsigned char* data, std::size_t size) {
  // Any result but 1 means the buffer was not filled with secure bytes, so throwing keeps a
  // predictable id from going out.
  if (RAND_bytes(data, static_cast<int>(size)) != 1) throw std::runtime_error("no secure random source");
}

void append_hex(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0f]);
}

}  // namespace

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  // The high digit becomes the version, so 0xab turns into 0x4b; the next line forces the top bits
  // of byte 8 to 10, so 0xff turns into 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    append_hex(text, bytes[i]);
  }
  return text;
}

std::string random_hex(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  fill_random(bytes.data(), bytes.size());
  std::string text;
  text.reserve(size * 2);
  for (unsigned char byte : bytes) append_hex(text, byte);
  return text;
}

bool is_room_id(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Characters 14 and 19 are the high digits of bytes 6 and 8, whose fixed bits allow only these
  // values.
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace korvel::server
