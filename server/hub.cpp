#include "hub.hpp"

#include "random.hpp"

#include <chrono>

namespace korvel::server {

namespace {

constexpr std::chrono::minutes rate_prune_interval{1};

}  // namespace

Hub::Hub(boost::asio::io_context& io, Options options, IceServers ice_servers, std::vector<TrustedProxy> proxies,
         std::string redis_password)
    : options_(std::move(options)),
      folders_{options_.public_dir, options_.vendor_dir, options_.downloads_dir},
      proxies_(std::move(proxies)),
      ice_servers_(std::move(ice_servers)),
      rate_limiter_(options_.rate_burst, options_.rate_per_minute),
      rooms_(
          {options_.room_expiry, options_.capacity}, rate_limiter_,
          [this](bool relay) { return ice_servers_.list(relay, std::chrono::system_clock::now()); }, random_uuid_v4),
      expiry_timer_(io),
      prune_timer_(io) {
  schedule_prune();
  if (options_.redis) {
    shared_rooms_ = std::make_unique<RedisRooms>(
        io, options_, [this](bool relay) { return ice_servers_.list(relay, std::chrono::system_clock::now()); },
        std::move(redis_password), [this](std::vector<Outgoing> messages) { dispatch(std::move(messages)); });
    shared_rooms_->start();
  }
}

void Hub::schedule_prune() {
  // Full buckets are forgotten now and then, so the limiter holds only busy addresses.
  prune_timer_.expires_after(rate_prune_interval);
  prune_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    rate_limiter_.prune(RoomRegistry::Clock::now());
    schedule_prune();
  });
}

std::unique_ptr<ConnectionSlot> Hub::admit_connection() {
  if (stopped_ || connections_ >= options_.max_connections) return nullptr;
  return std::make_unique<ConnectionSlot>(connections_);
}

std::unique_ptr<ConnectionSlot> Hub::admit_busy_answer() {
  if (stopped_ || busy_answers_ >= max_busy_answers) return nullptr;
  return std::make_unique<ConnectionSlot>(busy_answers_);
}

MemberId Hub::join(std::weak_ptr<Peer> peer, std::string client_key) {
  MemberId id = next_member_++;
  peers_.emplace(id, std::move(peer));
  if (shared_rooms_)
    shared_rooms_->connect(id, std::move(client_key));
  else
    rooms_.connect(id, std::move(client_key));
  return id;
}

void Hub::receive(MemberId member, std::string_view text) {
  if (shared_rooms_) return shared_rooms_->receive(member, text);
  dispatch(rooms_.receive(member, text, RoomRegistry::Clock::now()));
  arm_expiry_timer();
}

void Hub::leave(MemberId member) {
  if (peers_.erase(member) == 0) return;
  // A stopping server closes every socket itself, and a partner told now would only start a
  // write that nobody runs.
  if (stopped_) return;
  if (shared_rooms_) return shared_rooms_->disconnect(member);
  dispatch(rooms_.disconnect(member));
}

void Hub::dispatch(std::vector<Outgoing> messages) {
  for (auto& message : messages) {
    auto found = peers_.find(message.to);
    if (found == peers_.end()) continue;
    // Copied out of the map first: delivering may drop a slow peer, which leaves the hub.
    if (auto peer = found->second.lock()) peer->deliver(std::make_shared<const std::string>(std::move(message.text)));
  }
}

void Hub::arm_expiry_timer() {
  auto next = rooms_.next_expiry();
  if (!next || stopped_ || (expiry_armed_ && armed_for_ <= *next)) return;
  expiry_armed_ = true;
  armed_for_ = *next;
  expiry_timer_.expires_at(*next);
  expiry_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // replaced by an earlier deadline, or stopped
    expiry_armed_ = false;
    if (stopped_) return;
    dispatch(rooms_.expire(RoomRegistry::Clock::now()));
    arm_expiry_timer();
  });
}

void Hub::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  if (shared_rooms_) shared_rooms_->stop();
  expiry_timer_.cancel();
  prune_timer_.cancel();
  std::vector<std::shared_ptr<Peer>> open;
  for (auto& [id, weak] : peers_) {
    if (auto peer = weak.lock()) open.push_back(std::move(peer));
  }
  for (auto& peer : open) peer->shutdown();
}

}  // namespace korvel::server
