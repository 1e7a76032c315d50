#pragma once

// What the server keeps of the website's files so that a reload costs little: a strong validator
// for every file, so that a revalidation is answered 304, and for the text files of the page
// (scripts, style sheets, pages, the manifest) their bytes with gzip and Brotli forms made once,
// so that a client that accepts either gets about a quarter of the bytes. A file that changes on
// disk is read again at its next request.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::server {

enum class ContentCoding { identity, gzip, brotli };

// A text file kept in memory in each form worth sending. A compressed form is empty when it would
// not be smaller.
struct CachedFile {
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
  std::string digest;  // the start of the bytes' SHA-256, hex: the strong validator
  std::string identity;
  std::string gzip;
  std::string brotli;

  const std::string& bytes(ContentCoding coding) const;
};

// The validator and date of one file as it is on disk now.
struct FileVersion {
  std::string etag;           // quoted, strong
  std::string last_modified;  // an HTTP date
  std::chrono::system_clock::time_point modified;
};

// Text files larger than this are served from disk like any other file.
inline constexpr std::uintmax_t max_cached_file = 4 * 1024 * 1024;

// Used from the server's one event-loop thread only.
class StaticCache {
 public:
  // The kept forms of `file` when it is a text file of a size worth keeping, read again when it
  // changed since; nothing otherwise (or when it cannot be read).
  std::shared_ptr<const CachedFile> find(const std::filesystem::path& file);

  // The text files under `folder` that `find` would keep, for reading them ahead of the first
  // visitors.
  static std::vector<std::filesystem::path> files_to_keep(const std::filesystem::path& folder);

 private:
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;
};

// Whether the type is text that compresses (pages, scripts, style sheets, JSON, SVG).
bool compressible_type(std::string_view content_type);

// The coding to answer with, given the request's Accept-Encoding and the forms there are: Brotli
// before gzip, each only when the client accepts it with a weight above zero; identity otherwise.
ContentCoding choose_coding(std::string_view accept_encoding, bool have_gzip, bool have_brotli);

// The Content-Encoding value of a coding; empty for identity.
std::string_view coding_name(ContentCoding coding);

// The quoted strong ETag of a kept file in one coding: each coding is a representation of its own.
std::string cached_etag(const CachedFile& file, ContentCoding coding);

// The validator of a file that is not kept, from its size and modification time (which is what
// changes when a release replaces it).
std::optional<FileVersion> file_version(const std::filesystem::path& file);

// An HTTP date (IMF-fixdate) of a time, to the second.
std::string http_date(std::chrono::system_clock::time_point time);

// Parses an IMF-fixdate; nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// Whether a GET or HEAD may be answered 304: If-None-Match decides when present (weak comparison,
// "*" matching anything); otherwise If-Modified-Since, when the file is not newer than it.
bool not_modified(std::string_view if_none_match, std::string_view if_modified_since, std::string_view etag,
                  std::chrono::system_clock::time_point modified);

// The modification time of a file on the system clock, to the second.
std::chrono::system_clock::time_point system_time(std::filesystem::file_time_type time);

}  // namespace korvel::server
