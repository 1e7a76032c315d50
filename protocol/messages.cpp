/*
 * Turns messages into bytes and back: the first byte is the type, and the rest is a JSON object or
 * a fixed binary layout. encode visits the message with Encoder, and pad can then wrap the result
 * to a bucket size. decode removes one layer of padding and picks a reader by type. A JSON body
 * passes byte-level checks, as_the_page_reads_it and the parser before read_fields checks its
 * fields. A type that decode doesn't know is a success holding no message, while bad bytes are a
 * Failure.
 */
#include "protocol/messages.hpp"

#include "protocol/crypto.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace korvel::protocol {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The name, MIME and feature length limits count UTF-16 code units, not bytes, since they are
// compared with utf16_length.
constexpr std::size_t MAX_NAME_LENGTH = 255;
constexpr std::size_t MAX_MIME_LENGTH = 100;
// Counts every entry of a received list, including unknown names and duplicates.
constexpr std::size_t MAX_FEATURES = 32;
constexpr std::size_t MAX_FEATURE_LENGTH = 32;
constexpr std::array<std::string_view, 3> FILE_KINDS = {"image", "file", "audio"};
constexpr std::array<std::string_view, 2> BYE_REASONS = {"ended", "mismatch"};
constexpr std::array<std::string_view, 2> DESCRIPTION_TYPES = {"offer", "answer"};
// Known names in the order a decoded feature list gives them; unknown names are dropped.
constexpr std::array<std::string_view, 5> KNOWN_FEATURES = {"edit", "seen", "screen", "pad", "no-calls"};

// INVALID is for a body that parses but has wrong content, and for bad binary layouts; MALFORMED
// is for bytes that aren't JSON text at all.
const Failure INVALID{"Invalid message"};
const Failure MALFORMED{"Malformed message"};

// Reads the fields of one body; the first failed check marks it refused, and what it read after
// that is never used.
class FieldReader {
 public:
  // Only a reference is kept, so the body must outlive the reader.
  explicit FieldReader(const Json& body) : body_(body) {}
  bool ok() const { return ok_; }

  // A field counts as present when the object has it, whatever its value (null too).
  bool has(const char* name) const { return body_.contains(name); }

  // A missing field comes back as a null pointer and fails the same check as a wrong type. The
  // value returned after a failure is only a filler, as ok() is false by then.
  std::string text(const char* name, std::size_t min, std::size_t max) {
    const Json* value = field(name);
    if (!check(value && value->is_string())) return {};
    const auto& text = value->get_ref<const std::string&>();
    std::size_t length = utf16_length(text);
    return check(length >= min && length <= max) ? text : std::string();
  }

  std::string id(const char* name) {
    const Json* value = field(name);
    return check(value && value->is_string() && is_message_id(value->get_ref<const std::string&>()))
               ? value->get<std::string>()
               : std::string();
  }

  template <std::size_t N>
  std::string one_of(const char* name, const std::array<std::string_view, N>& allowed) {
    const Json* value = field(name);
    if (!check(value && value->is_string())) return {};
    const auto& text = value->get_ref<const std::string&>();
    return check(std::find(allowed.begin(), allowed.end(), text) != allowed.end()) ? text : std::string();
  }

  // The option from the list is returned, not the number received, so the result is one of
  // DISAPPEAR_OPTIONS, or 0 with the reader refused.
  int disappear_time(const char* name) {
    auto value = number(field(name));
    for (int option : DISAPPEAR_OPTIONS) {
      if (value && *value == option) return option;
    }
    check(false);
    return 0;
  }

  // An absent field means 0 and isn't an error, matching put_expires_in, which leaves a 0 out. A
  // present field must hold one of the options.
  int expires_in() { return has("expiresIn") ? disappear_time("expiresIn") : 0; }

  // Accepts a number without a fraction from 0 to `max`: 12 and 12.0 pass, 12.5 and -1 don't. The
  // range is tested before the cast, because converting an out-of-range double to an integer is
  // undefined.
  std::uint64_t whole(const char* name, std::uint64_t max) {
    auto value = number(field(name));
    bool whole = value && std::isfinite(*value) && std::floor(*value) == *value && *value >= 0 &&
                 *value <= static_cast<double>(max);
    return check(whole) ? static_cast<std::uint64_t>(*value) : 0;
  }

  bool boolean(const char* name) {
    const Json* value = field(name);
    // The short circuit keeps get from running on a missing field.
    return check(value && value->is_boolean()) && value->get<bool>();
  }

