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

// Where a member stands, which decides whether its socket may stay: a socket in no room is
// closed after a short while, a socket whose chat has ended once its last message is out.
enum class Standing { unknown, idle, engaged, finished };

// Where the member `member` of a registry's `members` (a map from MemberId to a record with a
// `role`) stands. Both registries have the roles `idle` and `finished`; every other role of
// theirs is a chat under way.
template <class Members>
Standing standing_in(const Members& members, MemberId member) {
  auto found = members.find(member);
  if (found == members.end()) return Standing::unknown;
  using Role = decltype(found->second.role);
  switch (found->second.role) {
    case Role::idle:
      return Standing::idle;
    case Role::finished:
      return Standing::finished;
    default:
      return Standing::engaged;
  }
}

// What one member may pass to its partner as `signal` in one chat. A real chat's offer, answer
// and few dozen candidates stay far below it; past it the signaling socket would be a free pipe
// between two parties that never open a chat.
struct SignalBudget {
  std::size_t max_signals = 256;
  std::size_t max_bytes = 256 * 1024;
  // A data-channel-only description is about a kilobyte; media are negotiated over the chat itself.
  std::size_t max_sdp = 16 * 1024;
};

// What a member has passed on so far.
class SignalUse {
 public:
  // Counts one `signal` message of `size` bytes; false once the member is past its budget.
  bool take(const SignalBudget& budget, std::size_t size, const Json& signal);

 private:
  std::size_t signals_ = 0;
  std::size_t bytes_ = 0;
};

// The error code a member past its signal budget gets before its socket closes.
inline constexpr std::string_view signal_limit_code = "signal-limit";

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
    SignalBudget signals{};
  };

  RoomRegistry(Limits limits, RateLimiter& rate_limiter, IceList ice_list, RoomIdSource room_ids);

  // `client_key` is what rate limits count by: the client's network address.
  void connect(MemberId member, std::string client_key);
  std::vector<Outgoing> receive(MemberId member, std::string_view text, Clock::time_point now);
  std::vector<Outgoing> disconnect(MemberId member);

  // Tells creators whose rooms waited too long, and closes those rooms.
  std::vector<Outgoing> expire(Clock::time_point now);
  std::optional<Clock::time_point> next_expiry() const;

  Standing standing(MemberId member) const;

  std::size_t open_rooms() const { return rooms_.size(); }
  std::size_t members() const { return members_.size(); }

 private:
  enum class Role { idle, creator, joiner, finished };

  struct Member {
    std::string client_key;
    Role role = Role::idle;
    std::string room_id;
    SignalUse signals;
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
  std::vector<Outgoing> relay_signal(MemberId id, Member& member, std::string_view text, const Json& message);
  void leave_room(const Member& member, std::vector<Outgoing>& out);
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
