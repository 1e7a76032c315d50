#pragma once

// /metrics on an address of its own (--metrics-listen), so that the numbers need not be public:
// plain HTTP, one request per connection, a handful of connections at once.

#include "hub.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace korvel::server {

class MetricsListener : public std::enable_shared_from_this<MetricsListener> {
 public:
  MetricsListener(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint endpoint, const Hub& hub);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  void run();
  void stop();

 private:
  void accept_next();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  const Hub& hub_;
  std::size_t open_ = 0;
  bool stopped_ = false;
};

}  // namespace korvel::server
