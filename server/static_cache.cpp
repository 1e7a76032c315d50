/*
 * Keeps the website's text files in memory together with their gzip and Brotli forms, and provides
 * the tags, dates and header parsing that let an unchanged file be answered with 304.
 * StaticCache::find compares size and modification time with the disk on each call and rebuilds an
 * entry when either differs. The coding that choose_coding picks should go unchanged to
 * CachedFile::bytes, cached_etag and coding_name, so that body, tag and Content-Encoding agree. A
 * file that find declines can still get a tag and a date from file_version. not_modified accepts
 * either kind of tag, and relies on system_time having cut the file's time to whole seconds.
 */
#include "static_cache.hpp"

#include "static_files.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

namespace korvel::server {
namespace fs = std::filesystem;

namespace {

// Enough of SHA-256 that two versions of a file never share a validator.
constexpr std::size_t digest_bytes = 16;
// Below this, compressing saves less than the header it adds.
constexpr std::size_t min_compressed_file = 256;
// Brotli at 9 compresses the page within a few percent of its best (11) in a tenth of the time,
// which every start of the server pays.
constexpr int brotli_quality = 9;

// `size` was measured before the file was opened, so the read checks it from both sides: a short
// gcount means the file shrank, and a byte still there for peek means it grew. An empty file
// passes with an empty string.
std::optional<std::string> read_whole(const fs::path& file, std::uintmax_t size) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size()) || in.peek() != std::char_traits<char>::eof()) {
    return std::nullopt;  // the file changed while it was read; the next request reads it again
  }
  return bytes;
}

