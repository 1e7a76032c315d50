/*
 * Passes each member's events to the registry and hands the messages it returns to deliver_. One
 * timer follows the registry's next deadline, set again after each received text and each expiry.
 */
#include "local_room_service.hpp"

namespace korvel::server {

LocalRoomService::LocalRoomService(boost::asio::io_context& io, RoomRegistry::Limits limits, RateLimiter& rate_limiter,
                                   RoomRegistry::IceList ice_list, RoomRegistry::RoomIdSource room_ids, Deliver deliver)
    : registry_(limits, rate_limiter, std::move(ice_list), std::move(room_ids)),
      capacity_(limits.capacity),
      deliver_(std::move(deliver)),
      expiry_timer_(io) {}

void LocalRoomService::connect(MemberId member, std::string client_key) {
  registry_.connect(member, std::move(client_key));
}

void LocalRoomService::receive(MemberId member, std::string_view text) {
  deliver_(registry_.receive(member, text, RoomRegistry::Clock::now()));
  arm_expiry_timer();
}

void LocalRoomService::disconnect(MemberId member) { deliver_(registry_.disconnect(member)); }

std::string LocalRoomService::not_ready_reason() const {
  return registry_.open_rooms() >= capacity_ ? "at capacity" : "";
}

void LocalRoomService::arm_expiry_timer() {
  auto next = registry_.next_expiry();
  // A timer set for an earlier or equal time is kept: armed for 12:05, it ignores 12:10 but is
  // replaced for 12:03. If it fires with nothing due any more, it is simply armed for the next
  // deadline.
  if (!next || stopped_ || (expiry_armed_ && armed_for_ <= *next)) return;
  expiry_armed_ = true;
  armed_for_ = *next;
  expiry_timer_.expires_at(*next);
  expiry_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // replaced by an earlier deadline, or stopped
    // Cleared before arming again, or the deadline just passed would count as still armed and no
    // later one would be set.
    expiry_armed_ = false;
    if (stopped_) return;
    deliver_(registry_.expire(RoomRegistry::Clock::now()));
    arm_expiry_timer();
  });
}

void LocalRoomService::stop() {
  stopped_ = true;
  expiry_timer_.cancel();
}

}  // namespace korvel::server
