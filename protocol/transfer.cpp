/*
 * Turns file offers and their chunks into finished files within set limits, and makes the names,
 * chunk counts and time texts that go with them. offer() checks and records a transfer, chunk()
 * takes its data strictly in order, and both end in progress(), which returns a snapshot or, once
 * the last chunk is in, the joined file and forgets the transfer. The map of transfers and the
 * running sum accepted_ are the state these calls share. Names are decoded to code points,
 * filtered and encoded again, so the work is done on whole characters. ChunkReader and
 * TransferMeter each keep state of their own.
 */
#include "protocol/transfer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace korvel::protocol {

namespace {

// Counted in UTF-16 code units. A longer ending isn't cut to fit: generic_name() then uses the
// fallback extension.
constexpr std::size_t MAX_EXTENSION_LENGTH = 15;
constexpr std::size_t MAX_SAFE_NAME_LENGTH = 120;
constexpr std::string_view DOWNLOAD_TYPE = "application/octet-stream";

// Both ends belong to the range, so a single character is written with the same value twice.
struct Range {
  char32_t first;
  char32_t last;
};

bool in_ranges(char32_t c, std::initializer_list<Range> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [c](Range r) { return c >= r.first && c <= r.last; });
}

// Controls, characters that act as paths or wildcards, and the invisible marks and direction
// overrides that can hide a name's real extension.
bool is_unsafe(char32_t c) {
  // Some of these marks are listed in is_invisible() too. safe_file_name() asks here first, so
  // they turn into "_" instead of vanishing.
  return in_ranges(c, {{0x00, 0x1f}, {0x7f, 0x9f}, {0x200b, 0x200f}, {0x202a, 0x202e}, {0x2066, 0x2069}}) ||
         std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// Every other invisible format character (Unicode's Cf, as the page's engine knows them), the
// tag characters and the line and paragraph separators go without a trace: they show as nothing,
// or break the line, and so can make one name look like another.
bool is_invisible(char32_t c) {
  return in_ranges(c,
                   {{0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
                    {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
                    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
                    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe007f},
                    {0x2028, 0x2029}});
}

// A dot or white space, which safe_file_name() strips from both ends. Tabs and line feeds needn't
// be listed, because as controls they have become "_" by then.
bool is_edge(char32_t c) {
  return c == '.' || in_ranges(c, {{0x20, 0x20},
                                   {0xa0, 0xa0},
                                   {0x1680, 0x1680},
                                   {0x2000, 0x200a},
                                   {0x2028, 0x2029},
                                   {0x202f, 0x202f},
                                   {0x205f, 0x205f},
                                   {0x3000, 0x3000},
                                   {0xfeff, 0xfeff}});
}

// Code points of UTF-8 text; a byte that doesn't start a valid sequence stands for U+FFFD.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes follow. A stray continuation byte (0x80 to 0xbf) gets 0
    // as ASCII does, and the next test tells the two apart.
    std::size_t extra = c < 0x80 ? 0 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    // A sequence that would run past the end counts as broken before its bytes are looked at, so
    // the loop below can't read beyond the text.
    bool broken =
        c >= 0x80 && (extra == 0 || i + extra >= text.size() || !is_valid_utf8(view_of(text.substr(i, extra + 1))));
    if (broken) {
      out.push_back(0xfffd);
      // Moves on by one byte, not by the length the lead byte claimed, so a good character right
      // behind it survives: c3 41 gives U+FFFD and "A".
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for 1, 2 or 3 further
    // bytes. For c3 a9 that is 3, then 3 << 6 | 0x29 = U+00E9.
    char32_t point = extra == 0 ? c : c & (0x3f >> extra);
    for (std::size_t k = 1; k <= extra; ++k) point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(point);
    i += extra + 1;
  }
  return out;
}

// The reverse of code_points(), with the length chosen by the size of the value: U+20AC takes the
// third branch and becomes e2 82 ac. It doesn't check its input, so callers must pass real code
// points.
std::string utf8(std::u32string_view points) {
  std::string out;
  for (char32_t c : points) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Names Windows keeps for its devices, alone or before any extension: saving "nul.txt" there
// writes nowhere, and "CON" cannot be a file at all.
bool is_reserved_name(std::u32string_view name) {
  // Only the name is folded to lower case, so the words compared with it must be written in lower
  // case.
  auto starts = [&](std::u32string_view word) {
    if (name.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (ascii_lower(name[i]) != word[i]) return false;
    }
    return true;
  };
  std::size_t length = 0;
  for (std::u32string_view word : {U"con", U"prn", U"aux", U"nul"}) {
    if (starts(word)) length = 3;
  }
  for (std::u32string_view word : {U"com", U"lpt"}) {
    // The fourth character must be a digit or one of the superscripts 1, 2 and 3. "com" alone or
    // "comet" leaves length at 0 and is no device name.
    if (starts(word) && name.size() > 3 &&
        ((name[3] >= '0' && name[3] <= '9') || name[3] == 0xb9 || name[3] == 0xb2 || name[3] == 0xb3)) {
      length = 4;
    }
  }
  if (length == 0) return false;
  // What follows the device word decides: "nul.txt" leaves ".txt" and "nul .txt" the same after
  // the spaces, so both are reserved, while "console" leaves "sole" and is not.
  std::u32string_view rest = name.substr(length);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest.empty() || rest.front() == '.';
}

std::string ascii_lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return out;
}

// The MIME type up to its first ";", trimmed and in lower case.
std::string base_type(std::string_view mime) {
  // Without a ";" find() gives npos and substr() takes the whole text. "Image/PNG; x=1" becomes
  // "image/png".
  return ascii_lower_text(trim_white_space(mime.substr(0, mime.find(';'))));
}

// Only the inline types are ever shown or played; everything else is a download.
std::string shown_kind(std::string_view offered_kind, std::string_view type) {
  // The comparison is exact, so the type must have been through base_type() first. Kind and type
  // must also agree: an "image" offered as audio/ogg ends up as "file".
  auto listed = [&](const auto& types) { return std::find(types.begin(), types.end(), type) != types.end(); };
  if (offered_kind == "image" && listed(INLINE_IMAGE_TYPES)) return "image";
  if (offered_kind == "audio" && listed(INLINE_AUDIO_TYPES)) return "audio";
  return "file";
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

// Rounds up: CHUNK_SIZE + 1 bytes make 2 chunks, and 0 bytes make none. The sum could wrap for a
// size near the type's maximum, so offer() checks the size limit before calling this.
std::uint64_t chunk_count(std::uint64_t size) { return (size + CHUNK_SIZE - 1) / CHUNK_SIZE; }

Result<std::optional<Bytes>> ChunkReader::next() {
  if (done_) return std::optional<Bytes>();
  Bytes chunk(CHUNK_SIZE);
  file_.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
  // Reaching the end in mid-read sets the stream's fail and eof bits, which is normal here; the
  // bad bit alone marks a real read error. As done_ is set, a call after the failure reports a
  // plain end.
  if (file_.bad()) {
    done_ = true;
    return Failure{"The file could not be read"};
  }
  chunk.resize(static_cast<std::size_t>(file_.gcount()));
  // A short read means the end. A file of an exact multiple of CHUNK_SIZE shows its end one call
  // later, when the read gives nothing and the empty chunk is turned into "no chunk".
  if (chunk.size() < CHUNK_SIZE) done_ = true;
  if (chunk.empty()) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(chunk));
}

std::string generic_name(std::string_view base, std::string_view original_name, std::string_view fallback_extension) {
  std::u32string name = code_points(original_name);
  // The page counts in UTF-16 code units; a character outside the BMP counts 2 after the dot.
  auto dot = name.rfind(U'.');
  std::string extension;
  // A dot in first place starts a hidden file's name, not an extension, so ".profile" gets the
  // fallback.
  if (dot != std::u32string::npos && dot > 0) {
    std::u32string_view after = std::u32string_view(name).substr(dot + 1);
    std::size_t units = 0;
    for (char32_t c : after) units += c >= 0x10000 ? 2 : 1;
    if (units <= MAX_EXTENSION_LENGTH) {
      for (char32_t c : after) {
        char32_t l = ascii_lower(c);
        // Other characters are skipped, not replaced. With the base "image", "Trip.JPG" gives
        // "image.jpg"; an ending with no ASCII letter or digit gives the fallback.
        if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) extension.push_back(static_cast<char>(l));
      }
    }
  }
  return std::string(base) + "." + (extension.empty() ? std::string(fallback_extension) : extension);
}

