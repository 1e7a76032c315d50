/*
 * Serves the metrics text over plain HTTP, apart from any other listener. The listener accepts
 * sockets in a loop and hands them to short-lived sessions, which read one request, answer it and
 * end. A session owns its stream, buffers and response, and the shared pointer captured by its
 * pending handler keeps them alive between steps. Sessions count themselves in the listener's
 * open_, which is how the accept loop knows when to turn a connection away.
 */
#include "metrics_listener.hpp"

#include "streams.hpp"

#include <chrono>

namespace korvel::server {

namespace {

// A scraper asks once every few seconds; more at once than this is not a scraper.
constexpr std::size_t max_open = 8;
constexpr std::chrono::seconds request_time{10};

class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  MetricsSession(net::ip::tcp::socket socket, const Hub& hub, std::size_t& open)
      : stream_(std::move(socket)), hub_(hub), open_(open) {
    ++open_;
  }
  ~MetricsSession() { --open_; }
  MetricsSession(const MetricsSession&) = delete;
  MetricsSession& operator=(const MetricsSession&) = delete;

  void run() {
    parser_.header_limit(max_request_header);
    parser_.body_limit(max_request_body);
    // Set once and not renewed before the write, so reading the request and sending the answer
    // share the same ten seconds.
    stream_.expires_after(request_time);
    // On a read error nothing is sent: the handler drops the last reference, which closes the
    // socket and lowers the count.
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return log_failure(ec, "metrics read");
      self->respond(self->parser_.get());
    });
  }

 private:
  void respond(const http::request<http::string_body>& request) {
    std::string_view target(request.target().data(), request.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    // The method is judged before the path: POST /other gets 405, GET /other gets 404, and GET
    // /metrics?x=1 gets the numbers because the query was cut off above.
    const bool reading = request.method() == http::verb::get || request.method() == http::verb::head;
    response_.version(request.version());
    response_.set(http::field::server, "korvel-server");
    response_.set(http::field::cache_control, "no-store");
    response_.set("X-Content-Type-Options", "nosniff");
    response_.keep_alive(false);
    if (!reading) {
      response_.result(http::status::method_not_allowed);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "Method not allowed\n";
    } else if (path != "/metrics") {
      response_.result(http::status::not_found);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "Not found\n";
    } else {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, std::string(metrics_content_type));
      response_.body() = hub_.metrics_text();
    }
    if (request.method() == http::verb::head) response_.body().clear();
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return log_failure(ec, "metrics write");
      beast::error_code ignored;
      self->stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  const Hub& hub_;
  std::size_t& open_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

MetricsListener::MetricsListener(net::io_context& io, net::ip::tcp::endpoint endpoint, const Hub& hub)
    : io_(io), acceptor_(io), retry_timer_(io), hub_(hub) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

void MetricsListener::run() { accept_next(); }

void MetricsListener::stop() {
  // Set before the close, because the aborted accept still runs its handler, which must see the
  // flag and not start the retry timer.
  stopped_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
}

void MetricsListener::accept_next() {
  acceptor_.async_accept(io_, [self = shared_from_this()](beast::error_code ec, net::ip::tcp::socket socket) {
    if (self->stopped_) return;
    if (ec) {
      // Out of descriptors: retrying at once would only spin.
      self->retry_timer_.expires_after(std::chrono::milliseconds(100));
      self->retry_timer_.async_wait([self](beast::error_code wait_error) {
        // Cancelling cannot recall a wait that has already expired and been queued, so the flag is
        // checked as well as the error.
        if (!wait_error && !self->stopped_) self->accept_next();
      });
      return;
    }
    // With eight sessions open, a ninth socket is closed unanswered when this handler returns, and
    // accepting goes on.
    if (self->open_ < max_open) std::make_shared<MetricsSession>(std::move(socket), self->hub_, self->open_)->run();
    self->accept_next();
  });
}

}  // namespace korvel::server