  // Each entry must be a string of acceptable length, even one whose name is unknown; a single bad
  // entry refuses the whole message.
  std::vector<std::string> features(const char* name) {
    const Json* list = field(name);
    if (!check(list && list->is_array() && list->size() <= MAX_FEATURES)) return {};
    for (const Json& entry : *list) {
      if (!check(entry.is_string())) return {};
      std::size_t length = utf16_length(entry.get_ref<const std::string&>());
      if (!check(length >= 1 && length <= MAX_FEATURE_LENGTH)) return {};
    }
    std::vector<std::string> features;
    // Walking the known names rather than the list fixes the order and removes duplicates: "pad",
    // "edit", "pad", "x" becomes "edit", "pad".
    for (std::string_view known : KNOWN_FEATURES) {
      if (std::any_of(list->begin(), list->end(), [&](const Json& entry) { return entry == known; })) {
        features.emplace_back(known);
      }
    }
    return features;
  }

  // A reader of the nested object `name`, refused here when it isn't one.
  FieldReader object(const char* name) {
    const Json* value = field(name);
    // The failed check refuses this reader as well, and the returned one starts out refused, so
    // the caller can go on reading from it without a null test.
    if (!check(value && value->is_object())) return FieldReader(empty_object(), false);
    return FieldReader(*value);
  }

 private:
  FieldReader(const Json& body, bool ok) : body_(body), ok_(ok) {}

  // Static because the refused reader keeps a reference to it after object() returns.
  static const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
  }

  const Json* field(const char* name) const {
    auto found = body_.find(name);
    return found == body_.end() ? nullptr : &*found;
  }

  // Numbers are compared by value, as the page does: 30, 30.0 and 3e1 are the same.
  static std::optional<double> number(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
  }

  // Returns this one condition rather than the overall state, so callers can use it to guard the
  // access that follows. Once ok_ is false it stays false.
  bool check(bool condition) {
    ok_ = ok_ && condition;
    return condition;
  }

  const Json& body_;
  bool ok_ = true;
};

// The decoded message, or nothing when a check failed.
std::optional<Message> read_fields(MessageType type, const Json& body) {
  FieldReader read(body);
  // The fields are read while the argument is built, before this body runs, so ok() already covers
  // them all.
  auto done = [&](Message message) { return read.ok() ? std::optional<Message>(std::move(message)) : std::nullopt; };
  switch (type) {
    case MessageType::TEXT: {
      Text text;
      text.id = read.id("id");
      text.text = read.text("text", 1, MAX_TEXT_LENGTH);
      // has() is true for null as well, so a null "replyTo" is refused, not treated as absent.
      if (read.has("replyTo")) text.reply_to = read.id("replyTo");
      text.expires_in = read.expires_in();
      return done(std::move(text));
    }
    case MessageType::RECEIPT:
      return done(Receipt{read.id("id")});
    case MessageType::BYE:
      return done(Bye{read.one_of("reason", BYE_REASONS)});
    case MessageType::FILE_OFFER: {
      FileOffer offer;
      offer.id = read.id("id");
      offer.name = read.text("name", 1, MAX_NAME_LENGTH);
      offer.size = read.whole("size", MAX_FILE_SIZE);
      // A minimum of 0 lets the text be empty, but the field must still be there; the same goes
      // for the caption.
      offer.mime = read.text("mime", 0, MAX_MIME_LENGTH);
      offer.kind = read.one_of("kind", FILE_KINDS);
      offer.caption = read.text("caption", 0, MAX_TEXT_LENGTH);
      offer.expires_in = read.expires_in();
      return done(std::move(offer));
    }
    case MessageType::FILE_CANCEL:
      return done(FileCancel{read.id("id")});
    case MessageType::REACTION: {
      Reaction reaction;
      reaction.id = read.id("id");
      reaction.emoji = read.one_of("emoji", REACTIONS);
      reaction.on = read.boolean("on");
      return done(std::move(reaction));
    }
    case MessageType::DELETE:
      return done(Delete{read.id("id")});
    case MessageType::SETTINGS: {
      Settings settings;
      settings.disappear_after = read.disappear_time("disappearAfter");
      // The cast keeps the value only while MAX_VERSION fits in 32 bits.
      settings.version = static_cast<std::uint32_t>(read.whole("version", MAX_VERSION));
      // Left unset when absent, which differs from a list that is present but names nothing known.
      if (read.has("features")) settings.features = read.features("features");
      return done(std::move(settings));
    }
    case MessageType::CALL: {
      Call call;
      call.action = read.one_of("action", CALL_ACTIONS);
      call.video = read.boolean("video");
      return done(std::move(call));
    }
    case MessageType::RTC: {
      FieldReader description = read.object("description");
      Rtc rtc;
      rtc.description_type = description.one_of("type", DESCRIPTION_TYPES);
      rtc.sdp = description.text("sdp", 1, MAX_SDP);
      // The nested reader has its own state, so a bad "type" or "sdp" shows only there; both
      // readers must be asked.
      return description.ok() ? done(std::move(rtc)) : std::nullopt;
    }
    case MessageType::EDIT: {
      Edit edit;
      edit.id = read.id("id");
      edit.text = read.text("text", 1, MAX_TEXT_LENGTH);
      return done(std::move(edit));
    }
    case MessageType::PREFS:
      return done(Prefs{read.boolean("readReceipts")});
    case MessageType::SEEN:
      return done(Seen{read.id("id")});
    default:
      return std::nullopt;
  }
}

