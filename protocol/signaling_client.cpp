#include "protocol/signaling_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <optional>
#include <variant>

namespace korvel::protocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The largest message the server sends is a signal with one description in it.
constexpr std::size_t MAX_MESSAGE_SIZE = 1024 * 1024;
// Half of it without a message from the server brings a ping; all of it without an answer, the end.
constexpr std::chrono::seconds IDLE_TIMEOUT{60};

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

Result<SocketAddress> parse_socket_url(std::string_view url) {
  SocketAddress address;
  if (url.starts_with("wss://")) {
    address.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return Failure{"The signaling address must begin with ws:// or wss://"};
  }
  auto slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? "/" : url.substr(slash);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (target.empty() || target.front() != '/')
    address.target = "/" + std::string(target);
  else
    address.target = std::string(target);
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Failure{"Bad signaling address"};
    address.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return Failure{"Bad signaling address"};
    if (!rest.empty()) port = rest.substr(1);
  } else {
    auto colon = authority.rfind(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // Names, IPv4 and IPv6 addresses only: nothing that could reach the request line or a header.
  constexpr std::string_view HOST_CHARACTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:";
  bool bracketed = authority.starts_with('[');
  if (address.host.empty() || address.host.find_first_not_of(HOST_CHARACTERS) != std::string::npos ||
      (!bracketed && address.host.find(':') != std::string::npos)) {
    return Failure{"Bad signaling address"};
  }
  for (char c : address.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Failure{"Bad signaling address"};
  }
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)) {
    return Failure{"Bad signaling address"};
  }
  address.port = port.empty() ? (address.tls ? "443" : "80") : std::string(port);
  return address;
}

// One socket's life. Every handler runs on the io_context; the client handle only posts to it.
class SignalingSession : public std::enable_shared_from_this<SignalingSession> {
 public:
  SignalingSession(asio::io_context& io, SignalingCallbacks callbacks, SignalingOptions options)
      : io_(io), resolver_(io), callbacks_(std::move(callbacks)), options_(std::move(options)) {}

