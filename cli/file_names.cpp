#include "file_names.hpp"

#include "creator_flow.hpp"

#include <cmath>
#include <cstdio>

namespace korvel::cli {

namespace {

constexpr std::size_t MAX_NAME_UNITS = 255;
// Longest extension kept whole when a name is cut, dot included.
constexpr std::size_t MAX_KEPT_EXTENSION = 16;
struct InlineType {
  std::string_view extension;
  std::string_view mime;
  std::string_view kind;
};
// The image and audio types the page shows or plays inline, by the extensions that name them.
constexpr InlineType INLINE_TYPES[] = {
    {"jpg", "image/jpeg", "image"}, {"jpeg", "image/jpeg", "image"}, {"png", "image/png", "image"},
    {"gif", "image/gif", "image"},  {"webp", "image/webp", "image"}, {"weba", "audio/webm", "audio"},
    {"ogg", "audio/ogg", "audio"},  {"oga", "audio/ogg", "audio"},   {"opus", "audio/ogg", "audio"},
    {"m4a", "audio/mp4", "audio"},
};

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// At most `bytes` bytes of the text, not splitting a UTF-8 character.
std::string_view cut_whole(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xc0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

}  // namespace

OfferedFile offered_file(std::string_view file_name) {
  // Bytes that aren't UTF-8 can't go in the offer (the other side would refuse it and end the
  // chat); each becomes "�". A Linux name has at most 255 bytes, so at most 255 UTF-16 units.
  std::string name;
  for (const std::string& piece : texts_to_send(file_name, MAX_NAME_UNITS)) {
    if (name.empty()) name = piece;
  }
  if (name.empty()) name = "file";
  OfferedFile offered{name, "", "file"};
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return offered;
  std::string extension = lower(std::string_view(name).substr(dot + 1));
  for (const InlineType& type : INLINE_TYPES) {
    if (extension == type.extension) {
      offered.mime = type.mime;
      offered.kind = type.kind;
    }
  }
  return offered;
}

std::string too_large_text(std::string_view name) {
  return "\u201c" + printable_line(name) + "\u201d is larger than 100 MB, so it can\u2019t be sent.";
}

std::string numbered_name(std::string_view name, unsigned n, std::size_t max_bytes) {
  auto dot = name.rfind('.');
  bool has_extension = dot != std::string_view::npos && dot > 0 && name.size() - dot <= MAX_KEPT_EXTENSION;
  std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string number = n == 0 ? "" : " (" + std::to_string(n) + ")";
  std::size_t room = max_bytes > number.size() + extension.size() ? max_bytes - number.size() - extension.size() : 0;
  return std::string(cut_whole(stem, room)) + number + std::string(extension);
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* UNITS[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit < 2) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (value < 10) {
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", std::round(value), UNITS[unit]);
  }
  return text;
}

}  // namespace korvel::cli
