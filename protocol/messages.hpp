#pragma once
// The chat messages carried inside secure-channel records: one type byte, then a body.
// Everything decode() reads came from the other person, so every field is checked against exact
// bounds and only the named fields are passed on. A type this version doesn't know decodes to
// nothing and is skipped: the record was authenticated, and a newer version may have sent it.
#include "common/result.hpp"
#include "protocol/bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::protocol {

enum class MessageType : std::uint8_t {
  TEXT = 1,
  RECEIPT = 2,
  TYPING = 3,
  VERIFIED = 4,
  BYE = 5,
  FILE_OFFER = 6,
  FILE_CHUNK = 7,
  FILE_CANCEL = 8,
  REACTION = 9,
  DELETE = 10,
  SETTINGS = 11,
  CALL = 12,
  RTC = 13,
  EDIT = 14,
  PREFS = 15,
  SEEN = 16,
  PADDED = 17,
};

inline constexpr std::array<std::string_view, 4> FEATURES = {"edit", "seen", "screen", "pad"};
inline constexpr std::string_view NO_CALLS = "no-calls";
inline constexpr std::array<std::string_view, 6> REACTIONS = {"\U0001F44D", "\u2764\uFE0F", "\U0001F602",
                                                              "\U0001F62E", "\U0001F622",   "\U0001F64F"};
inline constexpr std::array<int, 4> DISAPPEAR_OPTIONS = {0, 30, 300, 3600};
inline constexpr std::array<std::string_view, 7> CALL_ACTIONS = {"invite", "accept",    "decline",   "end",
                                                                 "busy",   "screen-on", "screen-off"};
inline constexpr std::size_t MAX_SDP = 32 * 1024;
inline constexpr std::uint32_t MAX_VERSION = 1000000000;
inline constexpr std::array<std::size_t, 3> PAD_BUCKETS = {256, 1024, 4096};
inline constexpr std::size_t PAD_HEADER = 5;
inline constexpr std::size_t CHUNK_HEADER = 21;
inline constexpr std::size_t ID_BYTES = 16;

// Shared with the file transfer: both ends must agree on these.
inline constexpr std::size_t CHUNK_SIZE = 60 * 1024;
inline constexpr std::uint64_t MAX_FILE_SIZE = 100 * 1024 * 1024;
inline constexpr std::size_t MAX_TEXT_LENGTH = 10000;

struct Text {
  std::string id;
  std::string text;
  std::optional<std::string> reply_to;
  int expires_in = 0;
  bool operator==(const Text&) const = default;
};
struct Receipt {
  std::string id;
  bool operator==(const Receipt&) const = default;
};
struct Typing {
  bool typing = false;
  bool operator==(const Typing&) const = default;
};
struct Verified {
  bool operator==(const Verified&) const = default;
};
struct Bye {
  std::string reason;  // "ended" or "mismatch"
  bool operator==(const Bye&) const = default;
};
struct FileOffer {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  std::string kind;  // "image", "file" or "audio"
  std::string caption;
  int expires_in = 0;
  bool operator==(const FileOffer&) const = default;
};
struct FileChunk {
  std::string id;
  std::uint32_t index = 0;
  Bytes data;
  bool operator==(const FileChunk&) const = default;
};
struct FileCancel {
  std::string id;
  bool operator==(const FileCancel&) const = default;
};
struct Reaction {
  std::string id;
  std::string emoji;
  bool on = false;
  bool operator==(const Reaction&) const = default;
};
struct Delete {
  std::string id;
  bool operator==(const Delete&) const = default;
};
struct Settings {
  int disappear_after = 0;
  std::uint32_t version = 0;
  std::optional<std::vector<std::string>> features;
  bool operator==(const Settings&) const = default;
};
struct Call {
  std::string action;
  bool video = false;
  bool operator==(const Call&) const = default;
};
struct Rtc {
  std::string description_type;  // "offer" or "answer"
  std::string sdp;
  bool operator==(const Rtc&) const = default;
};
struct Edit {
  std::string id;
  std::string text;
  bool operator==(const Edit&) const = default;
};
struct Prefs {
  bool read_receipts = false;
  bool operator==(const Prefs&) const = default;
};
struct Seen {
  std::string id;
  bool operator==(const Seen&) const = default;
};

using Message = std::variant<Text, Receipt, Typing, Verified, Bye, FileOffer, FileChunk, FileCancel, Reaction, Delete,
                             Settings, Call, Rtc, Edit, Prefs, Seen>;

MessageType type_of(const Message& message);

// A new message id: 16 secure random bytes as 32 lower-case hex digits.
Result<std::string> random_id();
bool is_message_id(std::string_view text);

// The type byte, then the body as compact JSON in UTF-8 with the fields in their fixed order and
// optional fields left out when they have no value (TYPING, VERIFIED and FILE_CHUNK in their
// binary forms). A chunk whose id isn't a message id fails.
Result<Bytes> encode(const Message& message);
Bytes encode_typing(bool typing);
Bytes encode_verified();
Result<Bytes> encode_chunk(std::string_view id, std::uint32_t index, ByteView data);

// The message in the smallest padded block that holds it, or unchanged when it is too long for
// every block or already padded.
Bytes pad(ByteView bytes);

// The checked message; nothing for a type this version doesn't know; a failure with
// "Malformed message" or "Invalid message" for one that breaks the rules.
Result<std::optional<Message>> decode(ByteView bytes);

// A text's length as the page counts it: UTF-16 code units of valid UTF-8.
std::size_t utf16_length(std::string_view text);
// Whether bytes are UTF-8 as a strict decoder takes them: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes);

}  // namespace korvel::protocol