// Writes two characters per byte, high half first, so the 16 bytes kept become 32 characters: a
// byte 0xaf gives "af". The result is empty when the digest cannot be computed.
std::string hex_digest(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digest_bytes && i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

// Compresses in a single deflate call. An empty result means failure, and CachedFile treats an
// empty form as one it does not have.
std::string gzip_of(const std::string& bytes) {
  z_stream stream{};
  // 15 window bits, plus 16 for the gzip wrapper rather than zlib's.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound needs the initialised stream, since the bound depends on its settings. With that
  // much room one Z_FINISH call can take all the input, so anything but Z_STREAM_END is a failure.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  // zlib counts in uInt here. The narrowing loses nothing for files let through by find, which
  // stops at max_cached_file.
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

std::string brotli_of(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // Goes in as the room available and comes back as the bytes written, hence the resize
  // afterwards. The size bound is 0 when it cannot be represented, which the out.empty() test
  // catches.
  std::size_t size = out.size();
  if (out.empty() || BrotliEncoderCompress(brotli_quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                                           reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                           reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return {};
  }
  out.resize(size);
  return out;
}

// A compressed form is kept only when it is smaller than the file itself.
std::string worth_keeping(std::string compressed, const std::string& identity) {
  return compressed.size() < identity.size() ? std::move(compressed) : std::string();
}

// tolower is undefined for negative values, which a plain char above 0x7f can be, so the lambda
// takes each character as unsigned.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips spaces and tabs, the optional whitespace of HTTP header lists. The result points into the
// caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The weight of one Accept-Encoding entry ("gzip;q=0.5"): 1 without one, 0 for one that does not
// parse, so that a malformed entry never turns a coding on.
double weight_of(std::string_view parameters) {
  // Parameters other than q are skipped, and the first q decides. "q=0.5" gives 0 + 5 * 0.1 = 0.5.
  // "q=1.5" adds up to more than 1 and gives 0.
  while (!parameters.empty()) {
    const auto end = parameters.find(';');
    const auto parameter = trim(parameters.substr(0, end));
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
    const auto value = parameter.substr(2);
    // Five characters is the longest form HTTP allows, one digit, the point and three decimals, as
    // in "0.125".
    if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1')) return 0;
    if (value.size() == 1) return value[0] == '1' ? 1 : 0;
    if (value[1] != '.') return 0;
    double weight = value[0] - '0';
    double scale = 0.1;
    for (char c : value.substr(2)) {
      if (c < '0' || c > '9') return 0;
      weight += (c - '0') * scale;
      scale /= 10;
    }
    return weight > 1 ? 0 : weight;
  }
  return 1;
}

// Indexed by tm_wday, where 0 is Sunday, and month_names by tm_mon, where 0 is January, so the
// order matters. The entries must stay string literals: http_date passes their data() to %s, which
// needs the terminating NUL.
constexpr std::array<std::string_view, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The whole text has to be consumed: "06" gives 6, while "6a" stops early and " 6" fails at once,
// because from_chars skips no whitespace.
std::optional<int> digits(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Falls back to the plain bytes when the asked form is empty. coding_name knows nothing of this
// fallback, so tell choose_coding which forms are non-empty, or the Content-Encoding could name a
// coding the body does not have. The reference lives as long as the CachedFile.
const std::string& CachedFile::bytes(ContentCoding coding) const {
  if (coding == ContentCoding::brotli && !brotli.empty()) return brotli;
  if (coding == ContentCoding::gzip && !gzip.empty()) return gzip;
  return identity;
}

// Returns shared ownership, so a response still sending an old entry keeps its bytes after a newer
// one has replaced it in the map.
std::shared_ptr<const CachedFile> StaticCache::find(const fs::path& file) {
  std::error_code ec;
  // Size and time are taken before the bytes are read. If the file is replaced in between, the
  // entry carries the older time, and the next call sees the difference and reads again.
  const auto size = fs::file_size(file, ec);
  const auto modified = ec ? fs::file_time_type() : fs::last_write_time(file, ec);
  const std::string key = file.string();
  if (ec || size > max_cached_file || !compressible_type(mime_type(file))) {
    // Dropping the entry here frees the memory of a file that was deleted, grew past the limit or
    // can no longer be examined.
    files_.erase(key);
    return nullptr;
  }
  if (const auto kept = files_.find(key); kept != files_.end()) {
    if (kept->second->size == size && kept->second->modified == modified) return kept->second;
  }
  auto bytes = read_whole(file, size);
  if (!bytes) {
    files_.erase(key);
    return nullptr;
  }
  auto entry = std::make_shared<CachedFile>();
  entry->modified = modified;
  entry->size = size;
  entry->digest = hex_digest(*bytes);
  if (bytes->size() >= min_compressed_file) {
    entry->gzip = worth_keeping(gzip_of(*bytes), *bytes);
    entry->brotli = worth_keeping(brotli_of(*bytes), *bytes);
  }
  // Moved last, because the digest and both compressors read *bytes above.
  entry->identity = std::move(*bytes);
  files_[key] = entry;
  return entry;
}

// Returns canonical paths, the form resolve_static_file also produces. find uses the path's text
// as its key, so entries read ahead are hit by later requests only if both spell the path alike.
std::vector<fs::path> StaticCache::files_to_keep(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return files;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with('.')) {
      // Without this the walk would still descend into a hidden folder and list the files in it.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || !compressible_type(mime_type(it->path()))) continue;
    const fs::path real = fs::canonical(it->path(), ec);
    if (!ec && it->file_size(ec) <= max_cached_file && !ec) files.push_back(real);
    // The loop's condition reads the same ec, so an error about one file is cleared and the walk
    // goes on without that file.
    ec.clear();
  }
  return files;
}

// Compares prefixes because the types from mime_type may carry a parameter, as in "text/html;
// charset=utf-8".
bool compressible_type(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
         content_type.starts_with("application/manifest+json") || content_type.starts_with("image/svg+xml");
}

ContentCoding choose_coding(std::string_view accept_encoding, bool have_gzip, bool have_brotli) {
  // -1 stands for "not named", which has to differ from a named weight of 0: "gzip;q=0, *;q=0.5"
  // refuses gzip, yet gives Brotli 0.5 through "*".
  double gzip = -1;
  double brotli = -1;
  double any = -1;
  while (!accept_encoding.empty()) {
    const auto end = accept_encoding.find(',');
    const auto entry = trim(accept_encoding.substr(0, end));
    accept_encoding = end == std::string_view::npos ? std::string_view() : accept_encoding.substr(end + 1);
    const auto semicolon = entry.find(';');
    const std::string name = lower(trim(entry.substr(0, semicolon)));
    const double weight =
        weight_of(semicolon == std::string_view::npos ? std::string_view() : entry.substr(semicolon + 1));
    if (name == "gzip" || name == "x-gzip") gzip = std::max(gzip, weight);
    if (name == "br") brotli = std::max(brotli, weight);
    if (name == "*") any = std::max(any, weight);
  }
  // A coding the client does not name takes the weight of "*", if it gave one.
  if (brotli < 0) brotli = any;
  if (gzip < 0) gzip = any;
  // Weights count only as above zero or not, so "gzip;q=1, br;q=0.1" still gets Brotli when that
  // form exists.
  if (have_brotli && brotli > 0) return ContentCoding::brotli;
  if (have_gzip && gzip > 0) return ContentCoding::gzip;
  return ContentCoding::identity;
}

std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::gzip:
      return "gzip";
    case ContentCoding::brotli:
      return "br";
    case ContentCoding::identity:
      break;
  }
  return {};
}

// Tests the same emptiness as CachedFile::bytes, so after a fallback to the plain bytes the tag is
// the plain one too.
std::string cached_etag(const CachedFile& file, ContentCoding coding) {
  // The bytes sent differ per coding, so each has a validator of its own.
  if (coding == ContentCoding::brotli && !file.brotli.empty()) return "\"" + file.digest + "-br\"";
  if (coding == ContentCoding::gzip && !file.gzip.empty()) return "\"" + file.digest + "-gz\"";
  return "\"" + file.digest + "\"";
}

// HTTP dates have no fractions. Without the floor, a file changed at 10.7 s would be sent with the
// date 10 s and then count as newer than that date when the client returns it, so a date alone
// would never earn a 304.
std::chrono::system_clock::time_point system_time(fs::file_time_type time) {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(time));
}

