/*
 * Parses what clients send and pairs members through rooms held in this process. A request passes
 * from receive() to create, join or relay_signal by its type and the member's role, and the answer
 * is a list of messages for the caller to send. members_, rooms_ and waiting_ have to change
 * together: a room is in waiting_ exactly while it has no joiner. A member must be connected
 * before anything it sends is taken, and next_expiry() gives the time from which expire() has work
 * to do.
 */
#include "rooms.hpp"

namespace korvel::server {
namespace {

std::string serialize(const Json& message) { return serialize_message(message); }

}  // namespace

// The replace handler substitutes invalid UTF-8, where the library's default handler would throw.
std::string serialize_message(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Counts brackets on the raw text and gives up at the first one past the limit. With max_depth 2,
// `{"a":[{` is refused at its third bracket, before the parser has built anything.
std::optional<Json> parse_client_message(std::string_view text, int max_depth) {
  // JSON has no raw NUL byte anywhere, and the JSON library takes one for the end of its input,
  // which would let anything at all follow a message.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Nesting is counted before parsing so that a hostile message cannot make any later
  // recursive walk of the value (serialising it, for one) run deep.
  int depth = 0;
  // Brackets inside a string do not nest, so `{"a":"[["}` reaches depth 1 only. `escaped` covers
  // the character after a backslash, so that `\"` does not end the string.
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return std::nullopt;
    } else if (c == '}' || c == ']') {
      // Surplus closing brackets can take the count below zero; the parser rejects such text.
      --depth;
    }
  }
  // With exceptions off, malformed text comes back as a discarded value. An array or a bare number
  // does parse, but is no message.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}

std::optional<ClientRequest> read_client_request(std::string_view text) {
  auto message = parse_client_message(text);
  if (!message) return std::nullopt;
  const auto type = message->find("type");
  if (type == message->end() || !type->is_string()) return std::nullopt;
  // Copied out before the return, because `type` points into the message that is moved there.
  std::string kind = type->get<std::string>();
  return ClientRequest{std::move(*message), std::move(kind)};
}

// Counts first and compares afterwards, so with max_signals 256 the 256th signal passes and the
// 257th is refused. Refused ones stay counted.
bool SignalUse::take(const SignalBudget& budget, std::size_t size, const Json& signal) {
  ++signals_;
  bytes_ += size;
  if (signals_ > budget.max_signals || bytes_ > budget.max_bytes) return false;
  // Only a text at signal.sdp.sdp is measured against max_sdp; a signal without one, such as a
  // candidate, has just the two totals to meet.
  const auto description = signal.find("sdp");
  if (description == signal.end() || !description->is_object()) return true;
  const auto sdp = description->find("sdp");
  return sdp == description->end() || !sdp->is_string() || sdp->get_ref<const std::string&>().size() <= budget.max_sdp;
}

std::string error_message(std::string_view code) { return serialize(Json{{"type", "error"}, {"code", code}}); }

// The rate limiter is kept by reference and must outlive the registry.
RoomRegistry::RoomRegistry(Limits limits, RateLimiter& rate_limiter, IceList ice_list, RoomIdSource room_ids)
    : limits_(limits), rate_limiter_(rate_limiter), ice_list_(std::move(ice_list)), room_ids_(std::move(room_ids)) {}

void RoomRegistry::connect(MemberId member, std::string client_key) {
  members_[member] = Member{std::move(client_key), Role::idle, {}, {}};
}

// An unknown member, unreadable text and a request out of turn all get an empty list, not an
// error.
std::vector<Outgoing> RoomRegistry::receive(MemberId id, std::string_view text, Clock::time_point now) {
  auto found = members_.find(id);
  if (found == members_.end()) return {};
  const auto request = read_client_request(text);
  if (!request) return {};
  Member& member = found->second;
  const std::string& kind = request->type;
  // Each request is taken only in the phase it belongs to; anything else is ignored.
  if (kind == "create" && member.role == Role::idle) return create(id, member, request->message, now);
  if (kind == "join" && member.role == Role::idle) return join(id, member, request->message, now);
  if (kind == "signal") return relay_signal(id, member, text, request->message);
  return {};
}

Standing RoomRegistry::standing(MemberId member) const { return standing_in(members_, member); }

// Draws again while the id is in use, since emplace() in create() would keep the existing room and
// drop the new one.
std::string RoomRegistry::fresh_room_id() const {
  std::string room_id = room_ids_();
  while (rooms_.contains(room_id)) room_id = room_ids_();
  return room_id;
}

// A refusal leaves the member idle, so it may ask again on the same socket.
std::vector<Outgoing> RoomRegistry::create(MemberId id, Member& member, const Json& message, Clock::time_point now) {
  if (!rate_limiter_.allow(member.client_key, now)) return {{id, error_message("rate-limited")}};
  if (rooms_.size() >= limits_.capacity) return {{id, error_message("busy")}};
  // Compared as JSON values, so a text or a number in `relay` counts as false and does not throw.
  bool relay = message.value("relay", Json(false)) == Json(true);
  std::string room_id = fresh_room_id();
  Clock::time_point deadline = now + limits_.room_expiry;
  std::uint64_t made = rooms_made_++;
  rooms_.emplace(room_id, Room{id, std::nullopt, relay, deadline, made});
  // join() and leave_room() rebuild this key from the room's own fields to erase the entry. Two
  // rooms with equal deadlines, made as 7 and 8, keep separate entries in that order.
  waiting_.emplace(std::pair(deadline, made), room_id);
  member.role = Role::creator;
  member.room_id = room_id;
  // A relay credential only comes with the pairing: a room alone must not buy a relay.
  return {{id, serialize(Json{{"type", "created"}, {"roomId", room_id}, {"iceServers", ice_list_(false)}})}};
}

std::vector<Outgoing> RoomRegistry::join(MemberId id, Member& member, const Json& message, Clock::time_point now) {
  if (!rate_limiter_.allow(member.client_key, now)) return {{id, error_message("rate-limited")}};
  auto room_id_field = message.find("roomId");
  if (room_id_field == message.end() || !room_id_field->is_string()) return {{id, error_message("unavailable")}};
  auto room = rooms_.find(room_id_field->get<std::string>());
  // The deadline is checked here too, as an overdue room stays in the map until expire() runs.
  if (room == rooms_.end() || room->second.joiner || now >= room->second.deadline)
    return {{id, error_message("unavailable")}};
  bool relay = message.value("relay", Json(false)) == Json(true);
  room->second.joiner = id;
  // A paired room no longer expires, but it counts towards the capacity until one side leaves.
  waiting_.erase({room->second.deadline, room->second.made});
  member.role = Role::joiner;
  member.room_id = room->first;

  // The joiner hears of the pairing first: the creator starts signalling only after
  // `peer-joined`, so nothing of the creator's can overtake `joined`.
  std::vector<Outgoing> out;
  out.push_back({id, serialize(Json{{"type", "joined"}, {"iceServers", ice_list_(relay)}})});
  Json peer_joined{{"type", "peer-joined"}};
  if (room->second.creator_relay) peer_joined["iceServers"] = ice_list_(true);
  out.push_back({room->second.creator, serialize(peer_joined)});
  return out;
}

// The role is checked first because a finished member still carries its old room_id.
std::optional<MemberId> RoomRegistry::partner_of(const Member& member) const {
  if (member.role != Role::creator && member.role != Role::joiner) return std::nullopt;
  auto room = rooms_.find(member.room_id);
  if (room == rooms_.end() || !room->second.joiner) return std::nullopt;
  return member.role == Role::creator ? *room->second.joiner : room->second.creator;
}

// A signal sent without a partner is dropped before it is counted against the budget.
std::vector<Outgoing> RoomRegistry::relay_signal(MemberId id, Member& member, std::string_view text,
                                                 const Json& message) {
  auto partner = partner_of(member);
  auto signal = message.find("signal");
  if (!partner || signal == message.end() || !signal->is_object()) return {};
  if (!member.signals.take(limits_.signals, text.size(), *signal)) {
    // The sender is cut off; its partner hears of it as of any departure.
    std::vector<Outgoing> out{{id, error_message(signal_limit_code)}};
    // leave_room() reads the role, so it has to run before the role becomes finished; otherwise
    // the partner would hear nothing and the room would stay open.
    leave_room(member, out);
    member.role = Role::finished;
    return out;
  }
  return {{*partner, serialize(Json{{"type", "signal"}, {"signal", *signal}})}};
}

// The partner is looked up while the room still exists. The leaver's own record is left to the
// caller.
void RoomRegistry::leave_room(const Member& member, std::vector<Outgoing>& out) {
  if (member.role != Role::creator && member.role != Role::joiner) return;
  if (auto partner = partner_of(member)) {
    out.push_back({*partner, serialize(Json{{"type", "peer-left"}})});
    finish(*partner);
  }
  if (auto room = rooms_.find(member.room_id); room != rooms_.end()) {
    // Does nothing for a paired room, whose entry join() already removed.
    waiting_.erase({room->second.deadline, room->second.made});
    rooms_.erase(room);
  }
}

std::vector<Outgoing> RoomRegistry::disconnect(MemberId id) {
  auto found = members_.find(id);
  if (found == members_.end()) return {};
  Member member = std::move(found->second);
  members_.erase(found);
  std::vector<Outgoing> out;
  leave_room(member, out);
  return out;
}

void RoomRegistry::finish(MemberId id) {
  if (auto found = members_.find(id); found != members_.end()) found->second.role = Role::finished;
}

// waiting_ is sorted by deadline, so the loop can stop at the first room not yet due. With
// deadlines 10, 20 and 30 and now at 20, the first two are closed.
std::vector<Outgoing> RoomRegistry::expire(Clock::time_point now) {
  std::vector<Outgoing> out;
  while (!waiting_.empty() && waiting_.begin()->first.first <= now) {
    auto room = rooms_.find(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    if (room == rooms_.end()) continue;
    MemberId creator = room->second.creator;
    rooms_.erase(room);
    finish(creator);
    out.push_back({creator, error_message("expired")});
  }
  return out;
}

std::optional<RoomRegistry::Clock::time_point> RoomRegistry::next_expiry() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.begin()->first.first;
}

}  // namespace korvel::server
