#include "static_files.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel::server {
namespace fs = std::filesystem;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isInside(const fs::path& root, const fs::path& file) {
  auto rootEnd = std::distance(root.begin(), root.end());
  auto fileParts = std::distance(file.begin(), file.end());
  return fileParts > rootEnd && std::equal(root.begin(), root.end(), file.begin());
}

// Joins checked segments onto `root`, then makes sure the real file (links followed) is still
// inside the real root and is a regular file.
std::optional<fs::path> fileUnder(const fs::path& root, const std::vector<std::string>& segments) {
  if (root.empty() || segments.empty()) return std::nullopt;
  std::error_code ec;
  fs::path realRoot = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = realRoot;
  for (const auto& segment : segments) candidate /= segment;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !isInside(realRoot, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<fs::path> resolveStaticFile(const SiteFolders& folders, std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto decoded = percentDecode(path);
  if (!decoded) return std::nullopt;

  std::vector<std::string> segments;
  std::size_t start = 1;
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    segments.emplace_back(decoded->substr(start, end - start));
    start = end + 1;
  }
  if (segments.size() == 1 && segments[0].empty()) return fileUnder(folders.publicDir, {"index.html"});
  for (const auto& segment : segments) {
    bool bad = segment.empty() || segment.front() == '.' ||
               segment.find_first_of(std::string_view("\\\0", 2)) != std::string::npos;
    if (bad) return std::nullopt;
  }
  if (segments.size() == 1 && segments[0] == "about") return fileUnder(folders.publicDir, {"about.html"});
  if (segments.size() == 1 && segments[0] == "download") return fileUnder(folders.publicDir, {"download.html"});
  if (segments.front() == "vendor")
    return fileUnder(folders.vendorDir, std::vector<std::string>(segments.begin() + 1, segments.end()));
  if (segments.front() == "downloads")
    return fileUnder(folders.downloadsDir, std::vector<std::string>(segments.begin() + 1, segments.end()));
  return fileUnder(folders.publicDir, segments);
}

std::string_view mimeType(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".txt", "text/plain; charset=utf-8"},
      {".minisig", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "audio/webm"},
      {".ogg", "audio/ogg"},
      {".mp3", "audio/mpeg"},
      {".zip", "application/zip"},
      {".deb", "application/vnd.debian.binary-package"},
  }};
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ending, type] : types) {
    if (extension == ending) return type;
  }
  return "application/octet-stream";
}

}  // namespace korvel::server
