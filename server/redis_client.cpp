#include "redis_client.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <iostream>
#include <optional>

namespace korvel::server {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Dialling again starts after this pause and doubles it each time, up to the longest.
constexpr std::chrono::milliseconds first_pause{100};
constexpr std::chrono::milliseconds longest_pause{5000};
// A connection that is not ready by then, or a command not answered by then, counts as lost.
constexpr std::chrono::seconds connect_time{5};
constexpr std::chrono::seconds answer_time{5};

RedisReply convert(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return RedisReply::string(std::string(reply->str, reply->len));
    case REDIS_REPLY_ERROR:
      return RedisReply::failure(std::string(reply->str, reply->len));
    case REDIS_REPLY_INTEGER:
      return RedisReply::number(reply->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<RedisReply> elements;
      elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i) elements.push_back(convert(reply->element[i]));
      return RedisReply::list(std::move(elements));
    }
    default:
      return RedisReply::nil();
  }
}

}  // namespace

// One hiredis connection. hiredis asks to watch its socket for reading or writing through the
// hooks below; Asio waits and hands the event back. When hiredis lets the connection go (an
// error, or asked to), `ended` is posted once with the reason.
class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  using Done = std::function<void(RedisReply)>;

  RedisLink(net::io_context& io, std::function<void(std::string)> ended) : io_(io), ended_(std::move(ended)) {}

  ~RedisLink() { free(); }

  bool open(const std::string& ip, unsigned short port, std::string& error) {
    context_ = redisAsyncConnect(ip.c_str(), port);
    if (!context_ || context_->err) {
      error = context_ && context_->errstr ? context_->errstr : "cannot make a connection";
      if (context_) redisAsyncFree(context_);
      context_ = nullptr;
      return false;
    }
    context_->data = this;
    context_->ev.data = this;
    context_->ev.addRead = [](void* data) { static_cast<RedisLink*>(data)->want(true, true); };
    context_->ev.delRead = [](void* data) { static_cast<RedisLink*>(data)->want(true, false); };
    context_->ev.addWrite = [](void* data) { static_cast<RedisLink*>(data)->want(false, true); };
    context_->ev.delWrite = [](void* data) { static_cast<RedisLink*>(data)->want(false, false); };
    context_->ev.cleanup = [](void* data) { static_cast<RedisLink*>(data)->let_go(); };
    socket_.emplace(io_, context_->c.fd);
    // The first chance to write tells that the connection is made, or why it was not.
    want(false, true);
    return true;
  }

  // Sends `words`; `done` gets the answer, or a lost reply when none will come.
  void command(const std::vector<std::string>& words, Done done) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    auto* call = new Done(std::move(done));
    if (!context_ || redisAsyncCommandArgv(context_, &RedisLink::answered, call, static_cast<int>(argv.size()),
                                           argv.data(), lengths.data()) != REDIS_OK) {
      // Never answered inside the caller's own call.
      net::post(io_, [call] {
        std::unique_ptr<Done> owned(call);
        if (*owned) (*owned)(RedisReply::gone());
      });
      return;
    }
    sent_.push_back(Clock::now());
  }

  // Listens on `channel`: `heard` gets each message, `ready` the confirmation.
  void subscribe(const std::string& channel, std::function<void()> ready, std::function<void(std::string_view)> heard) {
    ready_ = std::move(ready);
    heard_ = std::move(heard);
    const char* argv[] = {"SUBSCRIBE", channel.data()};
    std::size_t lengths[] = {9, channel.size()};
    if (context_) redisAsyncCommandArgv(context_, &RedisLink::message, this, 2, argv, lengths);
  }

  // When the oldest unanswered command was sent.
  std::optional<Clock::time_point> oldest_unanswered() const {
    if (sent_.empty()) return std::nullopt;
    return sent_.front();
  }

  // Goes once every answer is in. `ended` stays quiet.
  void finish() {
    ended_ = nullptr;
    heard_ = nullptr;
    if (context_) redisAsyncDisconnect(context_);
  }

  // Goes now; whatever waits for an answer gets a lost reply. `ended` stays quiet.
  void free() {
    ended_ = nullptr;
    heard_ = nullptr;
    if (context_) redisAsyncFree(context_);
  }

 private:
  static void answered(redisAsyncContext* context, void* reply, void* data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    auto* link = static_cast<RedisLink*>(context->data);
    if (!link->sent_.empty()) link->sent_.pop_front();
    if (*done) (*done)(reply ? convert(static_cast<redisReply*>(reply)) : RedisReply::gone());
  }

  static void message(redisAsyncContext*, void* reply, void* data) {
    auto* link = static_cast<RedisLink*>(data);
    if (!reply) return;
    auto* parts = static_cast<redisReply*>(reply);
    if (parts->type != REDIS_REPLY_ARRAY || parts->elements != 3) return;
    std::string_view kind(parts->element[0]->str ? parts->element[0]->str : "", parts->element[0]->len);
    if (kind == "subscribe" && link->ready_) {
      link->ready_();
    } else if (kind == "message" && link->heard_ && parts->element[2]->type == REDIS_REPLY_STRING) {
      link->heard_(std::string_view(parts->element[2]->str, parts->element[2]->len));
    }
  }

  void want(bool read, bool on) {
    (read ? want_read_ : want_write_) = on;
    if (on) wait(read);
  }

  void wait(bool read) {
    bool& waiting = read ? reading_ : writing_;
    if (waiting || !socket_ || !(read ? want_read_ : want_write_)) return;
    waiting = true;
    socket_->async_wait(read ? net::posix::descriptor_base::wait_read : net::posix::descriptor_base::wait_write,
                        [self = shared_from_this(), read](boost::system::error_code ec) {
                          (read ? self->reading_ : self->writing_) = false;
                          if (ec || !self->context_ || !(read ? self->want_read_ : self->want_write_)) return;
                          if (read)
                            redisAsyncHandleRead(self->context_);
                          else
                            redisAsyncHandleWrite(self->context_);
                          // hiredis may have let the connection go meanwhile; wait() checks.
                          self->wait(read);
                        });
  }

  // hiredis is done with the connection: it closes the socket itself, so Asio only lets go.
  void let_go() {
    std::string why = context_ && context_->errstr && context_->err ? context_->errstr : "the connection closed";
    context_ = nullptr;
    if (socket_) {
      socket_->release();
      socket_.reset();
    }
    sent_.clear();
    if (ended_) net::post(io_, [ended = std::move(ended_), why] { ended(why); });
  }

  net::io_context& io_;
  std::function<void(std::string)> ended_;
  std::function<void()> ready_;
  std::function<void(std::string_view)> heard_;
  redisAsyncContext* context_ = nullptr;
  std::optional<net::posix::stream_descriptor> socket_;
  bool want_read_ = false;
  bool want_write_ = false;
  bool reading_ = false;
  bool writing_ = false;
  std::deque<Clock::time_point> sent_;
};

