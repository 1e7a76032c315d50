/*
 * Runs a connection as a loop: an optional TLS handshake, then read a request, answer it, and read
 * the next once the answer is written. Each pending operation holds a shared pointer to the
 * session, so the session, its socket and its slots go as soon as a handler returns without
 * starting another. A deadline is set on the lowest layer before a handshake, read or write. An
 * accepted upgrade, or a refusal for too many sockets, moves the stream to another session, after
 * which this one must not touch it.
 */
#pragma once

// One connection's HTTP side: serves the website's files and hands a /ws upgrade to a
// WebSocketSession.

#include "client_address.hpp"
#include "hub.hpp"
#include "origin.hpp"
#include "sessions.hpp"
#include "site_headers.hpp"
#include "static_files.hpp"
#include "streams.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvel::server {

// A whole response, file included, must be written within this; a slower reader is dropped.
inline constexpr std::chrono::seconds response_write_time{60};
// How long a TLS client may take to answer our close before the socket just goes.
inline constexpr std::chrono::seconds tls_close_time{5};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // `address_slot` is this connection's place among the direct peer's, none when the peer is a
  // trusted proxy. `peer_key` is the direct peer's address bucket.
  HttpSession(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot,
              std::unique_ptr<AddressSlot> address_slot, std::string peer_key)
      : stream_(std::move(stream)),
        hub_(hub),
        slot_(std::move(slot)),
        address_slot_(std::move(address_slot)),
        peer_key_(std::move(peer_key)) {}

  // Needs the session to be owned by a shared_ptr already, since the handlers call
  // shared_from_this; start_http_session sees to that.
  void run() {
    if constexpr (is_tls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(hub_.options().handshake_timeout);
      stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->hub_.log_client_failure(self->peer_key_, ec, "tls handshake");
        self->read_request();
      });
    } else {
      read_request();
    }
  }

 private:
  void read_request() {
    // A Beast parser takes one message only, so each request gets a fresh one. buffer_ is kept
    // across requests instead, because it may already hold the first bytes of the next.
    parser_.emplace();
    parser_->header_limit(max_request_header);
    parser_->body_limit(max_request_body);
    // Covers the wait for the request as well as its header and body, so a kept-alive connection
    // that stays silent this long is dropped. After a TLS handshake the time starts afresh.
    beast::get_lowest_layer(stream_).expires_after(hub_.options().handshake_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_request, this->shared_from_this()));
  }

  void on_request(beast::error_code ec, std::size_t) {
    // The peer ended the connection cleanly between two requests, which is no failure to log.
    if (ec == http::error::end_of_stream) return close();
    if (ec) return hub_.log_client_failure(peer_key_, ec, "http read");
    http::request<http::string_body> request = parser_->release();
    // target and path are views into request, so neither may be used once request has been moved.
    // "/ws?x=1" gives the path "/ws"; without a '?' the path is the whole target.
    std::string_view target(request.target().data(), request.target().size());
    std::string_view path = target.substr(0, target.find('?'));

    const bool reading = request.method() == http::verb::get || request.method() == http::verb::head;
    if (reading && !websocket::is_upgrade(request)) {
      // Asked often by load balancers and monitors: never written anywhere, never stored.
      if (auto health = hub_.health_answer(path))
        return send_plain(request, static_cast<http::status>(health->status), std::move(health->text),
                          "text/plain; charset=utf-8");
      // When metrics are not served on this listener, /metrics goes on to the file lookup like
      // other paths.
      if (path == "/metrics" && hub_.metrics_on_main_listener())
        return send_plain(request, http::status::ok, hub_.metrics_text(), metrics_content_type);
    }
    if (websocket::is_upgrade(request)) {
      if (path != "/ws") return send_text(request, http::status::not_found, "Not found\n");
      // Only a request that carries an Origin header is checked; one without it goes on to the
      // socket limit.
      if (auto origin = request.find(http::field::origin); origin != request.end()) {
        auto host = request[http::field::host];
        if (!hub_.origin_allowed(std::string_view(origin->value().data(), origin->value().size()),
                                 std::string_view(host.data(), host.size()), is_tls<Stream>)) {
          hub_.note_refused("forbidden-origin", peer_key_);
          // A page refused has no reason to keep the connection.
          request.keep_alive(false);
          // prepare_response copies the request's keep-alive flag, so with it cleared need_eof is
          // true and write ends in close, not in another read.
          return send_text(request, http::status::forbidden, "This page may not use this server.\n");
        }
      }
      // Has to be worked out before the stream is moved, as it asks the socket for its peer.
      // Unlike peer_key_, it may name a client behind a trusted proxy.
      std::string key = client_key(request);
      // Signaling sockets live as long as their chats, so they have a cap of their own.
      auto socket_slot = hub_.admit_socket_from(key);
      if (!socket_slot) return refuse(std::move(request), std::move(key));
      // The deadline set for reading the request would otherwise stay on the stream and cut the
      // chat off.
      beast::get_lowest_layer(stream_).expires_never();
      // The connection and address slots go along with the stream, so they stay taken for as long
      // as the new session holds them, not just until this one ends.
      return start_websocket_session(std::move(stream_), hub_, std::move(slot_), std::move(address_slot_),
                                     std::move(socket_slot), std::move(key), std::move(request));
    }
    // Upgrades have been dealt with above, so what is left here must be GET or HEAD to reach the
    // files.
    if (!reading) return send_text(request, http::status::method_not_allowed, "Method not allowed\n");
    auto file = resolve_static_file(hub_.folders(), target);
    if (!file) return send_text(request, http::status::not_found, "Not found\n");
    send_file(request, *file);
  }

  // A socket from an address that holds too many is told so, the way a full server says `busy`.
  void refuse(http::request<http::string_body> request, std::string key) {
    // Counted here because BusySession counts a refusal only for requests it reads itself, not for
    // one passed to its answer.
    hub_.note_refused(address_full.code, key);
    auto answer = hub_.admit_refusal_answer();
    if (!answer) return;  // the connection just closes
    // slot_ and address_slot_ are not passed on: they are released when this session ends, and the
    // refusal runs on the answer slot alone.
    answer_busy(std::move(stream_), hub_, std::move(answer), address_full, std::move(key), std::move(request));
  }

  std::string client_key(const http::request<http::string_body>& request) {
    beast::error_code ec;
    auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    // The peer can be gone by now, and then has no endpoint to ask for. Such requests share one
    // bucket.
    if (ec) return "unknown";
    auto forwarded = request["X-Forwarded-For"];
    return address_bucket(
        client_address(peer.address(), std::string_view(forwarded.data(), forwarded.size()), hub_.trusted_proxies()));
  }

  template <class Body>
  void prepare_response(const http::request<http::string_body>& request, http::response<Body>& response) {
    auto host = request[http::field::host];
    add_site_headers(response,
                     socket_origin_of_request(hub_.options().public_origin, std::string_view(host.data(), host.size()),
                                              is_tls<Stream>),
                     is_tls<Stream>);
    response.keep_alive(request.keep_alive());
  }

  void send_text(const http::request<http::string_body>& request, http::status status, std::string text) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    prepare_response(request, *response);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = request.method() == http::verb::head ? std::string() : std::move(text);
    // Derives the length header from the body, so the body must be settled first.
    response->prepare_payload();
    write(std::move(response));
  }

  // A status or the metrics: always asked afresh, so never kept by a cache on the way.
  void send_plain(const http::request<http::string_body>& request, http::status status, std::string text,
                  std::string_view type) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    prepare_response(request, *response);
    response->set(http::field::content_type, std::string(type));
    response->set(http::field::cache_control, "no-store");
    response->body() = request.method() == http::verb::head ? std::string() : std::move(text);
    response->prepare_payload();
    write(std::move(response));
  }

  void send_file(const http::request<http::string_body>& request, const std::filesystem::path& file) {
    // Files the cache does not hold fall through to the disk below.
    if (auto cached = hub_.static_cache().find(file)) return send_cached(request, file, std::move(cached));
    const auto version = file_version(file);
    if (!version) return send_text(request, http::status::not_found, "Not found\n");
    // Checked before the file is opened, so a client with a current copy costs no open.
    if (not_modified(header(request, http::field::if_none_match), header(request, http::field::if_modified_since),
                     version->etag, version->modified)) {
      return send_not_modified(request, version->etag, version->last_modified, false);
    }
    http::file_body::value_type body;
    beast::error_code ec;
    body.open(file.c_str(), beast::file_mode::scan, ec);
    if (ec) return send_text(request, http::status::not_found, "Not found\n");
    // Read now because body is moved into the response below.
    auto size = body.size();
    if (request.method() == http::verb::head) {
      auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
      prepare_file_response(request, *response, mime_type(file), version->etag, version->last_modified);
      // Announces the length a GET would have, though no body follows. Having a length also lets
      // the connection stay open: without one need_eof would be true.
      response->content_length(size);
      return write(std::move(response));
    }
    auto response =
        std::make_shared<http::response<http::file_body>>(std::piecewise_construct, std::make_tuple(std::move(body)),
                                                          std::make_tuple(http::status::ok, request.version()));
    prepare_file_response(request, *response, mime_type(file), version->etag, version->last_modified);
    response->content_length(size);
    write(std::move(response));
  }

  // A text file of the page from memory, compressed when the client accepts it.
  void send_cached(const http::request<http::string_body>& request, const std::filesystem::path& file,
                   std::shared_ptr<const CachedFile> cached) {
    // An empty compressed form means there is none to offer, so that coding is ruled out.
    const auto coding =
        choose_coding(header(request, http::field::accept_encoding), !cached->gzip.empty(), !cached->brotli.empty());
    // The tag depends on the coding, so the coding must be chosen before If-None-Match is
    // compared.
    const std::string etag = cached_etag(*cached, coding);
    const auto modified = system_time(cached->modified);
    const std::string last_modified = http_date(modified);
    if (not_modified(header(request, http::field::if_none_match), header(request, http::field::if_modified_since), etag,
                     modified)) {
      return send_not_modified(request, etag, last_modified, true);
    }
    // Refers into the cached file, not into the pointer, so it stays valid when cached is moved
    // into the answer.
    const std::string& bytes = cached->bytes(coding);
    if (request.method() == http::verb::head) {
      auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
      prepare_cached_response(request, *response, mime_type(file), etag, last_modified, coding);
      response->content_length(bytes.size());
      return write(std::move(response));
    }
    // The answer points into the kept bytes, which it holds until it has been written.
    struct Answer {
      std::shared_ptr<const CachedFile> file;
      http::response<http::span_body<const char>> message;
    };
    auto answer = std::make_shared<Answer>(Answer{std::move(cached), {http::status::ok, request.version()}});
    auto& response = answer->message;
    prepare_cached_response(request, response, mime_type(file), etag, last_modified, coding);
    response.body() = http::span_body<const char>::value_type(bytes.data(), bytes.size());
    response.content_length(bytes.size());
    // Shares ownership of the whole Answer while pointing at its message. The write handler's copy
    // thus keeps the file's bytes alive even if the cache lets go of them meanwhile.
    write(std::shared_ptr<http::response<http::span_body<const char>>>(answer, &answer->message));
  }

  // 304: the client's copy is current. The site's headers (the policy among them) are on it too.
  void send_not_modified(const http::request<http::string_body>& request, const std::string& etag,
                         const std::string& last_modified, bool varies) {
    // Needs no length to keep the connection open, since a 304 by definition has no body.
    auto response = std::make_shared<http::response<http::empty_body>>(http::status::not_modified, request.version());
    prepare_response(request, *response);
    response->set(http::field::etag, etag);
    response->set(http::field::last_modified, last_modified);
    if (varies) response->set(http::field::vary, "Accept-Encoding");
    write(std::move(response));
  }

  template <class Body>
  void prepare_file_response(const http::request<http::string_body>& request, http::response<Body>& response,
                             std::string_view type, const std::string& etag, const std::string& last_modified) {
    prepare_response(request, response);
    response.set(http::field::content_type, std::string(type));
    response.set(http::field::etag, etag);
    response.set(http::field::last_modified, last_modified);
  }

  template <class Body>
  void prepare_cached_response(const http::request<http::string_body>& request, http::response<Body>& response,
                               std::string_view type, const std::string& etag, const std::string& last_modified,
                               ContentCoding coding) {
    prepare_file_response(request, response, type, etag, last_modified);
    // Sent with the uncompressed form too, or a shared cache could hand it to clients whose
    // Accept-Encoding would have chosen another.
    response.set(http::field::vary, "Accept-Encoding");
    if (coding != ContentCoding::identity)
      response.set(http::field::content_encoding, std::string(coding_name(coding)));
  }

  // A missing field gives an empty view. The view points into the request and must not outlive it.
  static std::string_view header(const http::request<http::string_body>& request, http::field field) {
    const auto value = request[field];
    return {value.data(), value.size()};
  }

  // The way out for all answers sent here. The handler captures response because async_write only
  // refers to it, and the next read starts only after the write, so pipelined requests are
  // answered in order.
  template <class Message>
  void write(std::shared_ptr<Message> response) {
    // One deadline for the whole message, replacing the one set for reading; it is not extended as
    // bytes go out.
    beast::get_lowest_layer(stream_).expires_after(response_write_time);
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec) return log_failure(ec, "http write");
                        if (response->need_eof()) return self->close();
                        self->read_request();
                      });
  }

  void close() {
    // A TLS close waits for the peer's reply, so it gets a short deadline of its own.
    if constexpr (is_tls<Stream>) beast::get_lowest_layer(stream_).expires_after(tls_close_time);
    shut_down_sending(stream_, this->shared_from_this());
  }

  Stream stream_;
  Hub& hub_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::unique_ptr<AddressSlot> address_slot_;
  std::string peer_key_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Returns without waiting for the connection: once run has started the first operation, the
// pending handlers are what own the session.
template <class Stream>
void start_http_session(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot,
                        std::unique_ptr<AddressSlot> address_slot, std::string peer_key) {
  std::make_shared<HttpSession<Stream>>(std::move(stream), hub, std::move(slot), std::move(address_slot),
                                        std::move(peer_key))
      ->run();
}

}  // namespace korvel::server
