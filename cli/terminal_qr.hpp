#pragma once
// The invite link as a QR Code in the terminal: libqrencode in byte mode at level M with the
// smallest version that holds the text, as the page draws it, with a four-module quiet zone.
#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

struct QrSymbol {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // size × size, row by row
  bool is_dark(int x, int y) const { return x >= 0 && y >= 0 && x < size && y < size && dark[y * size + x]; }
};

Result<QrSymbol> encode_qr(std::string_view text);

// Two module rows per line in half blocks, dark modules dark and the rest light whatever the
// terminal's own colours (ANSI black and white), quiet zone included. One string per line.
std::vector<std::string> draw_qr(const QrSymbol& symbol);

}  // namespace korvel::cli
