#include "rooms.hpp"

namespace korvel::server {
namespace {

std::string serialize(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::optional<Json> parseClientMessage(std::string_view text, int maxDepth) {
  // Nesting is counted before parsing so that a hostile message cannot make any later
  // recursive walk of the value (serialising it, for one) run deep.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return std::nullopt;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}

std::string errorMessage(std::string_view code) { return serialize(Json{{"type", "error"}, {"code", code}}); }

RoomRegistry::RoomRegistry(Limits limits, RateLimiter& rateLimiter, IceList iceList, RoomIdSource roomIds)
    : limits_(limits), rateLimiter_(rateLimiter), iceList_(std::move(iceList)), roomIds_(std::move(roomIds)) {}

void RoomRegistry::connect(MemberId member, std::string clientKey) {
  members_[member] = Member{std::move(clientKey), Role::Idle, {}};
}

std::vector<Outgoing> RoomRegistry::receive(MemberId id, std::string_view text, Clock::time_point now) {
  auto found = members_.find(id);
  if (found == members_.end()) return {};
  auto message = parseClientMessage(text);
  if (!message) return {};
  auto type = message->find("type");
  if (type == message->end() || !type->is_string()) return {};
  Member& member = found->second;
  const std::string& kind = type->get_ref<const std::string&>();
  // Each request is taken only in the phase it belongs to; anything else is ignored.
  if (kind == "create" && member.role == Role::Idle) return create(id, member, *message, now);
  if (kind == "join" && member.role == Role::Idle) return join(id, member, *message, now);
  if (kind == "signal") return relaySignal(member, *message);
  return {};
}

std::string RoomRegistry::freshRoomId() const {
  std::string roomId = roomIds_();
  while (rooms_.contains(roomId)) roomId = roomIds_();
  return roomId;
}

std::vector<Outgoing> RoomRegistry::create(MemberId id, Member& member, const Json& message, Clock::time_point now) {
  if (!rateLimiter_.allow(member.clientKey, now)) return {{id, errorMessage("rate-limited")}};
  if (rooms_.size() >= limits_.capacity) return {{id, errorMessage("busy")}};
  bool relay = message.value("relay", Json(false)) == Json(true);
  std::string roomId = freshRoomId();
  Clock::time_point deadline = now + limits_.roomExpiry;
  rooms_.emplace(roomId, Room{id, std::nullopt, relay, deadline});
  waiting_.emplace_back(deadline, roomId);
  member.role = Role::Creator;
  member.roomId = roomId;
  return {{id, serialize(Json{{"type", "created"}, {"roomId", roomId}, {"iceServers", iceList_(relay)}})}};
}

std::vector<Outgoing> RoomRegistry::join(MemberId id, Member& member, const Json& message, Clock::time_point now) {
  if (!rateLimiter_.allow(member.clientKey, now)) return {{id, errorMessage("rate-limited")}};
  auto roomIdField = message.find("roomId");
  if (roomIdField == message.end() || !roomIdField->is_string()) return {{id, errorMessage("unavailable")}};
  auto room = rooms_.find(roomIdField->get<std::string>());
  if (room == rooms_.end() || room->second.joiner || now >= room->second.deadline)
    return {{id, errorMessage("unavailable")}};
  bool relay = message.value("relay", Json(false)) == Json(true);
  room->second.joiner = id;
  member.role = Role::Joiner;
  member.roomId = room->first;

  // The joiner hears of the pairing first: the creator starts signalling only after
  // `peer-joined`, so nothing of the creator's can overtake `joined`.
  std::vector<Outgoing> out;
  out.push_back({id, serialize(Json{{"type", "joined"}, {"iceServers", iceList_(relay)}})});
  Json peerJoined{{"type", "peer-joined"}};
  if (room->second.creatorRelay) peerJoined["iceServers"] = iceList_(true);  // fresh credentials
  out.push_back({room->second.creator, serialize(peerJoined)});
  return out;
}

std::optional<MemberId> RoomRegistry::partnerOf(const Member& member) const {
  if (member.role != Role::Creator && member.role != Role::Joiner) return std::nullopt;
  auto room = rooms_.find(member.roomId);
  if (room == rooms_.end() || !room->second.joiner) return std::nullopt;
  return member.role == Role::Creator ? *room->second.joiner : room->second.creator;
}

std::vector<Outgoing> RoomRegistry::relaySignal(const Member& member, const Json& message) {
  auto partner = partnerOf(member);
  auto signal = message.find("signal");
  if (!partner || signal == message.end() || !signal->is_object()) return {};
  return {{*partner, serialize(Json{{"type", "signal"}, {"signal", *signal}})}};
}

std::vector<Outgoing> RoomRegistry::disconnect(MemberId id) {
  auto found = members_.find(id);
  if (found == members_.end()) return {};
  Member member = std::move(found->second);
  members_.erase(found);
  std::vector<Outgoing> out;
  if (member.role == Role::Creator || member.role == Role::Joiner) {
    if (auto partner = partnerOf(member)) {
      out.push_back({*partner, serialize(Json{{"type", "peer-left"}})});
      finish(*partner);
    }
    rooms_.erase(member.roomId);
  }
  return out;
}

void RoomRegistry::finish(MemberId id) {
  if (auto found = members_.find(id); found != members_.end()) found->second.role = Role::Finished;
}

std::vector<Outgoing> RoomRegistry::expire(Clock::time_point now) {
  std::vector<Outgoing> out;
  while (!waiting_.empty() && waiting_.front().first <= now) {
    auto [deadline, roomId] = std::move(waiting_.front());
    waiting_.pop_front();
    auto room = rooms_.find(roomId);
    // Rooms already paired or closed stay in the queue until their turn; skip them then.
    if (room == rooms_.end() || room->second.joiner || room->second.deadline != deadline) continue;
    MemberId creator = room->second.creator;
    rooms_.erase(room);
    finish(creator);
    out.push_back({creator, errorMessage("expired")});
  }
  return out;
}

std::optional<RoomRegistry::Clock::time_point> RoomRegistry::nextExpiry() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().first;
}

}  // namespace korvel::server
