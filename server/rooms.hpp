#pragma once

#include "ice_servers.hpp"
#include "rate_limiter.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
    std::chrono::seconds roomExpiry{600};
    std::size_t capacity = 10000;
  };

  RoomRegistry(Limits limits, RateLimiter& rateLimiter, IceList iceList, RoomIdSource roomIds);

  // `clientKey` is what rate limits count by: the client's network address.
  void connect(MemberId member, std::string clientKey);
  std::vector<Outgoing> receive(MemberId member, std::string_view text, Clock::time_point now);
  std::vector<Outgoing> disconnect(MemberId member);

  // Tells creators whose rooms waited too long, and closes those rooms.
  std::vector<Outgoing> expire(Clock::time_point now);
  std::optional<Clock::time_point> nextExpiry() const;

  std::size_t openRooms() const { return rooms_.size(); }
  std::size_t members() const { return members_.size(); }

 private:
  enum class Role { Idle, Creator, Joiner, Finished };

  struct Member {
    std::string clientKey;
    Role role = Role::Idle;
    std::string roomId;
  };

  struct Room {
    MemberId creator;
    std::optional<MemberId> joiner;
    bool creatorRelay;
    Clock::time_point deadline;
  };

  std::vector<Outgoing> create(MemberId id, Member& member, const Json& message, Clock::time_point now);
  std::vector<Outgoing> join(MemberId id, Member& member, const Json& message, Clock::time_point now);
  std::vector<Outgoing> relaySignal(const Member& member, const Json& message);
  std::optional<MemberId> partnerOf(const Member& member) const;
  void finish(MemberId id);
  std::string freshRoomId() const;

  Limits limits_;
  RateLimiter& rateLimiter_;
  IceList iceList_;
  RoomIdSource roomIds_;
  std::unordered_map<MemberId, Member> members_;
  std::unordered_map<std::string, Room> rooms_;
  // Rooms in the order they were made, which is also the order their waits run out.
  std::deque<std::pair<Clock::time_point, std::string>> waiting_;
};

// Parses one client message: a JSON object, not nested deeper than `maxDepth`.
std::optional<Json> parseClientMessage(std::string_view text, int maxDepth = 32);

std::string errorMessage(std::string_view code);

}  // namespace korvel::server
