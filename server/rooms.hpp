#pragma once

#include "ice_servers.hpp"
#include "rate_limiter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::server {

using MemberId = std::uint64_t;

// A text message for one connected member.
struct Outgoing {
  MemberId to;
  std::string text;

  bool operator==(const Outgoing&) const = default;
};

// The pairing logic, free of sockets and clocks: every event comes in with the time it happened
// and every effect goes out as messages for members. One creator and one joiner per room; a room
// is paired once.
class RoomRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using IceList = std::function<Json(bool relay)>;
  using RoomIdSource = std::function<std::string()>;

  struct Limits {
    std::chrono::seconds room_expiry{600};
    std::size_t capacity = 10000;
  };

  RoomRegistry(Limits limits, RateLimiter& rate_limiter, IceList ice_list, RoomIdSource room_ids);

  // `client_key` is what rate limits count by: the client's network address.
  void connect(MemberId member, std::string client_key);
  std::vector<Outgoing> receive(MemberId member, std::string_view text, Clock::time_point now);
  std::vector<Outgoing> disconnect(MemberId member);

  // Tells creators whose rooms waited too long, and closes those rooms.
  std::vector<Outgoing> expire(Clock::time_point now);
  std::optional<Clock::time_point> next_expiry() const;

  std::size_t open_rooms() const { return rooms_.size(); }
  std::size_t members() const { return members_.size(); }

 private:
  enum class Role { idle, creator, joiner, finished };

  struct Member {
    std::string client_key;
    Role role = Role::idle;
    std::string room_id;
  };

  struct Room {
    MemberId creator;
    std::optional<MemberId> joiner;
    bool creator_relay;
    Clock::time_point deadline;
    std::uint64_t made;  // its place among rooms with the same deadline
  };

  std::vector<Outgoing> create(MemberId id, Member& member, const Json& message, Clock::time_point now);
  std::vector<Outgoing> join(MemberId id, Member& member, const Json& message, Clock::time_point now);
  std::vector<Outgoing> relay_signal(const Member& member, const Json& message);
  std::optional<MemberId> partner_of(const Member& member) const;
  void finish(MemberId id);
  std::string fresh_room_id() const;

  Limits limits_;
  RateLimiter& rate_limiter_;
  IceList ice_list_;
  RoomIdSource room_ids_;
  std::unordered_map<MemberId, Member> members_;
  std::unordered_map<std::string, Room> rooms_;
  // The rooms still waiting for a joiner, in the order their waits run out. A room leaves as soon
  // as it is paired or closed, so this never holds more than the open rooms, however fast
  // rooms come and go.
  // Keyed by deadline, then by when the room was made.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::string> waiting_;
  std::uint64_t rooms_made_ = 0;
};

// Parses one client message: a JSON object, not nested deeper than `max_depth`.
std::optional<Json> parse_client_message(std::string_view text, int max_depth = 32);

// A client message with a text `type`, which both room registries dispatch on.
struct ClientRequest {
  Json message;
  std::string type;
};

// The request in `text`, or nothing when it is not a client message with a text type.
std::optional<ClientRequest> read_client_request(std::string_view text);

std::string error_message(std::string_view code);

// A message for a client as the server writes every message: compact, invalid UTF-8 replaced.
std::string serialize_message(const Json& message);

}  // namespace korvel::server