  void start(std::string url) {
    if (asked_to_close_) return;
    auto address = parse_socket_url(url);
    if (!address) return fail();
    address_ = std::move(*address);
    if (address_.tls) {
      tls_.emplace(ssl::context::tls_client);
      beast::error_code ec;
      tls_->set_default_verify_paths(ec);
      if (!options_.extra_ca_file.empty()) tls_->load_verify_file(options_.extra_ca_file, ec);
      if (ec) return fail();
      tls_->set_verify_mode(ssl::verify_peer);
      auto& socket = socket_.emplace<TlsSocket>(io_, *tls_);
      // The name the server's certificate must carry, and the one it is asked for (SNI).
      socket.next_layer().set_verify_callback(ssl::host_name_verification(address_.host));
      if (!SSL_set_tlsext_host_name(socket.next_layer().native_handle(), address_.host.c_str())) return fail();
    } else {
      socket_.emplace<PlainSocket>(io_);
    }
    lowest_layer().expires_after(options_.open_timeout);
    resolver_.async_resolve(address_.host, address_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->fail();
                              self->connect(results);
                            });
  }

  void send(std::string text) {
    if (asked_to_close_ || finished_) return;
    queue_.push_back(std::move(text));
    if (open_ && !writing_) write_next();
  }

  // From the client handle, on any thread: nothing is reported from now on, even by what already
  // completed and waits to run.
  void stop_reporting() { reporting_.store(false); }

  void close() {
    if (asked_to_close_) return;
    asked_to_close_ = true;
    callbacks_ = {};
    queue_.clear();
    resolver_.cancel();
    if (finished_ || socket_.index() == 0) return;
    if (!open_) {
      beast::error_code ignored;
      lowest_layer().socket().close(ignored);
      return;
    }
    // A polite close when the socket is open; the timeout of the stream bounds it.
    visit([self = shared_from_this()](auto& socket) {
      socket.async_close(websocket::close_code::normal, [self](beast::error_code) { self->finish(); });
    });
  }

 private:
  template <typename Visitor>
  void visit(Visitor&& visitor) {
    if (auto* plain = std::get_if<PlainSocket>(&socket_)) visitor(*plain);
    if (auto* tls = std::get_if<TlsSocket>(&socket_)) visitor(*tls);
  }

  beast::tcp_stream& lowest_layer() {
    if (auto* plain = std::get_if<PlainSocket>(&socket_)) return beast::get_lowest_layer(*plain);
    return beast::get_lowest_layer(std::get<TlsSocket>(socket_));
  }

  void connect(const tcp::resolver::results_type& results) {
    lowest_layer().async_connect(results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return self->fail();
      if (auto* tls = std::get_if<TlsSocket>(&self->socket_)) {
        tls->next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
          if (ec) return self->fail();
          self->upgrade();
        });
      } else {
        self->upgrade();
      }
    });
  }

  // The Host header: the name and, when it isn't the scheme's default, the port.
  std::string host_header() const {
    bool v6 = address_.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + address_.host + "]" : address_.host;
    bool default_port = address_.port == (address_.tls ? "443" : "80");
    return default_port ? host : host + ":" + address_.port;
  }

  void upgrade() {
    visit([this](auto& socket) {
      // The stream's own timeouts take over from the opening one.
      beast::get_lowest_layer(socket).expires_never();
      auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::client);
      timeout.handshake_timeout = options_.open_timeout;
      // A server gone without a word (a dropped network) shows as pings that go unanswered.
      timeout.idle_timeout = IDLE_TIMEOUT;
      timeout.keep_alive_pings = true;
      socket.set_option(timeout);
      socket.set_option(
          websocket::stream_base::decorator([agent = options_.user_agent](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, agent);
          }));
      socket.read_message_max(MAX_MESSAGE_SIZE);
      socket.async_handshake(host_header(), address_.target, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->fail();
        self->opened();
      });
    });
  }

  void opened() {
    if (asked_to_close_) return close_now();
    open_ = true;
    read();
    if (!queue_.empty()) write_next();
  }

  void read() {
    visit([this](auto& socket) {
      socket.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->fail();
        self->received();
        if (!self->finished_) self->read();
      });
    });
  }

  void received() {
    bool text = false;
    visit([&](auto& socket) { text = socket.got_text(); });
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // A binary message never parses, and neither does anything that isn't one JSON object.
    if (!text || asked_to_close_) return;
    auto message = read_signaling_message(data);
    if (message && callbacks_.on_message && reporting_.load()) callbacks_.on_message(std::move(*message));
  }

  // One write in flight; the text it writes stays in `writing_` until it completes, whatever
  // happens to the queue meanwhile.
  void write_next() {
    writing_ = std::move(queue_.front());
    queue_.pop_front();
    visit([this](auto& socket) {
      socket.text(true);
      socket.async_write(asio::buffer(*writing_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writing_.reset();
        if (ec) return self->fail();
        if (!self->queue_.empty() && self->open_) self->write_next();
      });
    });
  }

  void close_now() {
    beast::error_code ignored;
    if (socket_.index() != 0) lowest_layer().socket().close(ignored);
    finish();
  }

  // Any failure ends the socket; reported once, and only when nobody asked for the close.
  void fail() {
    if (finished_) return;
    if (socket_.index() != 0) {
      beast::error_code ignored;
      lowest_layer().socket().close(ignored);
    }
    auto on_close = asked_to_close_ ? nullptr : std::move(callbacks_.on_close);
    finish();
    if (on_close && reporting_.load()) on_close();
  }

  void finish() {
    finished_ = true;
    open_ = false;
    queue_.clear();
    callbacks_ = {};
  }

  asio::io_context& io_;
  tcp::resolver resolver_;
  SignalingCallbacks callbacks_;
  SignalingOptions options_;
  SocketAddress address_;
  std::optional<ssl::context> tls_;
  std::variant<std::monostate, PlainSocket, TlsSocket> socket_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::optional<std::string> writing_;
  bool open_ = false;
  bool finished_ = false;
  bool asked_to_close_ = false;
  std::atomic<bool> reporting_{true};
};

// Everything reaches the session through post(), so it happens on the io_context in call order and
// never inside the caller's own call (no callback runs before the constructor has returned).
SignalingClient::SignalingClient(asio::io_context& io, std::string url, SignalingCallbacks callbacks,
                                 SignalingOptions options)
    : io_(io), session_(std::make_shared<SignalingSession>(io, std::move(callbacks), std::move(options))) {
  asio::post(io_, [session = session_, url = std::move(url)]() mutable { session->start(std::move(url)); });
}

SignalingClient::~SignalingClient() { close(); }

void SignalingClient::send(std::string text) {
  asio::post(io_, [session = session_, text = std::move(text)]() mutable { session->send(std::move(text)); });
}

void SignalingClient::close() {
  session_->stop_reporting();
  asio::post(io_, [session = session_] { session->close(); });
}

}  // namespace korvel::protocol
