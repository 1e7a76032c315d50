#pragma once

#include "room_service.hpp"
#include "rooms.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <string>

namespace korvel::server {

// The rooms of this process alone (without --redis): RoomRegistry's decisions carried out on the
// event loop, with one timer for the next wait that runs out.
class LocalRoomService final : public RoomService {
 public:
  LocalRoomService(boost::asio::io_context& io, RoomRegistry::Limits limits, RateLimiter& rate_limiter,
                   RoomRegistry::IceList ice_list, RoomRegistry::RoomIdSource room_ids, Deliver deliver);
  LocalRoomService(const LocalRoomService&) = delete;
  LocalRoomService& operator=(const LocalRoomService&) = delete;

  void start() override {}
  void connect(MemberId member, std::string client_key) override;
  void receive(MemberId member, std::string_view text) override;
  void disconnect(MemberId member) override;
  Standing standing(MemberId member) const override { return registry_.standing(member); }

  std::string not_ready_reason() const override;
  void add_gauges(ServerGauges&) const override {}
  void set_password(std::string) override {}
  void stop() override;

 private:
  void arm_expiry_timer();

  RoomRegistry registry_;
  std::size_t capacity_;
  Deliver deliver_;
  boost::asio::steady_timer expiry_timer_;
  bool expiry_armed_ = false;
  RoomRegistry::Clock::time_point armed_for_{};
  bool stopped_ = false;
};

}  // namespace korvel::server