// The order matters: characters are replaced or dropped first, then the ends are trimmed, and only
// then is the name compared with the device names, since " nul.txt" would otherwise pass as
// harmless.
std::string safe_file_name(std::string_view name) {
  std::u32string points;
  for (char32_t c : code_points(name)) {
    if (is_unsafe(c)) {
      points.push_back('_');
    } else if (!is_invisible(c)) {
      points.push_back(c);
    }
  }
  std::u32string_view safe = points;
  while (!safe.empty() && is_edge(safe.front())) safe.remove_prefix(1);
  while (!safe.empty() && is_edge(safe.back())) safe.remove_suffix(1);
  // The "_" goes in front before the length is cut, so it counts towards the 120 units: "nul.txt"
  // becomes "_nul.txt".
  std::u32string result = is_reserved_name(safe) ? U"_" + std::u32string(safe) : std::u32string(safe);
  // At most 120 code units, never half of a pair.
  std::size_t units = 0;
  // Counts code points while units counts UTF-16 units. After 119 ASCII letters an emoji would
  // make 121, so the loop stops and the emoji goes as a whole.
  std::size_t keep = 0;
  for (; keep < result.size(); ++keep) {
    std::size_t size = result[keep] >= 0x10000 ? 2 : 1;
    if (units + size > MAX_SAFE_NAME_LENGTH) break;
    units += size;
  }
  result.resize(keep);
  return result.empty() ? "file" : utf8(result);
}

