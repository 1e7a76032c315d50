/*
 * Runs one WebSocket connection from handshake to close. After the handshake on_accept joins the
 * hub, and each finished read hands its text to the hub and starts the next. In the other
 * direction deliver queues a message and starts a write if none is running, and on_write carries
 * on until the queue is empty. Pending operations hold a shared_ptr to the session, so it lives
 * until the last handler has run. Nothing here locks, so handlers and calls from the hub must not
 * run at the same time.
 */
#pragma once

// One member's signaling socket: reads its messages into the hub and writes the hub's messages
// to it, one write in flight and a bounded queue behind it.

#include "hub.hpp"
#include "sessions.hpp"
#include "streams.hpp"

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace korvel::server {

inline constexpr std::size_t max_message_size = 64 * 1024;
// A member that stops reading is dropped once this much waits for it; the server never grows
// for a client that does not read.
inline constexpr std::size_t max_queued_messages = 64;
inline constexpr std::size_t max_queued_bytes = 1024 * 1024;

// Has to be owned by a shared_ptr before run is called, as start_websocket_session does, because
// shared_from_this needs an owner. The slots are held until the session is destroyed.
template <class Stream>
class WebSocketSession : public Peer, public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot,
                   std::unique_ptr<AddressSlot> address_slot, std::unique_ptr<AddressSlot> socket_slot,
                   std::string client_key)
      : ws_(std::move(stream)),
        hub_(hub),
        slot_(std::move(slot)),
        address_slot_(std::move(address_slot)),
        socket_slot_(std::move(socket_slot)),
        client_key_(std::move(client_key)),
        request_timer_(ws_.get_executor()) {}

  ~WebSocketSession() override { leave_hub(); }

  void run(http::request<http::string_body> request) {
    // The WebSocket stream keeps its own timeouts, set below; a deadline left on the TCP stream
    // would interfere with them.
    beast::get_lowest_layer(ws_).expires_never();
    const Options& options = hub_.options();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.handshake_timeout;
    timeouts.idle_timeout = options.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(max_message_size);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "korvel-server"); }));
    ws_.async_accept(request, beast::bind_front_handler(&WebSocketSession::on_accept, this->shared_from_this()));
  }

  void deliver(std::shared_ptr<const std::string> text) override {
    if (closing_) return;
    // The message being written is still in the queue and counts. With 64 queued the next one
    // drops the member, and so does one of 50,000 bytes on top of 1,000,000. drop calls Hub::leave
    // before deliver returns, so a caller must be ready for that.
    if (queue_.size() >= max_queued_messages || queued_bytes_ + text->size() > max_queued_bytes) {
      drop();
      return;
    }
    queued_bytes_ += text->size();
    queue_.push_back(std::move(text));
    // A size of one means the queue was empty and no write is running. Otherwise on_write gets to
    // this message, as a stream allows one write at a time.
    if (queue_.size() == 1) write_next();
  }

  // Unlike finish, does not wait for the queue: once closing_ is set, on_write starts no further
  // write.
  void shutdown() override {
    if (closing_) return;
    closing_ = true;
    request_timer_.cancel();
    ws_.async_close(websocket::close_code::going_away,
                    [self = this->shared_from_this()](beast::error_code) { self->leave_hub(); });
  }

  void finish() override { close_when_written(websocket::close_code::normal); }

  void await_request() override {
    if (closing_) return;
    // Pings keep a socket open however long it says nothing, so a socket that asks for no chat
    // would hold its place for good.
    request_timer_.expires_after(hub_.options().handshake_timeout);
    request_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_ || self->member_ == 0) return;
      if (self->hub_.standing(self->member_) == Standing::idle)
        self->close_when_written(websocket::close_code::policy_error);
    });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return hub_.log_client_failure(client_key_, ec, "websocket handshake");
    if (hub_.options().log_addresses) std::cerr << "korvel-server: socket from " << client_key_ << "\n";
    member_ = hub_.join(this->weak_from_this(), client_key_);
    await_request();
    read_next();
  }

  // Closes once nothing waits to be written: a close frame must not cut in on a write.
  void close_when_written(websocket::close_code code) {
    if (closing_) return;
    // closing_ stays false while the close waits, so deliver still accepts messages, and those go
    // out before the close too.
    if (!queue_.empty()) {
      close_after_writes_ = code;
      return;
    }
    closing_ = true;
    request_timer_.cancel();
    ws_.async_close(code, [self = this->shared_from_this()](beast::error_code) { self->leave_hub(); });
  }

  void read_next() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      // Too-big messages are answered with close code 1009 by the stream itself.
      leave_hub();
      // The waiting timer holds a shared_ptr as well; without the cancel it would keep the session
      // and its slots until it expired.
      request_timer_.cancel();
      return hub_.log_client_failure(client_key_, ec, "websocket read");
    }
    if (ws_.got_text()) {
      auto data = buffer_.cdata();
      // The view points into buffer_, which is emptied right after, so it is valid only during
      // this call. Binary messages are discarded unread.
      hub_.receive(member_, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    buffer_.consume(buffer_.size());
    // receive may have led to this session being closed, so closing_ is checked again.
    if (!closing_) read_next();
  }

  void write_next() {
    ws_.text(true);
    // The buffer points at the front string, which therefore stays in the queue until on_write
    // removes it.
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&WebSocketSession::on_write, this->shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) {
      drop();
      return log_failure(ec, "websocket write");
    }
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (closing_) return;
    if (!queue_.empty()) return write_next();
    if (close_after_writes_) close_when_written(*close_after_writes_);
  }

  // Closes the socket without a close frame, since the peer may not be reading. It may run twice,
  // as a write still pending fails and calls it again; leave_hub then does nothing.
  void drop() {
    closing_ = true;
    request_timer_.cancel();
    leave_hub();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void leave_hub() {
    if (member_ == 0) return;
    MemberId member = member_;
    // Cleared before the call, so that leave_hub returns at once if the hub calls back into this
    // session.
    member_ = 0;
    hub_.leave(member);
  }

  // Declared before request_timer_, which takes its executor from ws_ during construction.
  websocket::stream<Stream> ws_;
  Hub& hub_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::unique_ptr<AddressSlot> address_slot_;  // the connection's, when not from a trusted proxy
  std::unique_ptr<AddressSlot> socket_slot_;
  std::string client_key_;
  net::steady_timer request_timer_;
  std::optional<websocket::close_code> close_after_writes_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  // 0 means not in the hub: either not yet joined or already left.
  MemberId member_ = 0;
  bool closing_ = false;
};

template <class Stream>
void start_websocket_session(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot,
                             std::unique_ptr<AddressSlot> address_slot, std::unique_ptr<AddressSlot> socket_slot,
                             std::string client_key, http::request<http::string_body> request) {
  std::make_shared<WebSocketSession<Stream>>(std::move(stream), hub, std::move(slot), std::move(address_slot),
                                             std::move(socket_slot), std::move(client_key))
      ->run(std::move(request));
}

}  // namespace korvel::server
