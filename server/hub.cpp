#include "hub.hpp"

#include "random.hpp"

#include <chrono>

namespace korvel::server {

namespace {

constexpr std::chrono::minutes RATE_PRUNE_INTERVAL{1};

}  // namespace

Hub::Hub(boost::asio::io_context& io, Options options, IceServers iceServers, std::vector<TrustedProxy> proxies)
    : io_(io),
      options_(std::move(options)),
      folders_{options_.public_dir, options_.vendor_dir, options_.downloads_dir},
      proxies_(std::move(proxies)),
      iceServers_(std::move(iceServers)),
      rate_limiter_(options_.rate_burst, options_.rate_per_minute),
      rooms_(
          {options_.room_expiry, options_.capacity}, rate_limiter_,
          [this](bool relay) { return iceServers_.list(relay, std::chrono::system_clock::now()); }, random_uuid_v4),
      expiryTimer_(io),
      pruneTimer_(io) {
  schedulePrune();
}

void Hub::schedulePrune() {
  // Full buckets are forgotten now and then, so the limiter holds only busy addresses.
  pruneTimer_.expires_after(RATE_PRUNE_INTERVAL);
  pruneTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    rate_limiter_.prune(RoomRegistry::Clock::now());
    schedulePrune();
  });
}

std::unique_ptr<ConnectionSlot> Hub::admitConnection() {
  if (stopped_ || connections_ >= options_.max_connections) return nullptr;
  return std::make_unique<ConnectionSlot>(connections_);
}

std::unique_ptr<ConnectionSlot> Hub::admitBusyAnswer() {
  if (stopped_ || busyAnswers_ >= MAX_BUSY_ANSWERS) return nullptr;
  return std::make_unique<ConnectionSlot>(busyAnswers_);
}

MemberId Hub::join(std::weak_ptr<Peer> peer, std::string client_key) {
  MemberId id = nextMember_++;
  peers_.emplace(id, std::move(peer));
  rooms_.connect(id, std::move(client_key));
  return id;
}

void Hub::receive(MemberId member, std::string_view text) {
  dispatch(rooms_.receive(member, text, RoomRegistry::Clock::now()));
  armExpiryTimer();
}

void Hub::leave(MemberId member) {
  if (peers_.erase(member) == 0) return;
  // A stopping server closes every socket itself, and a partner told now would only start a
  // write that nobody runs.
  if (stopped_) return;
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

void Hub::armExpiryTimer() {
  auto next = rooms_.next_expiry();
  if (!next || stopped_ || (expiryArmed_ && armedFor_ <= *next)) return;
  expiryArmed_ = true;
  armedFor_ = *next;
  expiryTimer_.expires_at(*next);
  expiryTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // replaced by an earlier deadline, or stopped
    expiryArmed_ = false;
    if (stopped_) return;
    dispatch(rooms_.expire(RoomRegistry::Clock::now()));
    armExpiryTimer();
  });
}

void Hub::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  expiryTimer_.cancel();
  pruneTimer_.cancel();
  std::vector<std::shared_ptr<Peer>> open;
  for (auto& [id, weak] : peers_) {
    if (auto peer = weak.lock()) open.push_back(std::move(peer));
  }
  for (auto& peer : open) peer->shutdown();
}

}  // namespace korvel::server
