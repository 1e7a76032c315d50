#pragma once

#include "options.hpp"
#include "redis_client.hpp"
#include "room_service.hpp"
#include "shared_room_registry.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::server {

// The rooms of --redis, shared with the other instances: SharedRoomRegistry's decisions carried
// out on the event loop, its requests sent through the RedisClient and its messages handed to
// the hub.
class RedisRoomService final : public RoomService {
 public:
  RedisRoomService(boost::asio::io_context& io, const Options& options, SharedRoomRegistry::IceList ice_list,
                   std::string password, Deliver deliver);
  ~RedisRoomService() override;
  RedisRoomService(const RedisRoomService&) = delete;
  RedisRoomService& operator=(const RedisRoomService&) = delete;

  void start() override;
  void connect(MemberId member, std::string client_key) override;
  void receive(MemberId member, std::string_view text) override;
  void disconnect(MemberId member) override;
  Standing standing(MemberId member) const override { return registry_.standing(member); }

  // Not ready while Redis is unreachable or this instance has not enrolled. Only this instance's
  // own rooms are counted here; the rooms of all instances together are counted in Redis, which
  // says `busy` past them.
  std::string not_ready_reason() const override;
  // Whether Redis is up, and how many times the connection to it was lost since the start.
  void add_gauges(ServerGauges& gauges) const override;
  void set_password(std::string password) override { client_.set_password(std::move(password)); }
  // Tells partners elsewhere and closes this instance's rooms, then lets Redis go.
  void stop() override;

 private:
  // Whether new chats can be asked for: Redis answers and this instance has enrolled.
  bool ready() const { return client_.up() && registry_.enrolled(); }
  void apply(SharedEffects effects);
  void tick();

  SharedRoomRegistry registry_;
  std::size_t capacity_;
  Deliver deliver_;
  boost::asio::steady_timer tick_timer_;
  bool stopped_ = false;
  std::uint64_t outages_ = 0;
  RedisClient client_;
};

}  // namespace korvel::server
