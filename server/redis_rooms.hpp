#pragma once

#include "options.hpp"
#include "redis_client.hpp"
#include "shared_rooms.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::server {

// The rooms of --redis: SharedRooms's decisions carried out on the event loop, its requests sent
// through the RedisClient and its messages handed to the hub.
class RedisRooms {
 public:
  using Deliver = std::function<void(std::vector<Outgoing>)>;

  RedisRooms(boost::asio::io_context& io, const Options& options, SharedRooms::IceList ice_list, std::string password,
             Deliver deliver);
  ~RedisRooms();
  RedisRooms(const RedisRooms&) = delete;
  RedisRooms& operator=(const RedisRooms&) = delete;

  void start();
  void connect(MemberId member, std::string client_key);
  void receive(MemberId member, std::string_view text);
  void disconnect(MemberId member);
  Standing standing(MemberId member) const { return rooms_.standing(member); }
  // Whether new chats can be asked for: Redis answers and this instance has enrolled.
  bool ready() const { return client_.up() && rooms_.enrolled(); }
  // How many times the connection to Redis was lost since the start.
  std::uint64_t outages() const { return outages_; }
  // Rooms made here that are still open.
  std::size_t open_rooms() const { return rooms_.open_rooms(); }
  // For the next connection to Redis; the one open now stays.
  void set_password(std::string password) { client_.set_password(std::move(password)); }
  // Tells partners elsewhere and closes this instance's rooms, then lets Redis go.
  void stop();

 private:
  void apply(SharedEffects effects);
  void tick();

  SharedRooms rooms_;
  Deliver deliver_;
  boost::asio::steady_timer tick_timer_;
  bool stopped_ = false;
  std::uint64_t outages_ = 0;
  RedisClient client_;
};

}  // namespace korvel::server