// Must name the same types as the cases of read_fields. One missing here would be taken as unknown
// and yield no message; one missing there would be refused as invalid.
bool is_json_type(std::uint8_t type) {
  switch (static_cast<MessageType>(type)) {
    case MessageType::TEXT:
    case MessageType::RECEIPT:
    case MessageType::BYE:
    case MessageType::FILE_OFFER:
    case MessageType::FILE_CANCEL:
    case MessageType::REACTION:
    case MessageType::DELETE:
    case MessageType::SETTINGS:
    case MessageType::CALL:
    case MessageType::RTC:
    case MessageType::EDIT:
    case MessageType::PREFS:
    case MessageType::SEEN:
      return true;
    default:
      return false;
  }
}

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at `at` (which points at the backslash), or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  // The length test also covers a position past the end, so the caller may ask about the next
  // escape without checking first.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int digit = hex_digit(static_cast<std::uint8_t>(text[i]));
    if (digit < 0) return -1;
    // Each digit shifts in four bits: "00e9" gives 0, 0, 14, 9 and so 0xe9.
    unit = unit << 4 | digit;
  }
  return unit;
}

// Whether a token is a JSON number too large for a double.
bool overflows_double(std::string_view t) {
  auto digit = [&](std::size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
  std::size_t i = t.starts_with('-') ? 1 : 0;
  if (!digit(i)) return false;
  bool nonzero = t[i] != '0';
  // The value lies in [10^(m - 1), 10^m), m = magnitude + exponent.
  long magnitude = 0;
  if (t[i] == '0') {
    // Nothing but a fraction or an exponent may follow a leading zero. "012" stops here and fails
    // the end test below, so it is copied as it is and left for the parser.
    ++i;
  } else {
    for (std::size_t start = i; digit(i); ++i) magnitude = static_cast<long>(i - start + 1);
  }
  if (i < t.size() && t[i] == '.') {
    std::size_t start = ++i;
    for (; digit(i); ++i) {
      if (!nonzero && t[i] != '0') {
        nonzero = true;
        // The zeros after the point count downwards: in 0.005 two zeros come before the 5, so m is
        // -2, and the value lies in [0.001, 0.01).
        magnitude = -static_cast<long>(i - start);
      }
    }
    if (i == start) return false;
  }
  long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t start = i;
    // The cap keeps a long run of exponent digits from overflowing the long.
    for (; digit(i); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), 1000000L);
    if (i == start) return false;
    if (negative) exponent = -exponent;
  }
  // Text left over means this isn't a JSON number. Zero never overflows, whatever its exponent:
  // 0e999 is still 0.
  if (i != t.size() || !nonzero) return false;
  long m = magnitude + exponent;
  // The largest double is about 1.8e308, so only m = 309, the range from 1e308 up to 1e309, needs
  // an exact conversion. "1e309" has m = 1 + 309 = 310 and is too large at once, while "1e308" and
  // "2e308" both have m = 309 and are decided by from_chars.
  if (m != 309) return m > 309;
  double value = 0;
  return std::from_chars(t.data(), t.data() + t.size(), value).ec == std::errc::result_out_of_range;
}