RedisClient::RedisClient(net::io_context& io, RedisAddress address, std::string password, std::string channel,
                         Handlers handlers)
    : io_(io),
      address_(std::move(address)),
      password_(std::move(password)),
      channel_(std::move(channel)),
      handlers_(std::move(handlers)),
      resolver_(io),
      retry_timer_(io),
      watch_timer_(io),
      pause_(first_pause) {}

RedisClient::~RedisClient() {
  closed_ = true;
  drop_links();
}

void RedisClient::start() { dial(); }

void RedisClient::dial() {
  if (closed_) return;
  std::uint64_t generation = ++generation_;
  retry_timer_.expires_after(connect_time);
  retry_timer_.async_wait([this, generation](boost::system::error_code ec) {
    if (!ec && !up_ && generation == generation_)
      fail(generation, "no answer within " + std::to_string(connect_time.count()) + " s");
  });
  // An address needs no look-up (nor the resolver's own thread).
  boost::system::error_code not_an_address;
  auto address = net::ip::make_address(address_.host, not_an_address);
  if (!not_an_address) return open_links(net::ip::tcp::endpoint(address, address_.port));
  // Names are looked up here, off the loop's critical path; hiredis then only sees an address.
  resolver_.async_resolve(address_.host, std::to_string(address_.port),
                          [this, generation](boost::system::error_code ec, net::ip::tcp::resolver::results_type found) {
                            if (ec == net::error::operation_aborted || closed_ || generation != generation_) return;
                            if (ec || found.empty()) return fail(generation, "cannot resolve the host name");
                            open_links(found.begin()->endpoint());
                          });
}

