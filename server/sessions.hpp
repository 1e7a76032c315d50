#pragma once

// The per-connection classes: an HTTP session that serves files and hands /ws upgrades to a
// WebSocket session. Both are templates over the byte stream, plain TCP or TLS over TCP.

#include "hub.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <iostream>
#include <memory>
#include <string>

namespace korvel::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr std::size_t MAX_MESSAGE_SIZE = 64 * 1024;
// A member that stops reading is dropped once this much waits for it; the server never grows
// for a client that does not read.
inline constexpr std::size_t MAX_QUEUED_MESSAGES = 64;
inline constexpr std::size_t MAX_QUEUED_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_REQUEST_HEADER = 8 * 1024;
inline constexpr std::size_t MAX_REQUEST_BODY = 16 * 1024;

inline void logFailure(beast::error_code ec, const char* what) {
    // Ordinary ends of a connection are not worth a line.
    if (ec == net::error::operation_aborted || ec == websocket::error::closed || ec == beast::error::timeout ||
        ec == http::error::end_of_stream || ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
        ec == net::error::connection_reset || ec == net::error::broken_pipe || ec == net::error::not_connected)
        return;
    std::cerr << "korvel-server: " << what << ": " << ec.message() << "\n";
}

inline constexpr bool isTls(const PlainStream*) { return false; }
inline constexpr bool isTls(const TlsStream*) { return true; }

template <class Stream>
class WebSocketSession : public Peer, public std::enable_shared_from_this<WebSocketSession<Stream>> {
public:
    WebSocketSession(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot, std::string clientKey)
        : ws_(std::move(stream)), hub_(hub), slot_(std::move(slot)), clientKey_(std::move(clientKey)) {}

    ~WebSocketSession() override { leaveHub(); }

    void run(http::request<http::string_body> request) {
        beast::get_lowest_layer(ws_).expires_never();
        const Options& options = hub_.options();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = options.handshakeTimeout;
        timeouts.idle_timeout = options.idleTimeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(MAX_MESSAGE_SIZE);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, "korvel-server"); }));
        ws_.async_accept(request, beast::bind_front_handler(&WebSocketSession::onAccept, this->shared_from_this()));
    }

    void deliver(std::shared_ptr<const std::string> text) override {
        if (closing_) return;
        if (queue_.size() >= MAX_QUEUED_MESSAGES || queuedBytes_ + text->size() > MAX_QUEUED_BYTES) {
            drop();
            return;
        }
        queuedBytes_ += text->size();
        queue_.push_back(std::move(text));
        if (queue_.size() == 1) writeNext();
    }

    void shutdown() override {
        if (closing_) return;
        closing_ = true;
        ws_.async_close(websocket::close_code::going_away,
                        [self = this->shared_from_this()](beast::error_code) { self->leaveHub(); });
    }

private:
    void onAccept(beast::error_code ec) {
        if (ec) return logFailure(ec, "websocket handshake");
        if (hub_.options().logAddresses) std::cerr << "korvel-server: socket from " << clientKey_ << "\n";
        member_ = hub_.join(this->weak_from_this(), clientKey_);
        readNext();
    }

    void readNext() {
        ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::onRead, this->shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        if (ec) {
            // Too-big messages are answered with close code 1009 by the stream itself.
            leaveHub();
            return logFailure(ec, "websocket read");
        }
        if (ws_.got_text()) {
            auto data = buffer_.cdata();
            hub_.receive(member_, std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        buffer_.consume(buffer_.size());
        if (!closing_) readNext();
    }

    void writeNext() {
        ws_.text(true);
        ws_.async_write(net::buffer(*queue_.front()),
                        beast::bind_front_handler(&WebSocketSession::onWrite, this->shared_from_this()));
    }

    void onWrite(beast::error_code ec, std::size_t) {
        if (ec) {
            drop();
            return logFailure(ec, "websocket write");
        }
        queuedBytes_ -= queue_.front()->size();
        queue_.pop_front();
        if (!queue_.empty() && !closing_) writeNext();
    }

    void drop() {
        closing_ = true;
        leaveHub();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    void leaveHub() {
        if (member_ == 0) return;
        MemberId member = member_;
        member_ = 0;
        hub_.leave(member);
    }

    websocket::stream<Stream> ws_;
    Hub& hub_;
    std::unique_ptr<ConnectionSlot> slot_;
    std::string clientKey_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queuedBytes_ = 0;
    MemberId member_ = 0;
    bool closing_ = false;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot)
        : stream_(std::move(stream)), hub_(hub), slot_(std::move(slot)) {}

    void run() {
        if constexpr (isTls(static_cast<Stream*>(nullptr))) {
            beast::get_lowest_layer(stream_).expires_after(hub_.options().handshakeTimeout);
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return logFailure(ec, "tls handshake");
                                        self->readRequest();
                                    });
        } else {
            readRequest();
        }
    }

