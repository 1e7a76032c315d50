/*
 * Turns a request target into the path of a real file in one of the site's folders and names its
 * media type. resolve_static_file cuts off the query, decodes the path once, splits it into
 * segments and checks each, then picks the folder by the first segment. file_under makes the last
 * check on the resolved file, because only the file system knows where links lead. Each refusal
 * gives the same empty result, so a caller cannot tell a forbidden path from a missing file.
 */
#include "static_files.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel::server {
namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares whole path components, so /srv/site-old/a is not inside /srv/site although the text
// begins alike. Both paths must be canonical. Needing more parts than the root excludes the root
// itself and keeps std::equal within `file`.
bool is_inside(const fs::path& root, const fs::path& file) {
  auto root_end = std::distance(root.begin(), root.end());
  auto file_parts = std::distance(file.begin(), file.end());
  return file_parts > root_end && std::equal(root.begin(), root.end(), file.begin());
}

// Joins checked segments onto `root`, then makes sure the real file (links followed) is still
// inside the real root and is a regular file.
std::optional<fs::path> file_under(const fs::path& root, const std::vector<std::string>& segments) {
  // A folder that is not configured ends here, and so does a bare "/vendor", which leaves no
  // segments.
  if (root.empty() || segments.empty()) return std::nullopt;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path candidate = real_root;
  // Appending an absolute path would replace the root. Segments hold no '/', because
  // resolve_static_file splits the decoded text there.
  for (const auto& segment : segments) candidate /= segment;
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !is_inside(real_root, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace

// Decodes once: "%2e" becomes 2 * 16 + 14 = 46, a dot, while "%252e" becomes the text "%2e" and
// stays so. A '+' is left alone.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<fs::path> resolve_static_file(const SiteFolders& folders, std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Decoding comes before splitting, so an encoded slash or dot meets the same checks as a plain
  // one.
  auto decoded = percent_decode(path);
  if (!decoded) return std::nullopt;

  std::vector<std::string> segments;
  std::size_t start = 1;
  // The <= lets a trailing slash yield an empty last segment: "/" gives one empty segment, the
  // index page, and "/a/" gives "a" and "", which is refused below.
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    segments.emplace_back(decoded->substr(start, end - start));
    start = end + 1;
  }
  if (segments.size() == 1 && segments[0].empty()) return file_under(folders.public_dir, {"index.html"});
  for (const auto& segment : segments) {
    bool bad = segment.empty() || segment.front() == '.' ||
               segment.find_first_of(std::string_view("\\\0", 2)) != std::string::npos;
    if (bad) return std::nullopt;
  }
  if (segments.size() == 1 && segments[0] == "about") return file_under(folders.public_dir, {"about.html"});
  if (segments.size() == 1 && segments[0] == "download") return file_under(folders.public_dir, {"download.html"});
  if (segments.front() == "vendor")
    return file_under(folders.vendor_dir, std::vector<std::string>(segments.begin() + 1, segments.end()));
  if (segments.front() == "downloads")
    return file_under(folders.downloads_dir, std::vector<std::string>(segments.begin() + 1, segments.end()));
  return file_under(folders.public_dir, segments);
}

std::string_view mime_type(const fs::path& file) {
  // The count must match the rows. A spare element would be a pair of empty strings, and a file
  // without an extension would match it and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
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
      {".gz", "application/gzip"},  // the desktop program's per-user bundle, .tar.gz
  }};
  // Takes the last extension only, so "x.tar.gz" is looked up as ".gz".
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ending, type] : types) {
    if (extension == ending) return type;
  }
  return "application/octet-stream";
}

}  // namespace korvel::server