void RedisClient::open_links(const net::ip::tcp::endpoint& endpoint) {
  std::uint64_t generation = generation_;
  auto ended = [this, generation](std::string why) { fail(generation, std::move(why)); };
  commands_ = std::make_shared<RedisLink>(io_, ended);
  listener_ = std::make_shared<RedisLink>(io_, ended);
  std::string ip = endpoint.address().to_string();
  std::string error;
  if (!commands_->open(ip, endpoint.port(), error) || !listener_->open(ip, endpoint.port(), error))
    return fail(generation, error);
  links_ready_ = 0;
  // Each answer of the opening exchange must be a yes; a no names the reason.
  auto expect = [this, generation](bool last) {
    return [this, generation, last](RedisReply reply) {
      if (generation != generation_ || closed_) return;
      if (reply.kind == RedisReply::Kind::error) return fail(generation, reply.text);
      if (reply.kind == RedisReply::Kind::lost) return;
      if (last) link_ready();
    };
  };
  for (const auto& link : {commands_, listener_}) {
    if (!password_.empty()) link->command({"AUTH", password_}, expect(false));
  }
  if (address_.database != 0) commands_->command({"SELECT", std::to_string(address_.database)}, expect(false));
  commands_->command({"PING"}, expect(true));
  listener_->subscribe(
      channel_,
      [this, generation] {
        if (generation == generation_ && !closed_) link_ready();
      },
      [this](std::string_view message) {
        if (up_ && handlers_.heard) handlers_.heard(message);
      });
}

void RedisClient::link_ready() {
  if (++links_ready_ < 2) return;
  up_ = true;
  outage_logged_ = false;
  pause_ = first_pause;
  retry_timer_.cancel();
  watch();
  if (handlers_.up) handlers_.up();
}

void RedisClient::watch() {
  watch_timer_.expires_after(std::chrono::seconds(1));
  watch_timer_.async_wait([this, generation = generation_](boost::system::error_code ec) {
    if (ec || !up_ || generation != generation_) return;
    auto oldest = commands_ ? commands_->oldest_unanswered() : std::nullopt;
    if (oldest && Clock::now() - *oldest > answer_time)
      return fail(generation, "no answer within " + std::to_string(answer_time.count()) + " s");
    watch();
  });
}

void RedisClient::send(const std::vector<std::string>& words, std::function<void(RedisReply)> done) {
  if (!up_ || !commands_) {
    if (done) net::post(io_, [done = std::move(done)] { done(RedisReply::gone()); });
    return;
  }
  commands_->command(words, std::move(done));
}

void RedisClient::reset(const std::string& why) { fail(generation_, why); }

void RedisClient::fail(std::uint64_t generation, std::string why) {
  if (closed_ || generation != generation_) return;
  // Anything that still arrives from these links belongs to the past.
  ++generation_;
  bool was_up = up_;
  up_ = false;
  retry_timer_.cancel();
  watch_timer_.cancel();
  resolver_.cancel();
  if (!outage_logged_) {
    outage_logged_ = true;
    std::cerr << "korvel-server: Redis at " << address_.host << ":" << address_.port << " is out of reach (" << why
              << "); new chats are refused until it is back\n";
  }
  // Freed from the loop, never from inside one of hiredis's own calls.
  net::post(io_, [this, was_up, generation = generation_] {
    if (closed_ || generation != generation_) return;
    drop_links();
    if (was_up && handlers_.down) handlers_.down();
    retry_timer_.expires_after(pause_);
    pause_ = std::min(pause_ * 2, longest_pause);
    retry_timer_.async_wait([this, generation](boost::system::error_code ec) {
      if (!ec && generation == generation_) dial();
    });
  });
}

void RedisClient::drop_links() {
  auto commands = std::move(commands_);
  auto listener = std::move(listener_);
  if (commands) commands->free();
  if (listener) listener->free();
}

void RedisClient::close() {
  if (closed_) return;
  closed_ = true;
  up_ = false;
  retry_timer_.cancel();
  watch_timer_.cancel();
  resolver_.cancel();
  if (commands_) commands_->finish();
  if (listener_) listener_->free();
}

}  // namespace korvel::server
