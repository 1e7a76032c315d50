#pragma once

// What the server has done, as numbers for /metrics and, with --log-events, as one line per
// event. Both are read off the messages the members are sent, so the shared rooms of --redis are
// counted the same way as this process's own: a room by the instance its creator is on, a signal
// by the instance that delivers it.

#include "rooms.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel::server {

// What a message for a member says, as far as counting goes.
struct MessageKind {
  enum Type { other, created, joined, peer_joined, peer_left, signal, error };
  Type type = other;
  std::string detail;  // the room id of `created`, the code of `error`
};

MessageKind classify_message(std::string_view text);

// The part of a room id an event line may carry: enough to follow one room through the log, far
// too little to join it.
std::string short_room_id(std::string_view room_id);

// The process's memory as the kernel counts it, in bytes; nothing where it cannot be read.
struct ProcessMemory {
  std::uint64_t resident = 0;
  std::uint64_t virtual_size = 0;
};
std::optional<ProcessMemory> process_memory();

// Gauges the hub reads when asked, beside the counters kept here.
struct ServerGauges {
  std::size_t connections = 0;
  bool ready = false;
  bool redis = false;  // --redis was given; the two below mean nothing without it
  bool redis_up = false;
  std::uint64_t redis_outages = 0;
  std::optional<ProcessMemory> memory;
};

class Activity {
 public:
  // Event lines go to `log`, and only with `log_events`; addresses only with `log_addresses`.
  Activity(bool log_events, bool log_addresses, std::ostream& log);

  // A signaling socket joined, from the address bucket `key`.
  void member_joined(MemberId member, const std::string& key);
  // `text` was handed to `member`'s socket.
  void delivered(MemberId member, std::string_view text);
  // The member's socket is gone.
  void member_left(MemberId member);
  // A connection turned away before any chat, with what it was told.
  void connection_refused(std::string_view code, const std::string& key);

  std::size_t rooms_waiting() const { return rooms_waiting_; }
  std::size_t rooms_paired() const { return rooms_paired_; }

  // Every counter and gauge in the Prometheus text format.
  std::string metrics(const ServerGauges& gauges) const;

 private:
  struct Member {
    std::string key;   // kept only when addresses may be logged
    std::string room;  // the short id of the room it made, while that room is open
    bool paired = false;
  };

  void end_room(Member& member, std::string_view reason);
  void event(std::string_view text, const Member* member);
  void event(std::string_view text, const std::string& key);

  bool log_events_;
  bool log_addresses_;
  std::ostream& log_;
  std::unordered_map<MemberId, Member> members_;
  std::size_t rooms_waiting_ = 0;
  std::size_t rooms_paired_ = 0;
  std::uint64_t sockets_opened_ = 0;
  std::uint64_t rooms_made_ = 0;
  std::uint64_t pairings_ = 0;
  std::uint64_t signal_messages_ = 0;
  std::uint64_t signal_bytes_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> ended_;          // by reason
  std::map<std::string, std::uint64_t, std::less<>> errors_;         // by code
  std::map<std::string, std::uint64_t, std::less<>> rate_limited_;   // chat or connection
  std::map<std::string, std::uint64_t, std::less<>> refused_chats_;  // by code
  std::map<std::string, std::uint64_t, std::less<>> refused_connections_;
};

}  // namespace korvel::server