// Where a page's JSON reader and this one part ways, the text is brought to what the page reads:
// - JSON may escape half of a surrogate pair alone, which a page's string keeps but UTF-8 can't
//   hold: such an escape becomes U+FFFD (one code unit, like the half it stands for).
// - A number too large for a double is infinite to the page and an error here: it becomes the
//   largest power of ten that fits, which passes no check that infinity fails, and fails all.
std::string as_the_page_reads_it(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Digits within a string are text and escapes occur only there, so the two rewrites depend on
  // this flag.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      // Takes the longest run of characters a number can use. A run that isn't a valid number is
      // still copied whole, for the parser to refuse.
      std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
      if (end == std::string_view::npos) end = text.size();
      std::string_view token = text.substr(i, end - i);
      bool overflows = overflows_double(token);
      if (overflows) {
        out.append(token.front() == '-' ? "-1e308" : "1e308");
      } else {
        out.append(token);
      }
      // The loop's increment then lands on the first character after the token.
      i = end - 1;
      continue;
    }
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      int unit = escaped_unit(text, i);
      if (unit >= 0xd800 && unit <= 0xdfff) {
        int next = escaped_unit(text, i + 6);
        // A high half directly followed by a low half is a proper pair, so all 12 characters are
        // kept. With two high halves in a row only the first is replaced here, and the second is
        // looked at again on the next turn.
        if (unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
          out.append(text.substr(i, 12));
          // 11 here and 1 from the loop step over both escapes.
          i += 11;
        } else {
          out.append("\\ufffd");
          i += 5;
        }
        continue;
      }
      out.push_back(c);
      // The escaped character is copied together with its backslash. Otherwise an escaped quote
      // would end the string, and the second of two backslashes could be taken for the start of a
      // new escape.
      out.push_back(text[++i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

Result<std::optional<Message>> decode_json(MessageType type, ByteView body_bytes) {
  std::string_view text(reinterpret_cast<const char*>(body_bytes.data()), body_bytes.size());
  // A strict UTF-8 decoder skips one leading byte-order mark.
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  // Checked before the rewrite and the parse, so the length counts in read_fields work on valid
  // UTF-8.
  if (!is_valid_utf8(view_of(text))) return MALFORMED;
  // No JSON text holds a raw NUL, and the parser would take one for the end of its input.
  if (text.find('\0') != std::string_view::npos) return MALFORMED;
  // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
  Json body = Json::parse(as_the_page_reads_it(text), nullptr, false);
  if (body.is_discarded()) return MALFORMED;
  // An array, a string or a number is proper JSON, but the fields can only be read from an object.
  if (!body.is_object()) return INVALID;
  auto message = read_fields(type, body);
  if (!message) return INVALID;
  return message;
}

// Takes the whole message with its type byte, unlike decode_json, so the id starts at offset 1. A
// chunk without data is refused, as is one with more than CHUNK_SIZE bytes.
Result<std::optional<Message>> decode_chunk(ByteView bytes) {
  if (bytes.size() <= CHUNK_HEADER || bytes.size() > CHUNK_HEADER + CHUNK_SIZE) return INVALID;
  FileChunk chunk;
  chunk.id = to_hex(bytes.subspan(1, ID_BYTES));
  // The index is the four bytes right after the id; CHUNK_HEADER must equal the type byte, the id
  // and these four together.
  chunk.index = read_u32(bytes, 1 + ID_BYTES);
  chunk.data.assign(bytes.begin() + CHUNK_HEADER, bytes.end());
  return std::optional<Message>(std::move(chunk));
}

// The ordered JSON type writes the keys in the order they were added, where the plain one would
// sort them. An indent of -1 gives compact text on one line.
Bytes with_json(MessageType type, const OrderedJson& body) {
  Bytes bytes{static_cast<std::uint8_t>(type)};
  // Our own texts are UTF-8 already; anything that isn't is written as U+FFFD, never thrown.
  append(bytes, view_of(body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)));
  return bytes;
}

// Zero is left out, and FieldReader::expires_in reads the missing field as 0 again.
void put_expires_in(OrderedJson& body, int expires_in) {
  if (expires_in != 0) body["expiresIn"] = expires_in;
}

// One overload for each alternative of Message. std::visit needs them all, so a new alternative
// without one stops encode from compiling. The field names must match those in read_fields.
struct Encoder {
  Result<Bytes> operator()(const Text& m) const {
    OrderedJson body{{"id", m.id}, {"text", m.text}};
    if (m.reply_to) body["replyTo"] = *m.reply_to;
    put_expires_in(body, m.expires_in);
    return with_json(MessageType::TEXT, body);
  }
  // nlohmann/json reads a brace list made up of pairs that start with a string as an object, so
  // this is an object with one field.
  Result<Bytes> operator()(const Receipt& m) const { return with_json(MessageType::RECEIPT, {{"id", m.id}}); }
  Result<Bytes> operator()(const Typing& m) const { return encode_typing(m.typing); }
  Result<Bytes> operator()(const Verified&) const { return encode_verified(); }
  Result<Bytes> operator()(const Bye& m) const { return with_json(MessageType::BYE, {{"reason", m.reason}}); }
  Result<Bytes> operator()(const FileOffer& m) const {
    OrderedJson body{{"id", m.id},     {"name", m.name}, {"size", m.size},
                     {"mime", m.mime}, {"kind", m.kind}, {"caption", m.caption}};
    put_expires_in(body, m.expires_in);
    return with_json(MessageType::FILE_OFFER, body);
  }
  // This overload can fail on its own account: encode_chunk refuses an id that isn't a message id.
  Result<Bytes> operator()(const FileChunk& m) const { return encode_chunk(m.id, m.index, m.data); }
  Result<Bytes> operator()(const FileCancel& m) const { return with_json(MessageType::FILE_CANCEL, {{"id", m.id}}); }
  Result<Bytes> operator()(const Reaction& m) const {
    return with_json(MessageType::REACTION, {{"id", m.id}, {"emoji", m.emoji}, {"on", m.on}});
  }
  Result<Bytes> operator()(const Delete& m) const { return with_json(MessageType::DELETE, {{"id", m.id}}); }
  Result<Bytes> operator()(const Settings& m) const {
    OrderedJson body{{"disappearAfter", m.disappear_after}, {"version", m.version}};
    // Written only when set, so an empty list and no list stay different to the receiver.
    if (m.features) body["features"] = *m.features;
    return with_json(MessageType::SETTINGS, body);
  }
  Result<Bytes> operator()(const Call& m) const {
    return with_json(MessageType::CALL, {{"action", m.action}, {"video", m.video}});
  }
  Result<Bytes> operator()(const Rtc& m) const {
    OrderedJson description{{"type", m.description_type}, {"sdp", m.sdp}};
    // The description is nested one level down, where read_fields looks for it with object().
    return with_json(MessageType::RTC, {{"description", description}});
  }
  Result<Bytes> operator()(const Edit& m) const {
    return with_json(MessageType::EDIT, {{"id", m.id}, {"text", m.text}});
  }
  Result<Bytes> operator()(const Prefs& m) const {
    return with_json(MessageType::PREFS, {{"readReceipts", m.read_receipts}});
  }
  Result<Bytes> operator()(const Seen& m) const { return with_json(MessageType::SEEN, {{"id", m.id}}); }
};

}  // namespace

