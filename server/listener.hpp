#pragma once

#include "hub.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace korvel::server {

struct Refusal;

// Accepts connections and starts a session for each. A failure with one client never stops
// the loop; only stop() does.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint endpoint, Hub& hub,
           std::shared_ptr<boost::asio::ssl::context> tls);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  void run();
  void stop();
  // Connections accepted from now on use `tls`; those open keep the one they began with.
  void use_tls(std::shared_ptr<boost::asio::ssl::context> tls) { tls_ = std::move(tls); }

 private:
  void accept_next();
  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void serve(boost::asio::ip::tcp::socket socket);
  template <class Stream>
  void refuse(Stream stream, std::unique_ptr<ConnectionSlot> answer, const Refusal& refusal, std::string peer_key);

  boost::asio::io_context& io_;
  static constexpr std::chrono::milliseconds accept_retry_delay{100};

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  Hub& hub_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  bool stopped_ = false;
};

}  // namespace korvel::server
