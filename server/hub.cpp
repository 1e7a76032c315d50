/*
 * Holds what the server's sessions share and carries messages between them and the room service. A
 * session joins with a weak pointer to itself; its text goes through receive to rooms_, and the
 * answers come back through dispatch, which looks up each addressee in peers_. Places among the
 * connections are counted by slot objects that give theirs back when destroyed, so the hub must
 * outlive them. Once shutdown has set stopped_, no new place is given and departures no longer
 * reach the rooms.
 */
#include "hub.hpp"

#include "activity.hpp"
#include "local_room_service.hpp"
#include "random.hpp"
#include "redis_room_service.hpp"
#include "streams.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <iostream>

namespace korvel::server {

namespace {

constexpr std::chrono::minutes rate_prune_interval{1};
// One line per address in this time for the failures a client's requests cause.
constexpr std::chrono::seconds client_log_interval{60};
constexpr std::size_t max_logged_addresses = 10000;

SignalBudget signal_budget(const Options& options) {
  SignalBudget budget;
  budget.max_signals = options.max_signals;
  budget.max_bytes = options.max_signal_bytes;
  return budget;
}

}  // namespace

// options_ is declared first and so is initialised first; the folders, limiter and origins read it
// because the parameter has been moved from by then.
Hub::Hub(boost::asio::io_context& io, Options options, IceServers ice_servers, std::vector<TrustedProxy> proxies,
         std::string redis_password)
    : options_(std::move(options)),
      folders_{options_.public_dir, options_.vendor_dir, options_.downloads_dir},
      proxies_(std::move(proxies)),
      ice_servers_(std::move(ice_servers)),
      rate_limiter_(options_.rate_burst, options_.rate_per_minute),
      origins_{options_.public_origin, options_.allowed_origins, 0},
      log_limiter_(client_log_interval, max_logged_addresses),
      prune_timer_(io) {
  activity_ = std::make_unique<Activity>(options_.log_events, options_.log_addresses, std::cerr);
  auto page_files =
      std::make_shared<std::vector<std::filesystem::path>>(StaticCache::files_to_keep(folders_.public_dir));
  for (auto& file : StaticCache::files_to_keep(folders_.vendor_dir)) page_files->push_back(std::move(file));
  // Only queues the first step: static_cache_ is filled once the loop runs.
  warm_static_cache(std::move(page_files), 0);
  schedule_prune();
  // Reads ice_servers_ through the hub at each call, so the object that reload_secrets puts there
  // serves the next list.
  auto ice_list = [this](bool relay) { return ice_servers_.list(relay, std::chrono::system_clock::now()); };
  auto deliver = [this](std::vector<Outgoing> messages) { dispatch(std::move(messages)); };
  if (options_.redis) {
    rooms_ = std::make_unique<RedisRoomService>(io, options_, ice_list, std::move(redis_password), deliver);
  } else {
    rooms_ = std::make_unique<LocalRoomService>(
        io, RoomRegistry::Limits{options_.room_expiry, options_.capacity, signal_budget(options_)}, rate_limiter_,
        ice_list, random_uuid_v4, deliver);
  }
  rooms_->start();
}

// Defined here because the header only declares Activity, and unique_ptr needs the whole type to
// destroy it.
Hub::~Hub() = default;

std::string Hub::not_ready_reason() const {
  if (stopped_) return "stopping";
  if (connections_ >= options_.max_connections) return "at the connection limit";
  return rooms_->not_ready_reason();
}

std::optional<HealthAnswer> Hub::health_answer(std::string_view path) const {
  if (path == "/healthz") return HealthAnswer{200, "ok\n"};
  if (path != "/readyz") return std::nullopt;
  std::string reason = not_ready_reason();
  if (reason.empty()) return HealthAnswer{200, "ready\n"};
  return HealthAnswer{503, "not ready: " + reason + "\n"};
}

std::string Hub::metrics_text() const {
  ServerGauges gauges;
  // Connections being turned away are counted here but not against max_connections: 100 sessions,
  // 16 busy answers and 2 refusals show as 118.
  gauges.connections = connections_ + busy_answers_ + refusal_answers_;
  gauges.ready = not_ready_reason().empty();
  rooms_->add_gauges(gauges);
  gauges.memory = process_memory();
  return activity_->metrics(gauges);
}

void Hub::note_refused(std::string_view code, const std::string& key) { activity_->connection_refused(code, key); }

void Hub::reload_secrets(std::string turn_secret, std::string redis_password) {
  ice_servers_ = IceServers(options_.stun_urls, options_.turn_urls, std::move(turn_secret), options_.turn_ttl);
  rooms_->set_password(std::move(redis_password));
}

// The page's files are read and compressed ahead of the first visitors, one each turn of the
// loop, so that neither the start nor any request waits for all of them.
void Hub::warm_static_cache(std::shared_ptr<std::vector<std::filesystem::path>> files, std::size_t next) {
  if (stopped_ || next >= files->size()) return;
  // The timer's executor stands in for the io_context, which the hub does not keep. The list moves
  // from step to step and is freed with the last one.
  boost::asio::post(prune_timer_.get_executor(), [this, files = std::move(files), next]() mutable {
    if (stopped_) return;
    static_cache_.find((*files)[next]);
    warm_static_cache(std::move(files), next + 1);
  });
}

void Hub::schedule_prune() {
  // Full buckets are forgotten now and then, so the limiter holds only busy addresses.
  prune_timer_.expires_after(rate_prune_interval);
  // Cancelling ends the wait with an error, but a wait that had already run out arrives without
  // one, so stopped_ is checked as well.
  prune_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    rate_limiter_.prune(RoomRegistry::Clock::now());
    log_limiter_.prune(RoomRegistry::Clock::now());
    schedule_prune();
  });
}

