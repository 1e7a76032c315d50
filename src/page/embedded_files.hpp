#pragma once
// The table of files carried inside the program (the chat page, its modules and assets, the QR
// encoder under /vendor/). The table itself is generated at build time; entries are stored
// Brotli-compressed and are decompressed each time one is asked for.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/modules/main.js", "/vendor/qrcode.mjs" …
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

// Defined by the generated table, sorted by path.
std::span<const EmbeddedFile> embedded_files();

// The entry for a request path; "/" is the chat page. Null when there is none.
const EmbeddedFile* find_embedded_file(std::string_view request_path);

// The entry's original bytes, or nothing when the stored data does not decompress to them.
std::optional<std::string> decompress(const EmbeddedFile& file);

// The media type a response for this path is served with.
std::string_view media_type_for(std::string_view path);

}  // namespace korvel
