#pragma once
// File names both ways: how an own file is named and typed in its offer, and the names a received
// file may take in the save directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::cli {

// How one of this side's files is offered: its name (valid UTF-8, at most 255 UTF-16 units, an
// extension kept), and for the image and audio types the page shows and plays inline that type
// and kind; everything else goes as a plain "file" with no type. Files go as they are, never
// redrawn: the person named this very file.
struct OfferedFile {
  std::string name;
  std::string mime;
  std::string kind;
  bool operator==(const OfferedFile&) const = default;
};
OfferedFile offered_file(std::string_view file_name);

// A size as the page writes it: whole bytes below a kilobyte, then KB, MB and GB (1024 each),
// with one decimal while the number is below 10.
std::string format_bytes(std::uint64_t bytes);

// The line for a file too large to send, as the page words it.
std::string too_large_text(std::string_view name);

// The n-th name tried for a file: the name itself for 0, then "name (1).ext", "name (2).ext" …
// (the number before the extension, as downloads are numbered), at most `max_bytes` bytes of
// UTF-8, cut on whole characters, keeping an extension of up to 16 bytes.
std::string numbered_name(std::string_view name, unsigned n, std::size_t max_bytes = 255);

}  // namespace korvel::cli
