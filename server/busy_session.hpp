#pragma once

// A connection that arrives while the server holds as many as it may, or while its address holds
// as many as one address may. A signaling socket is told `busy` (or `rate-limited`) the way the
// room registry tells it, so the page can say why; anything else gets 503 (or 429). Either way
// the connection is closed soon after: it never holds more than a few seconds and a few
// kilobytes, and only max_busy_answers of each kind are served at once.

#include "hub.hpp"
#include "sessions.hpp"
#include "site_headers.hpp"
#include "streams.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace korvel::server {

// Everything a busy answer may take, from the first TLS byte to the close.
inline constexpr std::chrono::seconds busy_answer_time{5};

template <class Stream>
class BusySession : public std::enable_shared_from_this<BusySession<Stream>> {
 public:
  BusySession(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot, const Refusal& refusal,
              std::string client_key)
      : stream_(std::move(stream)),
        hub_(hub),
        slot_(std::move(slot)),
        refusal_(refusal),
        client_key_(std::move(client_key)),
        message_(error_message(refusal.code)) {}

  void run() {
    beast::get_lowest_layer(stream_).expires_after(busy_answer_time);
    if constexpr (is_tls<Stream>) {
      stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->hub_.log_client_failure(self->client_key_, ec, "tls handshake");
        self->read_request();
      });
    } else {
      read_request();
    }
  }

  // For a request already read by the session that refuses it.
  void answer(http::request<http::string_body> request) {
    beast::get_lowest_layer(stream_).expires_after(busy_answer_time);
    respond(request);
  }

 private:
  void read_request() {
    parser_.header_limit(max_request_header);
    parser_.body_limit(max_request_body);
    http::async_read(stream_, buffer_, parser_,
                     beast::bind_front_handler(&BusySession::on_request, this->shared_from_this()));
  }

  void on_request(beast::error_code ec, std::size_t) {
    if (ec) return hub_.log_client_failure(client_key_, ec, "http read");
    auto request = parser_.release();
    // Counted and logged once it is known to be more than a monitor's question.
    if (!is_health_request(request)) hub_.note_refused(refusal_.code, client_key_);
    respond(request);
  }

  void respond(const http::request<http::string_body>& request) {
    std::string_view target(request.target().data(), request.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request)) {
      if (path == "/ws") return answer_socket(request);
    } else if (is_health_request(request)) {
      // A monitor is told how the server is even while its address or the server is full.
      auto health = hub_.health_answer(path);
      return answer_page(request, static_cast<http::status>(health->status), health->text);
    }
    answer_page(request, refusal_.status, refusal_.text);
  }

  bool is_health_request(const http::request<http::string_body>& request) const {
    if (websocket::is_upgrade(request)) return false;
    if (request.method() != http::verb::get && request.method() != http::verb::head) return false;
    std::string_view target(request.target().data(), request.target().size());
    return hub_.health_answer(target.substr(0, target.find('?'))).has_value();
  }

  void answer_socket(const http::request<http::string_body>& request) {
    // The socket's own timers take over from the stream's deadline, with the same bound.
    beast::get_lowest_layer(stream_).expires_never();
    ws_.emplace(std::move(stream_));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = busy_answer_time;
    timeouts.idle_timeout = busy_answer_time;
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "korvel-server"); }));
    ws_->async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->hub_.log_client_failure(self->client_key_, ec, "websocket handshake");
      self->ws_->text(true);
      self->ws_->async_write(net::buffer(self->message_), [self](beast::error_code ec, std::size_t) {
        if (ec) return log_failure(ec, "websocket write");
        self->ws_->async_close(websocket::close_code::try_again_later, [self](beast::error_code) {});
      });
    });
  }

  void answer_page(const http::request<http::string_body>& request, http::status status, std::string_view text) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::server, "korvel-server");
    if constexpr (is_tls<Stream>) response->set(http::field::strict_transport_security, hsts_value);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    response->keep_alive(false);
    if (request.method() != http::verb::head) response->body() = std::string(text);
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec) return log_failure(ec, "http write");
                        self->close_stream();
                      });
  }

  void close_stream() { shut_down_sending(stream_, this->shared_from_this()); }

  Stream stream_;
  Hub& hub_;
  std::optional<websocket::stream<Stream>> ws_;
  std::unique_ptr<ConnectionSlot> slot_;
  const Refusal& refusal_;
  std::string client_key_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  const std::string message_;
};

template <class Stream>
void start_busy_session(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> answer_slot, const Refusal& refusal,
                        std::string client_key) {
  std::make_shared<BusySession<Stream>>(std::move(stream), hub, std::move(answer_slot), refusal, std::move(client_key))
      ->run();
}

template <class Stream>
void answer_busy(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> answer_slot, const Refusal& refusal,
                 std::string client_key, http::request<http::string_body> request) {
  std::make_shared<BusySession<Stream>>(std::move(stream), hub, std::move(answer_slot), refusal, std::move(client_key))
      ->answer(std::move(request));
}

}  // namespace korvel::server
