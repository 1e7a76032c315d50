/*
 * Encodes text into a grid of modules with libqrencode, then draws that grid as coloured terminal
 * lines. encode_qr copies the modules into a QrSymbol, so the library's own object is freed before
 * draw_qr needs anything.
 */
#include "terminal_qr.hpp"

#include <qrencode.h>

#include <memory>

namespace korvel::cli {

namespace {

constexpr int QUIET_ZONE = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The upper half block, its foreground the upper module and its background the lower one.
constexpr std::string_view UPPER_HALF = "\u2580";
constexpr std::string_view DARK_FOREGROUND = "\x1b[30m";
constexpr std::string_view LIGHT_FOREGROUND = "\x1b[97m";
constexpr std::string_view DARK_BACKGROUND = "\x1b[40m";
constexpr std::string_view LIGHT_BACKGROUND = "\x1b[107m";
constexpr std::string_view RESET = "\x1b[0m";

}  // namespace

Result<QrSymbol> encode_qr(std::string_view text) {
  std::string data(text);
  // Version 0: the smallest that holds the data; 8-bit mode is the byte mode.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return Failure{"The link is too long for a QR Code"};
  QrSymbol symbol;
  symbol.size = code->width;
  symbol.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  // The library keeps other flags in the higher bits of each byte; only the lowest says dark.
  for (std::size_t i = 0; i < symbol.dark.size(); ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
  return symbol;
}

std::vector<std::string> draw_qr(const QrSymbol& symbol) {
  std::vector<std::string> lines;
  int first = -QUIET_ZONE;
  int last = symbol.size + QUIET_ZONE;
  // Starting at -4 draws the quiet zone, as is_dark is false outside the symbol. A 21-module
  // symbol has 29 rows and so 15 lines, the last with a light lower half.
  for (int y = first; y < last; y += 2) {
    std::string line;
    for (int x = first; x < last; ++x) {
      bool upper = symbol.is_dark(x, y);
      bool lower = y + 1 < last && symbol.is_dark(x, y + 1);
      line += upper ? DARK_FOREGROUND : LIGHT_FOREGROUND;
      line += lower ? DARK_BACKGROUND : LIGHT_BACKGROUND;
      line += UPPER_HALF;
    }
    // Without this the colours would run on into whatever is printed next.
    line += RESET;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace korvel::cli
