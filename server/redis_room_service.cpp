/*
 * Runs the shared room registry on the event loop. Timer ticks, members' text, channel messages
 * and Redis answers go into the registry, and apply() turns the effects it returns into
 * deliveries, commands and, on a fault, a reset of the connection. The answer to a ticketed
 * command goes back into the registry and may bring further effects, which take the same path.
 * Once stopped_ is set, callbacks from the timer and the client leave the registry alone.
 */
#include "redis_room_service.hpp"

#include "random.hpp"

namespace korvel::server {

namespace {

// How often heartbeats, the search for dead instances and expiries get their chance.
constexpr std::chrono::milliseconds tick_interval{500};

SharedRoomRegistry::Settings settings_of(const Options& options) {
  SharedRoomRegistry::Settings settings;
  settings.instance = random_hex(8);
  settings.room_expiry = options.room_expiry;
  settings.capacity = options.capacity;
  settings.rate_burst = options.rate_burst;
  settings.rate_per_minute = options.rate_per_minute;
  settings.keep_addresses = options.log_addresses;
  settings.proposed_rate_secret = random_hex(32);
  settings.signals.max_signals = options.max_signals;
  settings.signals.max_bytes = options.max_signal_bytes;
  return settings;
}

}  // namespace

// options.redis must hold an address. client_ is declared last, so registry_ exists when its
// channel is read here, and the client is destroyed before the members its handlers use.
RedisRoomService::RedisRoomService(boost::asio::io_context& io, const Options& options,
                                   SharedRoomRegistry::IceList ice_list, std::string password, Deliver deliver)
    : registry_(settings_of(options), std::move(ice_list), random_uuid_v4),
      capacity_(options.capacity),
      deliver_(std::move(deliver)),
      tick_timer_(io),
      client_(io, *options.redis, std::move(password), registry_.channel(),
              {[this] {
                 if (!stopped_) apply(registry_.connected(SharedRoomRegistry::Clock::now()));
               },
               [this] {
                 // The client calls this only after both connections had been up, so failed
                 // redials do not add to the count.
                 ++outages_;
                 if (!stopped_) apply(registry_.lost());
               },
               [this](std::string_view message) {
                 if (!stopped_) apply(registry_.heard(message));
               }}) {}

// Destroying client_ hands a lost reply to commands still waiting; the flag keeps those callbacks
// out of the registry.
RedisRoomService::~RedisRoomService() { stopped_ = true; }

void RedisRoomService::start() {
  client_.start();
  tick();
}

void RedisRoomService::tick() {
  tick_timer_.expires_after(tick_interval);
  tick_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    apply(registry_.tick(SharedRoomRegistry::Clock::now()));
    tick();
  });
}

void RedisRoomService::connect(MemberId member, std::string client_key) {
  registry_.connect(member, std::move(client_key));
}

void RedisRoomService::receive(MemberId member, std::string_view text) {
  apply(registry_.receive(member, text, SharedRoomRegistry::Clock::now()));
}

void RedisRoomService::disconnect(MemberId member) { apply(registry_.disconnect(member)); }

std::string RedisRoomService::not_ready_reason() const {
  // This reason also covers a connected client whose instance has not enrolled yet.
  if (!ready()) return "Redis is unreachable";
  if (registry_.open_rooms() >= capacity_) return "at capacity";
  return {};
}

void RedisRoomService::add_gauges(ServerGauges& gauges) const {
  gauges.redis = true;
  gauges.redis_up = ready();
  gauges.redis_outages = outages_;
}

void RedisRoomService::apply(SharedEffects effects) {
  if (!effects.messages.empty()) deliver_(std::move(effects.messages));
  for (auto& command : effects.commands) {
    std::function<void(RedisReply)> done;
    // Ticket 0 asks for no answer. send() never calls back before it returns, so an answer cannot
    // re-enter this loop.
    if (command.ticket != 0) {
      done = [this, ticket = command.ticket](RedisReply reply) {
        if (!stopped_) apply(registry_.answered(ticket, reply, SharedRoomRegistry::Clock::now()));
      };
    }
    client_.send(command.words, std::move(done));
  }
  // Comes last because reset() marks the client down at once, and a command sent after it would
  // only get a lost reply.
  if (!effects.fault.empty()) client_.reset(effects.fault);
}

void RedisRoomService::stop() {
  if (stopped_) return;
  // The farewell has to be sent before close(), after which send() passes nothing on.
  SharedEffects goodbye = registry_.stop();
  stopped_ = true;
  tick_timer_.cancel();
  // Members here are being closed anyway; only the news for other instances matters now.
  for (auto& command : goodbye.commands) client_.send(command.words, nullptr);
  client_.close();
}

}  // namespace korvel::server
