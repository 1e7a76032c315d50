/*
 * Watches what the server sends to its members and keeps counters, gauges and optional log lines
 * from it. member_joined() makes an entry, delivered() reads each message's kind and moves that
 * member's room from waiting to paired to ended, and member_left() closes what is still open. A
 * room is tracked with the member who was told "created", so each is counted once and not again
 * for the joiner. end_room() is the single way out of a room, which keeps the gauges in step with
 * the entries. metrics() writes it all as Prometheus text.
 */
#include "activity.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

namespace korvel::server {

namespace {

// Must match the start of a signal byte for byte. One written with other spacing or key order is
// still recognised, by the slower parse.
constexpr std::string_view signal_prefix = R"({"type":"signal")";
constexpr std::size_t short_room_length = 8;

// The codes the server sends; anything else is counted together, so no series can be made up.
constexpr std::array<std::string_view, 5> error_codes = {"busy", "expired", "rate-limited", "signal-limit",
                                                         "unavailable"};
// The reasons that have a series from the start; end_room() adds "other" to the map when it first
// occurs.
constexpr std::array<std::string_view, 4> end_reasons = {"creator-left", "expired", "peer-left", "signal-limit"};

// Gives back a listed code unchanged and "other" for the rest, which keeps the number of series
// fixed.
std::string known_code(std::string_view code) {
  for (auto known : error_codes)
    if (code == known) return std::string(code);
  return "other";
}

template <class Names>
std::map<std::string, std::uint64_t, std::less<>> zeros(const Names& names) {
  // Starting at zero makes a series visible before its first event, so a monitor sees the step
  // from 0 to 1 as an increase.
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (auto name : names) counts.emplace(std::string(name), 0);
  return counts;
}

// Collects metrics in Prometheus's text format. family() must be called once per name, before that
// name's values.
class MetricsText {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  void value(std::string_view name, std::uint64_t number) { out_ << name << ' ' << number << '\n'; }
  // Label values here are the server's own words; they are escaped all the same.
  void value(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
             std::uint64_t number) {
    // Gives lines such as korvel_rooms{state="waiting"} 3, with commas between the labels.
    out_ << name << '{';
    bool first = true;
    for (const auto& [label, text] : labels) {
      if (!first) out_ << ',';
      first = false;
      out_ << label << "=\"";
      for (char c : text) {
        if (c == '\\' || c == '"')
          out_ << '\\' << c;
        else if (c == '\n')
          out_ << "\\n";
        else
          out_ << c;
      }
      out_ << '"';
    }
    out_ << "} " << number << '\n';
  }
  void single(std::string_view name, std::string_view type, std::string_view help, std::uint64_t number) {
    family(name, type, help);
    value(name, number);
  }
  // One counter family with a line for each key in the map. The map is sorted, so the order stays
  // the same from one reading to the next.
  void by(std::string_view name, std::string_view help, std::string_view label,
          const std::map<std::string, std::uint64_t, std::less<>>& counts) {
    family(name, "counter", help);
    for (const auto& [key, number] : counts) value(name, {{label, key}}, number);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace

// The detail returned is the room id for "created" and the code for "error"; for the other kinds
// it is empty. Text that can't be parsed or has an unknown type gives a default MessageKind.
MessageKind classify_message(std::string_view text) {
  // Signals are most of the traffic and are written with their type first; nothing else needs
  // a parse there.
  if (text.substr(0, signal_prefix.size()) == signal_prefix) return {MessageKind::signal, {}};
  auto message = parse_client_message(text);
  if (!message) return {};
  // A field that is missing or not a string reads as empty, so an odd message falls through to the
  // end instead of throwing.
  auto field = [&](const char* name) -> std::string {
    auto found = message->find(name);
    return found != message->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const std::string type = field("type");
  if (type == "created") return {MessageKind::created, field("roomId")};
  if (type == "joined") return {MessageKind::joined, {}};
  if (type == "peer-joined") return {MessageKind::peer_joined, {}};
  if (type == "peer-left") return {MessageKind::peer_left, {}};
  if (type == "signal") return {MessageKind::signal, {}};
  if (type == "error") return {MessageKind::error, field("code")};
  return {};
}

std::string short_room_id(std::string_view room_id) {
  std::string shown;
  for (char c : room_id.substr(0, short_room_length)) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    shown.push_back(plain ? c : '?');
  }
  return shown;
}

std::optional<ProcessMemory> process_memory() {
  // The first two numbers in this file are the total and the resident size, counted in pages. With
  // pages of 4096 bytes, 2500 resident pages are 10240000 bytes. Where the file can't be read
  // there is no result, and metrics() leaves the memory lines out.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return ProcessMemory{resident * static_cast<std::uint64_t>(page), size * static_cast<std::uint64_t>(page)};
}

// The log stream is not copied, so it must outlive this object.
Activity::Activity(bool log_events, bool log_addresses, std::ostream& log)
    : log_events_(log_events),
      log_addresses_(log_addresses),
      log_(log),
      ended_(zeros(end_reasons)),
      errors_(zeros(error_codes)),
      rate_limited_(zeros(std::array<std::string_view, 2>{"chat", "connection"})),
      refused_chats_(zeros(std::array<std::string_view, 2>{"busy", "unavailable"})),
      refused_connections_(zeros(std::array<std::string_view, 2>{"busy", "forbidden-origin"})) {}

void Activity::member_joined(MemberId member, const std::string& key) {
  ++sockets_opened_;
  Member& entry = members_[member];
  // The key is kept only when log lines will show it; otherwise the entry holds no address at all.
  if (log_events_ && log_addresses_) entry.key = key;
}

// Takes each message as it goes to one member. The receiver may have no entry, in which case
// totals such as signals, errors and rooms made still rise, but no room changes state.
void Activity::delivered(MemberId to, std::string_view text) {
  auto found = members_.find(to);
  Member* member = found == members_.end() ? nullptr : &found->second;
  MessageKind kind = classify_message(text);
  switch (kind.type) {
    case MessageKind::signal:
      ++signal_messages_;
      // Counts the whole JSON text, not just the signal inside it.
      signal_bytes_ += text.size();
      break;
    case MessageKind::created:
      ++rooms_made_;
      if (!member) break;
      // A member holds one room at a time. The old one is ended before its name is overwritten, or
      // it would stay in the waiting or paired gauge for good.
      if (!member->room.empty()) end_room(*member, "creator-left");
      member->room = short_room_id(kind.detail);
      member->paired = false;
      ++rooms_waiting_;
      event("event=room-made room=" + member->room, member);
      break;
    case MessageKind::peer_joined:
      // Skips a member with no room and a room already paired, so a repeated message can't take a
      // second room off the waiting gauge.
      if (!member || member->room.empty() || member->paired) break;
      ++pairings_;
      member->paired = true;
      --rooms_waiting_;
      ++rooms_paired_;
      event("event=paired room=" + member->room, member);
      break;
    case MessageKind::peer_left:
      // A joiner has no room in its entry, so the same message sent to a joiner changes nothing.
      if (member && !member->room.empty()) end_room(*member, "peer-left");
      break;
    case MessageKind::error: {
      const std::string code = known_code(kind.detail);
      ++errors_[code];
      // An error sent to a member with a room ends that room. "expired" and "signal-limit" are
      // kept as the reason; another code, even "rate-limited", is counted as "other".
      if (member && !member->room.empty()) {
        end_room(*member, code == "expired" || code == "signal-limit" ? code : std::string("other"));
      } else if (code == "rate-limited") {
        ++rate_limited_["chat"];
        event("event=rate-limited what=chat", member);
      } else {
        // With no room the error means a chat was refused. Just these two codes have a refusal
        // counter; the rest show up in errors_ and the log.
        if (code == "busy" || code == "unavailable") ++refused_chats_[code];
        event("event=refused what=chat code=" + code, member);
      }
      break;
    }
    case MessageKind::joined:
    case MessageKind::other:
      break;
  }
}

void Activity::member_left(MemberId member) {
  auto found = members_.find(member);
  if (found == members_.end()) return;
  // A room still named here was not ended by an earlier message, so it counts as left by its
  // creator. This must come before the erase, since end_room() works on the entry itself.
  if (!found->second.room.empty()) end_room(found->second, "creator-left");
  members_.erase(found);
}

// Takes the key directly, because a refused connection has no entry in members_.
void Activity::connection_refused(std::string_view code, const std::string& key) {
  if (code == "rate-limited") {
    ++rate_limited_["connection"];
    event("event=rate-limited what=connection", key);
    return;
  }
  // The code isn't passed through known_code(): one beyond the two set up at the start gets a
  // series of its own, so callers should pass fixed words.
  ++refused_connections_[std::string(code)];
  event("event=refused what=connection code=" + std::string(code), key);
}

// The member must have a room. Without one, a gauge would be lowered for a room it never counted.
void Activity::end_room(Member& member, std::string_view reason) {
  if (member.paired)
    --rooms_paired_;
  else
    --rooms_waiting_;
  ++ended_[std::string(reason)];
  // Logged before the name is cleared, as the line needs it. An empty name is what marks a member
  // as having no room.
  event("event=ended room=" + member.room + " reason=" + std::string(reason), &member);
  member.room.clear();
  member.paired = false;
}

// Without a member the key is empty, and the line carries no address.
void Activity::event(std::string_view text, const Member* member) {
  static const std::string nobody;
  event(text, member ? member->key : nobody);
}

void Activity::event(std::string_view text, const std::string& key) {
  if (!log_events_) return;
  // One whole line per event, no time of its own: the journal stamps it.
  std::string line = "korvel-server: " + std::string(text);
  if (log_addresses_ && !key.empty()) line += " address=" + key;
  line += '\n';
  // Sent as one string and flushed at once, so each event shows in the log as soon as it happens.
  log_ << line << std::flush;
}

std::string Activity::metrics(const ServerGauges& gauges) const {
  MetricsText out;
  out.single("korvel_ready", "gauge", "1 while new chats can be made, as /readyz says.", gauges.ready ? 1 : 0);
  out.single("korvel_connections", "gauge", "Connections open now: page requests and signaling sockets.",
             gauges.connections);
  // Entries are made in member_joined() and erased in member_left(), so the map's size is the
  // number of open sockets.
  out.single("korvel_signaling_sockets", "gauge", "Signaling sockets open now.", members_.size());
  out.single("korvel_signaling_sockets_opened_total", "counter", "Signaling sockets opened.", sockets_opened_);
  out.family("korvel_rooms", "gauge", "Rooms made on this instance and open now, by state.");
  out.value("korvel_rooms", {{"state", "waiting"}}, rooms_waiting_);
  out.value("korvel_rooms", {{"state", "paired"}}, rooms_paired_);
  out.single("korvel_rooms_made_total", "counter", "Rooms made on this instance.", rooms_made_);
  out.single("korvel_pairings_total", "counter", "Rooms made on this instance that a joiner joined.", pairings_);
  out.by("korvel_rooms_ended_total", "Rooms made on this instance that ended, by reason.", "reason", ended_);
  out.by("korvel_signaling_errors_total", "Error messages sent to members, by code.", "code", errors_);
  out.by("korvel_rate_limited_total", "Chats and connections refused for their address's rate or count.", "what",
         rate_limited_);
  // Two maps share this family, told apart by the label "what", since "busy" occurs in both. The
  // heading is therefore written once here and not through by().
  out.family("korvel_refused_total", "counter", "Chats and connections refused for other reasons, by code.");
  for (const auto& [code, number] : refused_chats_)
    out.value("korvel_refused_total", {{"what", "chat"}, {"code", code}}, number);
  for (const auto& [code, number] : refused_connections_)
    out.value("korvel_refused_total", {{"what", "connection"}, {"code", code}}, number);
  out.single("korvel_signal_messages_total", "counter", "Signals passed on to members of this instance.",
             signal_messages_);
  out.single("korvel_signal_bytes_total", "counter", "Bytes of the signals passed on to members of this instance.",
             signal_bytes_);
  // Without Redis these lines are left out altogether, so that a server running without it doesn't
  // look like one whose Redis is down.
  if (gauges.redis) {
    out.single("korvel_redis_up", "gauge", "1 while Redis answers and this instance is enrolled.",
               gauges.redis_up ? 1 : 0);
    out.single("korvel_redis_outages_total", "counter", "Times the connection to Redis was lost.",
               gauges.redis_outages);
  }
  if (gauges.memory) {
    out.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", gauges.memory->resident);
    out.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", gauges.memory->virtual_size);
  }
  return out.text();
}

}  // namespace korvel::server
