#include "listener.hpp"

#include "sessions.hpp"
#include "streams.hpp"

#include <iostream>

namespace korvel::server {

Listener::Listener(net::io_context& io, net::ip::tcp::endpoint endpoint, Hub& hub,
                   std::shared_ptr<net::ssl::context> tls)
    : io_(io), acceptor_(io), retry_timer_(io), hub_(hub), tls_(std::move(tls)) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

void Listener::run() { accept_next(); }

void Listener::stop() {
  if (stopped_) return;
  stopped_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
}

void Listener::accept_next() {
  acceptor_.async_accept(io_, beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(beast::error_code ec, net::ip::tcp::socket socket) {
  if (stopped_) return;
  if (ec) {
    // Out of descriptors or memory: retrying at once would only spin. Pause, then go on.
    log_failure(ec, "accept");
    retry_timer_.expires_after(accept_retry_delay);
    retry_timer_.async_wait([self = shared_from_this()](beast::error_code wait_error) {
      if (!wait_error && !self->stopped_) self->accept_next();
    });
    return;
  }
  try {
    serve(std::move(socket));
  } catch (const std::exception& error) {
    std::cerr << "korvel-server: session: " << error.what() << "\n";
  }
  // Past both limits the connection is simply closed when `socket` goes out of scope here.
  accept_next();
}

template <class Stream>
void Listener::refuse(Stream stream, std::unique_ptr<ConnectionSlot> answer, const Refusal& refusal,
                      std::string peer_key) {
  start_busy_session(std::move(stream), hub_, std::move(answer), refusal, std::move(peer_key));
}

void Listener::serve(net::ip::tcp::socket socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  // Normalised first: an IPv4 client seen through an IPv6 socket is that IPv4 client.
  auto peer = client_address(endpoint.address(), {}, {});
  std::string peer_key = address_bucket(peer);
  // A trusted proxy carries many clients: its connections are not one client's. Their signaling
  // sockets are counted once each request says whose it is.
  std::unique_ptr<AddressSlot> address_slot;
  if (!is_trusted(hub_.trusted_proxies(), peer)) {
    address_slot = hub_.admit_connection_from(peer_key);
    if (!address_slot) {
      // The answer counts the refusal once it has read what was asked.
      auto answer = hub_.admit_refusal_answer();
      if (!answer) return hub_.note_refused(address_full.code, peer_key);  // simply closed
      if (tls_) return refuse(TlsStream(std::move(socket), *tls_), std::move(answer), address_full, peer_key);
      return refuse(PlainStream(std::move(socket)), std::move(answer), address_full, peer_key);
    }
  }
  if (auto slot = hub_.admit_connection()) {
    // Signaling is many small messages; waiting to coalesce them only adds latency.
    socket.set_option(net::ip::tcp::no_delay(true), ec);
    if (tls_)
      return start_http_session(TlsStream(std::move(socket), *tls_), hub_, std::move(slot), std::move(address_slot),
                                peer_key);
    return start_http_session(PlainStream(std::move(socket)), hub_, std::move(slot), std::move(address_slot), peer_key);
  }
  if (auto answer = hub_.admit_busy_answer()) {
    if (tls_) return refuse(TlsStream(std::move(socket), *tls_), std::move(answer), server_full, peer_key);
    return refuse(PlainStream(std::move(socket)), std::move(answer), server_full, peer_key);
  }
  hub_.note_refused(server_full.code, peer_key);
}

}  // namespace korvel::server
