/*
 * Finds files in the table built into the program, unpacks them and names their media types. A
 * caller looks up the entry by path, then passes it to decompress and its path to media_type_for.
 * Nothing is cached, so each call to decompress does the whole work again.
 */
#include "page/embedded_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace korvel {

namespace {
constexpr std::string_view root_page = "/index.html";
}

const EmbeddedFile* find_embedded_file(std::string_view request_path) {
  const std::string_view path = request_path == "/" || request_path.empty() ? root_page : request_path;
  const auto files = embedded_files();
  // A binary search, which relies on the table being sorted by path in byte order. It gives the
  // first entry not less than the path, so the comparison below is needed to tell a match from a
  // mere neighbour.
  const auto found = std::lower_bound(files.begin(), files.end(), path,
                                      [](const EmbeddedFile& file, std::string_view key) { return file.path < key; });
  return found != files.end() && found->path == path ? &*found : nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // In and out: the room in the buffer going in, the bytes written coming back. Data longer than
  // file.size fails for lack of room, and shorter data is caught by the second test.
  size_t decoded = out.size();
  const auto result =
      BrotliDecoderDecompress(file.compressed_size, file.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
  return out;
}

std::string_view media_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {".html", "text/html"},       {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".map", "application/json"}, {".txt", "text/plain"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".avif", "image/avif"},
      {".ico", "image/x-icon"},     {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},        {".opus", "audio/ogg"},        {".wav", "audio/wav"},
      {".webm", "video/webm"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must come after the last slash, or "/v1.2/readme" would get the extension ".2/readme".
  // Extensions are compared in lower case, so "/A.PNG" is image/png.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(path.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const auto& [suffix, type] : types) {
      if (suffix == extension) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace korvel
