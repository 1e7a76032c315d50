/*
 * Connects the shared rooms' logic to the timer and the Redis client. Each event is handed to
 * rooms_, which returns effects instead of doing any input or output itself; apply() then delivers
 * the messages, sends the commands and resets the connection if a fault is named. Answers return
 * by ticket and can start another round. Stopping sends the last commands while the client is
 * still up, then closes it.
 */
#include "redis_rooms.hpp"

#include "random.hpp"

namespace korvel::server {

namespace {

// How often heartbeats, the search for dead instances and expiries get their chance.
constexpr std::chrono::milliseconds tick_interval{500};

SharedRooms::Settings settings_of(const Options& options) {
  SharedRooms::Settings settings;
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

// The member order matters: rooms_ must be built before client_, which takes its channel name.
// options.redis has to be set, as it is dereferenced here.
RedisRooms::RedisRooms(boost::asio::io_context& io, const Options& options, SharedRooms::IceList ice_list,
                       std::string password, Deliver deliver)
    : rooms_(settings_of(options), std::move(ice_list), random_uuid_v4),
      deliver_(std::move(deliver)),
      tick_timer_(io),
      client_(io, *options.redis, std::move(password), rooms_.channel(),
              {[this] {
                 if (!stopped_) apply(rooms_.connected(SharedRooms::Clock::now()));
               },
               [this] {
                 ++outages_;
                 if (!stopped_) apply(rooms_.lost());
               },
               [this](std::string_view message) {
                 if (!stopped_) apply(rooms_.heard(message));
               }}) {}

// Set before the members go, because freeing the client's links can still call the answer
// callbacks with lost replies.
RedisRooms::~RedisRooms() { stopped_ = true; }

void RedisRooms::start() {
  client_.start();
  tick();
}

void RedisRooms::tick() {
  tick_timer_.expires_after(tick_interval);
  tick_timer_.async_wait([this](boost::system::error_code ec) {
    // Cancelling gives an error code, but a wait that had already expired arrives without one;
    // stopped_ catches that case.
    if (ec || stopped_) return;
    apply(rooms_.tick(SharedRooms::Clock::now()));
    tick();
  });
}

void RedisRooms::connect(MemberId member, std::string client_key) { rooms_.connect(member, std::move(client_key)); }

void RedisRooms::receive(MemberId member, std::string_view text) {
  apply(rooms_.receive(member, text, SharedRooms::Clock::now()));
}

void RedisRooms::disconnect(MemberId member) { apply(rooms_.disconnect(member)); }

void RedisRooms::apply(SharedEffects effects) {
  if (!effects.messages.empty()) deliver_(std::move(effects.messages));
  for (auto& command : effects.commands) {
    std::function<void(RedisReply)> done;
    // A nonzero ticket travels with the callback, so rooms_ can match the answer to its request
    // even when several are under way.
    if (command.ticket != 0) {
      done = [this, ticket = command.ticket](RedisReply reply) {
        // close() lets earlier commands finish, so answers may still arrive after stop() and are
        // dropped here.
        if (!stopped_) apply(rooms_.answered(ticket, reply, SharedRooms::Clock::now()));
      };
    }
    client_.send(command.words, std::move(done));
  }
  // Resetting before the loop would take the client down and turn this round's commands into lost
  // replies.
  if (!effects.fault.empty()) client_.reset(effects.fault);
}

void RedisRooms::stop() {
  if (stopped_) return;
  // Taken before the flag is set and sent before the client closes; a second stop() returns above,
  // so the farewell goes out once.
  SharedEffects goodbye = rooms_.stop();
  stopped_ = true;
  tick_timer_.cancel();
  // Members here are being closed anyway; only the news for other instances matters now.
  for (auto& command : goodbye.commands) client_.send(command.words, nullptr);
  client_.close();
}

}  // namespace korvel::server