// The slot's constructor raises the count before anything else can run on this thread, so the
// limit holds exactly: with a limit of 100, the 100th is admitted and the 101st gets nothing.
std::unique_ptr<ConnectionSlot> Hub::admit_connection() {
  if (stopped_ || connections_ >= options_.max_connections) return nullptr;
  return std::make_unique<ConnectionSlot>(connections_);
}

std::unique_ptr<ConnectionSlot> Hub::admit_busy_answer() {
  if (stopped_ || busy_answers_ >= max_busy_answers) return nullptr;
  return std::make_unique<ConnectionSlot>(busy_answers_);
}

AddressSlot::AddressSlot(std::unordered_map<std::string, std::size_t>& counts, std::string key)
    : counts_(counts), key_(std::move(key)) {
  ++counts_[key_];
}

AddressSlot::~AddressSlot() {
  // Looked up again by key because an iterator kept since the constructor could be invalidated by
  // a rehash. An entry that falls to zero is erased, so the map holds only addresses with a place
  // taken.
  auto found = counts_.find(key_);
  if (found != counts_.end() && --found->second == 0) counts_.erase(found);
}

namespace {

std::unique_ptr<AddressSlot> admit(std::unordered_map<std::string, std::size_t>& counts, const std::string& key,
                                   std::size_t limit) {
  // Uses find, not the index operator, so that a mere check adds no entry.
  auto found = counts.find(key);
  if (found != counts.end() && found->second >= limit) return nullptr;
  return std::make_unique<AddressSlot>(counts, key);
}

}  // namespace

std::unique_ptr<AddressSlot> Hub::admit_connection_from(const std::string& key) {
  if (stopped_) return nullptr;
  return admit(connections_per_address_, key, options_.max_connections_per_address);
}

std::unique_ptr<AddressSlot> Hub::admit_socket_from(const std::string& key) {
  if (stopped_) return nullptr;
  return admit(sockets_per_address_, key, options_.max_sockets_per_address);
}