MessageType type_of(const Message& message) {
  // Indexed by the position of the alternative in Message, so the order here must follow the
  // variant's. PADDED has no entry because it is a wrapper and not a message.
  static constexpr MessageType types[] = {
      MessageType::TEXT,     MessageType::RECEIPT,    MessageType::TYPING,     MessageType::VERIFIED,
      MessageType::BYE,      MessageType::FILE_OFFER, MessageType::FILE_CHUNK, MessageType::FILE_CANCEL,
      MessageType::REACTION, MessageType::DELETE,     MessageType::SETTINGS,   MessageType::CALL,
      MessageType::RTC,      MessageType::EDIT,       MessageType::PREFS,      MessageType::SEEN};
  return types[message.index()];
}

// The text is twice ID_BYTES long, as is_message_id requires. A failure to get random bytes is
// passed on, so no weaker id takes its place.
Result<std::string> random_id() {
  auto bytes = random_bytes(ID_BYTES);
  if (!bytes) return Failure{bytes.error()};
  return to_hex(*bytes);
}

// Upper-case digits are refused, so an id has a single spelling and can be compared as plain text.
bool is_message_id(std::string_view text) {
  return text.size() == 2 * ID_BYTES &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<Bytes> encode(const Message& message) { return std::visit(Encoder{}, message); }

Bytes encode_typing(bool typing) {
  return {static_cast<std::uint8_t>(MessageType::TYPING), typing ? std::uint8_t{1} : std::uint8_t{0}};
}

Bytes encode_verified() { return {static_cast<std::uint8_t>(MessageType::VERIFIED)}; }

// The size of the data isn't checked here. The receiver's decode_chunk takes from 1 to CHUNK_SIZE
// bytes, so callers must cut the file to fit.
Result<Bytes> encode_chunk(std::string_view id, std::uint32_t index, ByteView data) {
  Bytes id_bytes;
  // The form is checked before the conversion, which fixes the id at ID_BYTES bytes and keeps the
  // later fields at the offsets decode_chunk reads.
  if (!is_message_id(id) || !from_hex(id, id_bytes)) return Failure{"Chunk id must be a message id"};
  Bytes bytes{static_cast<std::uint8_t>(MessageType::FILE_CHUNK)};
  bytes.reserve(CHUNK_HEADER + data.size());
  append(bytes, id_bytes);
  append_u32(bytes, index);
  append(bytes, data);
  return bytes;
}

Bytes pad(ByteView bytes) {
  // Finds the first bucket with room for the header and the message, which is the smallest only
  // while PAD_BUCKETS is in ascending order.
  auto bucket = std::find_if(PAD_BUCKETS.begin(), PAD_BUCKETS.end(),
                             [&](std::size_t size) { return size >= PAD_HEADER + bytes.size(); });
  bool padded = !bytes.empty() && bytes[0] == static_cast<std::uint8_t>(MessageType::PADDED);
  // A message too large for every bucket goes out at its own size, and one already padded isn't
  // wrapped again, since decode refuses nested padding.
  if (bucket == PAD_BUCKETS.end() || padded) return Bytes(bytes.begin(), bytes.end());
  Bytes block{static_cast<std::uint8_t>(MessageType::PADDED)};
  block.reserve(*bucket);
  // The real length goes in front, because the zeros added at the end can't be told from message
  // bytes without it.
  append_u32(block, static_cast<std::uint32_t>(bytes.size()));
  append(block, bytes);
  block.resize(*bucket, 0);
  return block;
}

Result<std::optional<Message>> decode(ByteView bytes) {
  if (bytes.empty()) return INVALID;
  std::uint8_t type = bytes[0];
  switch (static_cast<MessageType>(type)) {
    case MessageType::PADDED: {
      if (bytes.size() < PAD_HEADER) return INVALID;
      std::uint32_t length = read_u32(bytes, 1);
      // The size test above keeps this subtraction from wrapping below zero. What follows the
      // inner message isn't looked at.
      if (length < 1 || length > bytes.size() - PAD_HEADER) return INVALID;
      ByteView inner = bytes.subspan(PAD_HEADER, length);
      // Refusing a second layer limits the recursion to one level.
      if (inner[0] == static_cast<std::uint8_t>(MessageType::PADDED)) return INVALID;
      return decode(inner);
    }
    case MessageType::TYPING:
      if (bytes.size() != 2 || bytes[1] > 1) return INVALID;
      return std::optional<Message>(Typing{bytes[1] == 1});
    case MessageType::VERIFIED:
      if (bytes.size() != 1) return INVALID;
      return std::optional<Message>(Verified{});
    case MessageType::FILE_CHUNK:
      return decode_chunk(bytes);
    default:
      // An empty optional inside a success lets the caller tell an unknown type from a broken
      // message.
      if (!is_json_type(type)) return std::optional<Message>();
      return decode_json(static_cast<MessageType>(type), bytes.subspan(1));
  }
}

std::size_t utf16_length(std::string_view text) {
  std::size_t length = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) add nothing. A lead byte from 0xf0 up starts a four-byte
    // character, which UTF-16 writes as a surrogate pair, so it counts 2. The bytes c3 a9 f0 9f 98
    // 80 give 1 + 2 = 3.
    if ((c & 0xc0) != 0x80) length += c >= 0xf0 ? 2 : 1;
  }
  return length;
}

bool is_valid_utf8(ByteView bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    // These bounds apply to the second byte only; later bytes may use the full range of 0x80 to
    // 0xbf.
    std::uint8_t low = 0x80, high = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      // After 0xe0 a lower second byte would be an overlong form; after 0xed a higher one would
      // encode a surrogate half.
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      // The same for four bytes: 0xf0 needs at least 0x90 to avoid an overlong form, and 0xf4 at
      // most 0x8f to stay within U+10FFFF.
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a character cut off at the end is
    // refused before anything is read past it.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      std::uint8_t next = bytes[i + k];
      if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xbf)) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace korvel::protocol