std::string time_left(double seconds) {
  // Rounds up and shows at least 1, so 0.2 seconds reads "1 s left". 59.2 rounds to 60 and falls
  // through to "1 min left".
  double whole = std::max(1.0, std::ceil(seconds));
  if (whole < 60) return number_text(whole) + " s left";
  double minutes = std::ceil(seconds / 60);
  if (minutes < 90) return number_text(minutes) + " min left";
  // Hours are rounded to the nearest: 5400 seconds are 90 minutes, no longer under the limit
  // above, and read "2 h left".
  return number_text(std::floor(seconds / 3600 + 0.5)) + " h left";
}

// The first sample, zero bytes at the start time, gives update() something to measure from on its
// first call.
TransferMeter::TransferMeter(std::uint64_t total, double now_ms, double window_ms)
    : total_(total), window_(window_ms), samples_{{now_ms, 0}} {}

// bytes is the total so far, not the amount since the last call, and now_ms must come from the
// same clock as the constructor's and not run backwards.
TransferMeter::Reading TransferMeter::update(std::uint64_t bytes, double now_ms) {
  samples_.push_back({now_ms, bytes});
  // One sample from before the window stays, so the rate spans the whole window once it can.
  std::size_t drop = 0;
  while (samples_.size() - drop > 2 && samples_[drop + 1].time <= now_ms - window_) ++drop;
  // With a window of 3000 and samples at 0, 1000, 2000, 3000 and 4000, the one at 0 goes and the
  // rate spans 1000 to 4000. At least two samples stay, so after a long pause the rate covers the
  // pause too.
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
  const Sample& first = samples_.front();
  double seconds = (now_ms - first.time) / 1000;
  // Two samples with the same time would divide by zero, so the rate is then 0 and the time left
  // infinite.
  double rate = seconds > 0 ? (static_cast<double>(bytes) - static_cast<double>(first.bytes)) / seconds : 0;
  double left = rate > 0 ? (static_cast<double>(total_) - static_cast<double>(bytes)) / rate
                         : std::numeric_limits<double>::infinity();
  return {rate, left};
}

