#pragma once
// File-transfer bookkeeping that doesn't depend on any interface: making names safe, measuring a
// transfer's rate, and the receiving side's limits and order rules (IncomingTransfers), which
// bound what one chat can make this side hold in memory.
#include "common/result.hpp"
#include "protocol/bytes.hpp"
#include "protocol/messages.hpp"

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::protocol {

inline constexpr std::size_t MAX_INCOMING_TRANSFERS = 3;
inline constexpr std::uint64_t MAX_INCOMING_TOTAL = 500ull * 1024 * 1024;
// Each offer costs at least this much of the chat's budget: even an empty file leaves its name
// and caption behind.
inline constexpr std::uint64_t MIN_FILE_COST = 16 * 1024;
inline constexpr std::array<std::string_view, 4> INLINE_IMAGE_TYPES = {"image/jpeg", "image/png", "image/gif",
                                                                       "image/webp"};
inline constexpr std::array<std::string_view, 3> INLINE_AUDIO_TYPES = {"audio/webm", "audio/ogg", "audio/mp4"};

// Chunks a file of `size` bytes travels in.
std::uint64_t chunk_count(std::uint64_t size);

// A file's bytes in consecutive chunks of CHUNK_SIZE, the last one shorter, each read only when
// asked for, so the sender holds one chunk at a time. An empty file gives none.
class ChunkReader {
 public:
  explicit ChunkReader(std::istream& file) : file_(file) {}
  // The next chunk, nothing at the end, or a failure when the file can't be read.
  Result<std::optional<Bytes>> next();

 private:
  std::istream& file_;
  bool done_ = false;
};

// A name that keeps only the file's extension: a real file name can carry personal details.
std::string generic_name(std::string_view base, std::string_view original_name, std::string_view fallback_extension);

// A name from the other person made safe to show and to save under: no controls, path or
// wildcard characters, invisible marks or direction overrides; no dots or white space at either
// end; no device name of Windows; at most 120 UTF-16 code units; "file" when nothing is left.
std::string safe_file_name(std::string_view name);

// The text shown after a transfer's rate: "12 s left", "3 min left", "2 h left".
std::string time_left(double seconds);

// A transfer's rate over the last few seconds, so it follows changes without jumping per chunk.
class TransferMeter {
 public:
  TransferMeter(std::uint64_t total, double now_ms, double window_ms = 3000);

  struct Reading {
    double rate = 0;          // bytes per second
    double seconds_left = 0;  // infinite while the rate is 0
  };
  Reading update(std::uint64_t bytes, double now_ms);

 private:
  struct Sample {
    double time;
    std::uint64_t bytes;
  };
  std::uint64_t total_;
  double window_;
  std::vector<Sample> samples_;
};

// One file being received.
struct IncomingTransfer {
  std::string id;
  std::string name;  // made safe
  std::uint64_t size = 0;
  std::string caption;
  int expires_in = 0;
  std::string kind;          // how it will be shown: "image", "audio" or "file"
  std::string type;          // the assembled file's type
  std::vector<Bytes> parts;  // empty when the caller keeps the data
  std::uint64_t chunks = 0;  // chunks received so far
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // chunks expected
};

struct TransferProgress {
  bool declined = false;  // over the chat's budget: nothing else is set
  IncomingTransfer transfer;
  bool done = false;
  Bytes file;  // when done, unless the caller keeps the data
};

struct TransferLimits {
  std::size_t max_concurrent = MAX_INCOMING_TRANSFERS;
  std::uint64_t max_file_size = MAX_FILE_SIZE;
  std::uint64_t max_total_bytes = MAX_INCOMING_TOTAL;
  std::uint64_t min_file_cost = MIN_FILE_COST;
};

// The receiving side of one chat's transfers. A failure is the other side breaking the rules
// ("Duplicate transfer", "Too many transfers at once", "File too large", "Chunk out of order",
// "Wrong chunk size"), which ends the chat as tampered.
class IncomingTransfers {
 public:
  // Where the data is kept: here until the file is whole (the page's way), or with the caller,
  // which takes each chunk's data as it is accepted (writing it to disk, say) and gets no file.
  enum class Data { kept, passed_on };

  explicit IncomingTransfers(TransferLimits limits = {}, Data data = Data::kept) : limits_(limits), data_(data) {}

  Result<TransferProgress> offer(const FileOffer& offer);
  // Nothing for a chunk of a transfer not under way: chunks can be in flight after a cancel.
  Result<std::optional<TransferProgress>> chunk(const std::string& id, std::uint32_t index, ByteView data);
  bool cancel(const std::string& id);
  void clear();

  std::uint64_t accepted() const { return accepted_; }
  std::size_t under_way() const { return transfers_.size(); }
  const TransferLimits& limits() const { return limits_; }

 private:
  TransferProgress progress(IncomingTransfer& transfer);

  TransferLimits limits_;
  Data data_;
  std::uint64_t accepted_ = 0;
  std::map<std::string, IncomingTransfer> transfers_;
};

}  // namespace korvel::protocol
