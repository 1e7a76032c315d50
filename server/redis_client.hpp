#pragma once

// hiredis's asynchronous client on the server's own event loop: hiredis parses and queues, Asio
// says when its socket can be read or written. No thread of its own, so everything here runs on
// the one thread the rooms run on.

#include "options.hpp"
#include "redis_reply.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::server {

class RedisLink;

// Two connections to one Redis: one for commands, one that listens on a channel. They are up or
// down together. A lost connection is dialled again after a pause that grows to a few seconds;
// each outage is logged once, with the reason, never with what was sent.
class RedisClient {
 public:
  struct Handlers {
    std::function<void()> up;                     // both connections are ready
    std::function<void()> down;                   // they were up and are gone
    std::function<void(std::string_view)> heard;  // a message on the channel
  };

  RedisClient(boost::asio::io_context& io, RedisAddress address, std::string password, std::string channel,
              Handlers handlers);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  void start();
  bool up() const { return up_; }
  // Used from the next dial on.
  void set_password(std::string password) { password_ = std::move(password); }

  // Sends a command. `done`, when given, gets the answer, or a `lost` reply when none will come;
  // never before send() has returned.
  void send(const std::vector<std::string>& words, std::function<void(RedisReply)> done);

  // Drops both connections for `why` and dials again after the pause.
  void reset(const std::string& why);

  // Lets what was sent go out, then closes for good; no handler runs after this.
  void close();

 private:
  void dial();
  void open_links(const boost::asio::ip::tcp::endpoint& endpoint);
  void link_ready();
  void fail(std::uint64_t generation, std::string why);
  void drop_links();
  void watch();

  boost::asio::io_context& io_;
  RedisAddress address_;
  std::string password_;
  std::string channel_;
  Handlers handlers_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::steady_timer watch_timer_;
  std::shared_ptr<RedisLink> commands_;
  std::shared_ptr<RedisLink> listener_;
  // Events of links from an earlier attempt are told apart by this and ignored.
  std::uint64_t generation_ = 0;
  int links_ready_ = 0;
  bool up_ = false;
  bool outage_logged_ = false;
  bool closed_ = false;
  std::chrono::milliseconds pause_;
};

}  // namespace korvel::server