// Counted apart from busy_answers_, though under the same cap, so that addresses over their own
// limit do not use up the places for `busy`.
std::unique_ptr<ConnectionSlot> Hub::admit_refusal_answer() {
  if (stopped_ || refusal_answers_ >= max_busy_answers) return nullptr;
  return std::make_unique<ConnectionSlot>(refusal_answers_);
}

bool Hub::origin_allowed(std::string_view origin, std::string_view host, bool tls) const {
  // Qualified, since the bare name would find this member function instead of the free one.
  return korvel::server::origin_allowed(origins_, origin, host, tls);
}

void Hub::listening_on(const boost::asio::ip::tcp::endpoint& endpoint) {
  origins_.development_port = endpoint.address().is_loopback() ? endpoint.port() : 0;
}

void Hub::log_client_failure(const std::string& key, boost::system::error_code ec, const char* what) {
  // Ordinary ends are dropped before the limiter sees them, so they neither use up an address's
  // line nor add to its held count.
  if (is_ordinary_end(ec)) return;
  auto held = log_limiter_.admit(key, RoomRegistry::Clock::now());
  if (!held) return;
  std::cerr << "korvel-server: " << what << ": " << ec.message();
  if (options_.log_addresses) std::cerr << " from " << key;
  if (*held > 0) std::cerr << " (and " << *held << " more from this address since its last line)";
  std::cerr << "\n";
}

MemberId Hub::join(std::weak_ptr<Peer> peer, std::string client_key) {
  // Ids only count up, so a message still on its way to a member who has left finds no one rather
  // than a newcomer.
  MemberId id = next_member_++;
  // Entered before the rooms hear of the member, so that dispatch can already find it.
  peers_.emplace(id, std::move(peer));
  activity_->member_joined(id, client_key);
  rooms_->connect(id, std::move(client_key));
  return id;
}

void Hub::receive(MemberId member, std::string_view text) { rooms_->receive(member, text); }

void Hub::leave(MemberId member) {
  // A second call for the same member ends here, so a departure is counted and told to the rooms
  // once.
  if (peers_.erase(member) == 0) return;
  activity_->member_left(member);
  // A stopping server closes every socket itself, and a partner told now would only start a
  // write that nobody runs.
  if (stopped_) return;
  rooms_->disconnect(member);
}

Standing Hub::standing(MemberId member) const { return rooms_->standing(member); }

void Hub::dispatch(std::vector<Outgoing> messages) {
  // Delivering can lead back into dispatch, when a dropped peer's departure makes messages for
  // others. Each call owns its vector and searches the map afresh for each message, so an inner
  // call disturbs nothing here.
  for (auto& message : messages) {
    auto found = peers_.find(message.to);
    if (found == peers_.end()) continue;
    // Copied out of the map first: delivering may drop a slow peer, which leaves the hub.
    auto peer = found->second.lock();
    if (!peer) continue;
    activity_->delivered(message.to, message.text);
    peer->deliver(std::make_shared<const std::string>(std::move(message.text)));
    // A finished chat needs its socket no more; a refused request may be asked again, soon.
    switch (standing(message.to)) {
      case Standing::finished:
        peer->finish();
        break;
      case Standing::idle:
        peer->await_request();
        break;
      default:
        break;
    }
  }
}

void Hub::shutdown() {
  if (stopped_) return;
  // Set before the peers are closed, so that their calls to leave stop short of the rooms.
  stopped_ = true;
  rooms_->stop();
  prune_timer_.cancel();
  // Strong pointers are gathered first: a peer that leaves while it shuts down erases itself from
  // peers_, which would break a loop over the map.
  std::vector<std::shared_ptr<Peer>> open;
  for (auto& [id, weak] : peers_) {
    if (auto peer = weak.lock()) open.push_back(std::move(peer));
  }
  for (auto& peer : open) peer->shutdown();
}

}  // namespace korvel::server