std::optional<FileVersion> file_version(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(modified).time_since_epoch());
  std::array<char, 64> text{};
  // Size and nanoseconds, both in hex: a file of 4096 bytes has a tag starting with "1000-. The
  // full nanoseconds go in, so two changes within one second can still give different tags, which
  // last_modified cannot.
  const auto written = std::snprintf(text.data(), text.size(), "\"%jx-%llx\"", static_cast<std::uintmax_t>(size),
                                     static_cast<unsigned long long>(nanoseconds.count()));
  FileVersion version;
  version.etag.assign(text.data(), static_cast<std::size_t>(std::max(written, 0)));
  version.modified = system_time(modified);
  version.last_modified = http_date(version.modified);
  return version;
}

// Takes the names from the tables above rather than from strftime, whose names follow the locale.
// 784111777 seconds after the epoch gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 40> text{};
  const auto written = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                     day_names[parts.tm_wday].data(), parts.tm_mday, month_names[parts.tm_mon].data(),
                                     parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return std::string(text.data(), static_cast<std::size_t>(std::max(written, 0)));
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": the one form a server must accept and every client sends.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // The weekday has to be a known name but plays no part in the result.
  if (std::find(day_names.begin(), day_names.end(), text.substr(0, 3)) == day_names.end()) return std::nullopt;
  const auto month = std::find(month_names.begin(), month_names.end(), text.substr(8, 3));
  const auto day = digits(text.substr(5, 2));
  const auto year = digits(text.substr(12, 4));
  const auto hour = digits(text.substr(17, 2));
  const auto minute = digits(text.substr(20, 2));
  const auto second = digits(text.substr(23, 2));
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month == month_names.end() || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm parts{};
  // tm counts years from 1900 and months from 0, so Nov 1994 becomes 94 and 10.
  parts.tm_year = *year - 1900;
  parts.tm_mon = static_cast<int>(month - month_names.begin());
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  // timegm reads the fields as UTC, where mktime would apply the server's own time zone.
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

bool not_modified(std::string_view if_none_match, std::string_view if_modified_since, std::string_view etag,
                  std::chrono::system_clock::time_point modified) {
  // Drops the weak mark, so W/"x" and "x" compare equal; the quotes stay part of the comparison.
  const auto opaque = [](std::string_view tag) {
    tag = trim(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  if (!trim(if_none_match).empty()) {
    while (!if_none_match.empty()) {
      const auto end = if_none_match.find(',');
      const auto tag = trim(if_none_match.substr(0, end));
      if_none_match = end == std::string_view::npos ? std::string_view() : if_none_match.substr(end + 1);
      if (tag == "*" || opaque(tag) == opaque(etag)) return true;
    }
    // A tag list that does not match settles it. Falling through to the date could answer 304 for
    // a file replaced within the same second.
    return false;
  }
  // A missing or unreadable date parses to nothing, and the file is then sent in full.
  const auto since = parse_http_date(trim(if_modified_since));
  return since && modified <= *since;
}

}  // namespace korvel::server
