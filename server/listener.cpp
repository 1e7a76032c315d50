#include "listener.hpp"

#include "busy_session.hpp"
#include "http_session.hpp"
#include "streams.hpp"

#include <iostream>

namespace korvel::server {

Listener::Listener(net::io_context& io, net::ip::tcp::endpoint endpoint, Hub& hub,
                   std::shared_ptr<net::ssl::context> tls)
    : io_(io), acceptor_(io), retryTimer_(io), hub_(hub), tls_(std::move(tls)) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

void Listener::run() { acceptNext(); }

void Listener::stop() {
  if (stopped_) return;
  stopped_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
}

void Listener::acceptNext() {
  acceptor_.async_accept(io_, beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::onAccept(beast::error_code ec, net::ip::tcp::socket socket) {
  if (stopped_) return;
  if (ec) {
    // Out of descriptors or memory: retrying at once would only spin. Pause, then go on.
    log_failure(ec, "accept");
    retryTimer_.expires_after(ACCEPT_RETRY_DELAY);
    retryTimer_.async_wait([self = shared_from_this()](beast::error_code waitError) {
      if (!waitError && !self->stopped_) self->acceptNext();
    });
    return;
  }
  try {
    if (auto slot = hub_.admitConnection()) {
      // Signaling is many small messages; waiting to coalesce them only adds latency.
      beast::error_code ignored;
      socket.set_option(net::ip::tcp::no_delay(true), ignored);
      if (tls_) {
        std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls_), hub_, std::move(slot))->run();
      } else {
        std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), hub_, std::move(slot))->run();
      }
    } else if (auto busySlot = hub_.admitBusyAnswer()) {
      if (tls_) {
        std::make_shared<BusySession<TlsStream>>(TlsStream(std::move(socket), *tls_), std::move(busySlot))->run();
      } else {
        std::make_shared<BusySession<PlainStream>>(PlainStream(std::move(socket)), std::move(busySlot))->run();
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "korvel-server: session: " << error.what() << "\n";
  }
  // Past both limits the connection is simply closed when `socket` goes out of scope here.
  acceptNext();
}

}  // namespace korvel::server