private:
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(MAX_REQUEST_HEADER);
        parser_->body_limit(MAX_REQUEST_BODY);
        beast::get_lowest_layer(stream_).expires_after(hub_.options().handshakeTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::onRequest, this->shared_from_this()));
    }

    void onRequest(beast::error_code ec, std::size_t) {
        if (ec == http::error::end_of_stream) return close();
        if (ec) return logFailure(ec, "http read");
        http::request<http::string_body> request = parser_->release();
        std::string_view target(request.target().data(), request.target().size());
        std::string_view path = target.substr(0, target.find('?'));

        if (websocket::is_upgrade(request)) {
            if (path != "/ws") return sendText(request, http::status::not_found, "Not found\n");
            beast::get_lowest_layer(stream_).expires_never();
            std::make_shared<WebSocketSession<Stream>>(std::move(stream_), hub_, std::move(slot_), clientKey(request))
                ->run(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return sendText(request, http::status::method_not_allowed, "Method not allowed\n");
        auto file = resolveStaticFile(hub_.folders(), target);
        if (!file) return sendText(request, http::status::not_found, "Not found\n");
        sendFile(request, *file);
    }

    std::string clientKey(const http::request<http::string_body>& request) {
        beast::error_code ec;
        auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        if (ec) return "unknown";
        auto forwarded = request["X-Forwarded-For"];
        return clientAddress(peer.address(), std::string_view(forwarded.data(), forwarded.size()),
                             hub_.trustedProxies())
            .to_string();
    }

    template <class Body>
    void addSiteHeaders(const http::request<http::string_body>& request, http::response<Body>& response) {
        response.set(http::field::server, "korvel-server");
        response.set("Content-Security-Policy", websitePolicy(socketOrigin(request)));
        response.set("Referrer-Policy", "no-referrer");
        response.set("X-Content-Type-Options", "nosniff");
        response.set(http::field::cache_control, "no-cache");
        response.keep_alive(request.keep_alive());
    }

    std::string socketOrigin(const http::request<http::string_body>& request) {
        if (!hub_.options().publicOrigin.empty()) return socketOriginFor(hub_.options().publicOrigin);
        auto host = request[http::field::host];
        std::string scheme = isTls(static_cast<Stream*>(nullptr)) ? "https://" : "http://";
        return socketOriginFor(scheme + std::string(host.data(), host.size()));
    }

    void sendText(const http::request<http::string_body>& request, http::status status, std::string text) {
        auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
        addSiteHeaders(request, *response);
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = request.method() == http::verb::head ? std::string() : std::move(text);
        response->prepare_payload();
        write(std::move(response));
    }

    void sendFile(const http::request<http::string_body>& request, const std::filesystem::path& file) {
        http::file_body::value_type body;
        beast::error_code ec;
        body.open(file.c_str(), beast::file_mode::scan, ec);
        if (ec) return sendText(request, http::status::not_found, "Not found\n");
        auto size = body.size();
        if (request.method() == http::verb::head) {
            auto response = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
            addSiteHeaders(request, *response);
            response->set(http::field::content_type, std::string(mimeType(file)));
            response->content_length(size);
            return write(std::move(response));
        }
        auto response = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)), std::make_tuple(http::status::ok, request.version()));
        addSiteHeaders(request, *response);
        response->set(http::field::content_type, std::string(mimeType(file)));
        response->content_length(size);
        write(std::move(response));
    }

    template <class Message>
    void write(std::shared_ptr<Message> response) {
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
        http::async_write(stream_, *response,
                          [self = this->shared_from_this(), response](beast::error_code ec, std::size_t) {
                              if (ec) return logFailure(ec, "http write");
                              if (response->need_eof()) return self->close();
                              self->readRequest();
                          });
    }

    void close() {
        if constexpr (isTls(static_cast<Stream*>(nullptr))) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        } else {
            beast::error_code ignored;
            stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        }
    }

    Stream stream_;
    Hub& hub_;
    std::unique_ptr<ConnectionSlot> slot_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace korvel::server