// Broken rules are failures, but going over the budget is only a decline. A declined offer is not
// recorded, so chunks that arrive for it are ignored by chunk().
Result<TransferProgress> IncomingTransfers::offer(const FileOffer& offer) {
  if (transfers_.contains(offer.id)) return Failure{"Duplicate transfer"};
  if (transfers_.size() >= limits_.max_concurrent) return Failure{"Too many transfers at once"};
  if (offer.size > limits_.max_file_size) return Failure{"File too large"};
  // Small files are charged the minimum: with the default limits, 500 MiB at 16 KiB each allows at
  // most 32000 offers.
  std::uint64_t cost = std::max(offer.size, limits_.min_file_cost);
  if (accepted_ + cost > limits_.max_total_bytes) {
    TransferProgress declined;
    declined.declined = true;
    return declined;
  }
  // Neither cancel() nor a finished transfer gives this back; only clear() does. Otherwise
  // repeated offers and cancels would get round the budget.
  accepted_ += cost;
  IncomingTransfer transfer;
  transfer.id = offer.id;
  transfer.name = safe_file_name(offer.name);
  transfer.size = offer.size;
  transfer.caption = offer.caption;
  transfer.expires_in = offer.expires_in;
  std::string type = base_type(offer.mime);
  transfer.kind = shown_kind(offer.kind, type);
  // A file that won't be shown loses the type it was offered with: "text/html" is stored as a
  // plain download.
  transfer.type = transfer.kind == "file" ? std::string(DOWNLOAD_TYPE) : type;
  transfer.total = chunk_count(offer.size);
  auto [entry, added] = transfers_.emplace(offer.id, std::move(transfer));
  // An empty file expects 0 chunks, so progress() finishes it and removes it from the map right
  // here.
  return progress(entry->second);
}

Result<std::optional<TransferProgress>> IncomingTransfers::chunk(const std::string& id, std::uint32_t index,
                                                                 ByteView data) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return std::optional<TransferProgress>();
  IncomingTransfer& transfer = found->second;
  // The next index equals the number of chunks taken so far, so gaps, repeats and reordering all
  // fail, with the transfer left unchanged.
  if (index != transfer.chunks) return Failure{"Chunk out of order"};
  // Every chunk must be full except the last, which must hold exactly the rest: a file of
  // CHUNK_SIZE + 10 bytes needs a full chunk and then one of 10. This also keeps received from
  // passing size, so the subtraction can't wrap.
  if (data.size() != std::min<std::uint64_t>(CHUNK_SIZE, transfer.size - transfer.received)) {
    return Failure{"Wrong chunk size"};
  }
  if (data_ == Data::kept) transfer.parts.emplace_back(data.begin(), data.end());
  transfer.chunks += 1;
  transfer.received += data.size();
  // progress() may erase the entry, so transfer must not be touched after this call.
  return std::optional<TransferProgress>(progress(transfer));
}

// True only if the transfer was still under way. Its id may then be offered again, at a new charge
// to the budget.
bool IncomingTransfers::cancel(const std::string& id) { return transfers_.erase(id) > 0; }

// The one place where the budget starts again from zero.
void IncomingTransfers::clear() {
  transfers_.clear();
  accepted_ = 0;
}

TransferProgress IncomingTransfers::progress(IncomingTransfer& transfer) {
  if (transfer.chunks < transfer.total) {
    // The parts stay here until the last one; the caller sees where the transfer stands.
    std::vector<Bytes> parts = std::move(transfer.parts);
    // With the parts moved out first, this copies only the details and not all the data received
    // so far, which would otherwise be copied again for each chunk.
    IncomingTransfer shown = transfer;
    transfer.parts = std::move(parts);
    TransferProgress result;
    result.transfer = std::move(shown);
    return result;
  }
  TransferProgress result;
  result.done = true;
  result.file.reserve(transfer.size);
  // The parts were stored in index order, so joining them in sequence restores the file. When the
  // caller keeps the data there are none, and the file stays empty.
  for (const Bytes& part : transfer.parts) append(result.file, part);
  result.transfer = std::move(transfer);
  result.transfer.parts.clear();
  // The id is read from the result, because the entry's own was moved away. The reference passed
  // in is dead from here on.
  transfers_.erase(result.transfer.id);
  return result;
}

}  // namespace korvel::protocol
