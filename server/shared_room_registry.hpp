#pragma once

#include "redis_reply.hpp"
#include "redis_scripts.hpp"
#include "rooms.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::server {

// One request for Redis: the command's words, and the ticket its answer comes back with
// (0: no answer is wanted).
struct RedisCommand {
  std::vector<std::string> words;
  std::uint64_t ticket = 0;

  bool operator==(const RedisCommand&) const = default;
};

// What one event leads to: messages for this instance's members, requests for Redis, and, when
// Redis answered in a way that only a fresh connection can mend, why.
struct SharedEffects {
  std::vector<Outgoing> messages;
  std::vector<RedisCommand> commands;
  std::string fault;
};

// The pairing logic of RoomRegistry for rooms shared by any number of instances through Redis,
// free of sockets and clocks like it: every event comes in with its time, every effect goes out
// as a value. Rooms, capacity and rate budgets live in Redis and change only inside scripts
// (redis_scripts.hpp); news for a member on another instance travels on that instance's
// channel, and members on the same instance are served directly.
//
// Until it has enrolled with Redis, and whenever it has lost it, the instance refuses new chats
// with `busy` (try again in a little while) and keeps the members it has.
class SharedRoomRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using IceList = RoomRegistry::IceList;
  using RoomIdSource = RoomRegistry::RoomIdSource;

  struct Settings {
    std::string instance;  // this process's name among the instances: hex digits
    std::chrono::seconds room_expiry{600};
    std::size_t capacity = 10000;  // rooms open at once on all instances together
    double rate_burst = 20;
    double rate_per_minute = 10;
    bool keep_addresses = false;  // rate buckets may be named by the client's address
    std::string proposed_rate_secret;
    std::chrono::milliseconds alive_ttl{10000};
    std::chrono::milliseconds heartbeat_interval{2000};
    std::chrono::milliseconds sweep_interval{2000};
    SignalBudget signals{};
  };

  SharedRoomRegistry(Settings settings, IceList ice_list, RoomIdSource room_ids);

  // The channel this instance must listen on.
  std::string channel() const;

  void connect(MemberId member, std::string client_key);
  SharedEffects receive(MemberId member, std::string_view text, Clock::time_point now);
  SharedEffects disconnect(MemberId member);

  // A message heard on this instance's channel.
  SharedEffects heard(std::string_view envelope);
  // Redis's answer to the command with `ticket`.
  SharedEffects answered(std::uint64_t ticket, const RedisReply& reply, Clock::time_point now);
  // The connection to Redis is up (authenticated, database chosen, channel subscribed).
  SharedEffects connected(Clock::time_point now);
  // The connection to Redis is gone; whatever was asked and not answered is given up.
  SharedEffects lost();
  // Called often (every half second or so): renews this instance's alive key, looks for dead
  // instances, ends the waits that ran out.
  SharedEffects tick(Clock::time_point now);
  // The instance stops: its partners elsewhere are told and its rooms closed.
  SharedEffects stop();

  Standing standing(MemberId member) const;

  bool enrolled() const { return enrolled_; }
  std::size_t members() const { return members_.size(); }
  // Rooms made here that are still open.
  std::size_t open_rooms() const { return owned_rooms_; }

 private:
  enum class Role { idle, creating, waiting, joining, paired, finished };

  // What one member tells another, with the letter it is written as on Redis: the join and
  // close scripts write `P` and `L` themselves, and every instance reads the letters of the
  // others, so they never change.
  enum class NewsKind : char { paired = 'P', signal = 'S', left = 'L' };

  // `paired` carries (to a creator) the room id, `signal` the message text, `left` nothing.
  struct News {
    NewsKind kind;
    std::string from;
    std::string rest;
  };

  struct Member {
    explicit Member(std::string key) : client_key(std::move(key)) {}

    std::string client_key;
    Role role = Role::idle;
    bool relay = false;
    bool owns_room = false;  // made here and still open: counted against the capacity
    std::string room_id;
    std::string partner;  // the other member's address, once paired
    Clock::time_point deadline{};
    // News for a joiner that came before its own `joined` could go out.
    std::vector<News> held;
    SignalUse signals;
  };

  enum class Request { load, enroll, create, join, close, heartbeat, sweep };

  struct Pending {
    Pending(Request what, MemberId who = 0, std::string room = {}, int tries = 0)
        : request(what), member(who), room_id(std::move(room)), attempt(tries) {}

    Request request;
    MemberId member = 0;
    std::string room_id;
    int attempt = 0;
  };

  std::string address_of(MemberId member) const;
  std::string bucket_of(const std::string& client_key) const;
  std::vector<std::string> script_call(Script id, std::vector<std::string> keys, std::vector<std::string> args) const;
  // Closes the room `member` made; `why` is "leave" or "expire".
  std::vector<std::string> close_call(const std::string& room_id, MemberId member, std::string_view why) const;
  // The news that `member` has gone, for its partner.
  News departure_of(MemberId member) const;
  std::uint64_t ask(SharedEffects& effects, Pending pending, std::vector<std::string> words);
  void send_soon(SharedEffects& effects, std::vector<std::string> words);

  SharedEffects create(MemberId id, Member& member, const Json& message);
  SharedEffects join(MemberId id, Member& member, const Json& message);
  void try_create(SharedEffects& effects, MemberId id, Member& member, int attempt);
  void relay_signal(SharedEffects& effects, MemberId id, Member& member, std::string_view text, const Json& message);
  void tell(SharedEffects& effects, const std::string& to, News news);
  void news(SharedEffects& effects, MemberId to, News news);
  void paired_with(SharedEffects& effects, MemberId id, Member& member, std::string joiner);
  void partner_left(SharedEffects& effects, MemberId id, Member& member);
  void close_room(SharedEffects& effects, Member& member);
  void end_pairings_elsewhere(SharedEffects& effects, const std::vector<std::string>& dead_instances);
  void enroll(SharedEffects& effects, Clock::time_point now);
  void expire(SharedEffects& effects, Clock::time_point now);

  void settle(SharedEffects& effects, const Pending& pending, const RedisReply& reply, Clock::time_point now);
  void on_create(SharedEffects& effects, const Pending& pending, const RedisReply& reply, Clock::time_point now);
  void on_join(SharedEffects& effects, const Pending& pending, const RedisReply& reply);
  void on_close(SharedEffects& effects, const Pending& pending, const RedisReply& reply);
  void on_enroll(SharedEffects& effects, const RedisReply& reply);
  void on_heartbeat(SharedEffects& effects, const RedisReply& reply, Clock::time_point now);
  void on_sweep(SharedEffects& effects, const RedisReply& reply);

  Settings settings_;
  IceList ice_list_;
  RoomIdSource room_ids_;
  std::string rate_secret_;
  std::unordered_map<MemberId, Member> members_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::uint64_t next_ticket_ = 1;
  // Waiting rooms in the order they were made, which is also the order their waits run out.
  std::deque<std::pair<Clock::time_point, MemberId>> waiting_;
  // What must still reach Redis once it is back: partners to tell, rooms to close.
  std::deque<std::vector<std::string>> backlog_;
  std::size_t owned_rooms_ = 0;
  bool enrolled_ = false;
  bool heartbeat_pending_ = false;
  bool sweep_pending_ = false;
  Clock::time_point next_heartbeat_{};
  Clock::time_point next_sweep_{};
};

// Parses an address "<instance>:<member>"; false when it is not one.
bool parse_address(std::string_view address, std::string_view& instance, MemberId& member);

}  // namespace korvel::server
