// korvel-server: pairs two Korvel devices over WebSocket and serves the chat page.

#include "client_address.hpp"
#include "hub.hpp"
#include "listener.hpp"
#include "options.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace net = boost::asio;
using namespace korvel::server;

namespace {

// How long a stopping server waits for its sockets to close before it ends them.
constexpr std::chrono::milliseconds shutdown_grace{500};

std::string read_secret(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  std::string secret = text.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
  if (secret.empty()) throw std::runtime_error(path + " is empty");
  return secret;
}

std::shared_ptr<net::ssl::context> tls_context(const Options& options) {
  if (options.tls_cert.empty()) return nullptr;
  auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                       net::ssl::context::single_dh_use);
  context->use_certificate_chain_file(options.tls_cert);
  context->use_private_key_file(options.tls_key, net::ssl::context::pem);
  return context;
}

std::vector<TrustedProxy> trusted_proxies(const Options& options) {
  std::vector<TrustedProxy> proxies;
  for (const auto& text : options.trusted_proxies) {
    auto proxy = parse_trusted_proxy(text);
    if (!proxy) throw std::runtime_error("--trusted-proxy " + text + " is not an address or CIDR range");
    proxies.push_back(*proxy);
  }
  return proxies;
}

// Every client costs a descriptor, those told `busy` too; the usual soft limit of 1024 would cap
// the server far below --max-connections, so take as many as the system allows this process.
void raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted + 64) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted + 64));
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The event loop, single-threaded. Sessions live only in the handlers queued on it.
class EventLoop : public net::io_context {
 public:
  EventLoop() : net::io_context(1) {}
  // Destroys every handler still queued, and the sessions they hold; the loop runs no more.
  void discard_queued_work() { shutdown(); }
};

// A session that ends reaches the hub: it leaves its room and gives back its connection slot.
// So however serve() returns, the hub stops (and from then on tells no one of departures) and
// the queued sessions are destroyed while the hub is still alive, not later by the loop's own
// destructor.
class SessionsEndBeforeTheHub {
 public:
  SessionsEndBeforeTheHub(EventLoop& loop, Hub& hub) : loop_(loop), hub_(hub) {}
  ~SessionsEndBeforeTheHub() {
    hub_.shutdown();
    loop_.discard_queued_work();
  }
  SessionsEndBeforeTheHub(const SessionsEndBeforeTheHub&) = delete;
  SessionsEndBeforeTheHub& operator=(const SessionsEndBeforeTheHub&) = delete;

 private:
  EventLoop& loop_;
  Hub& hub_;
};

int serve(const Options& options) {
  raise_descriptor_limit(options.max_connections + max_busy_answers);
  EventLoop io;
  std::string turn_secret = options.turn_secret_file.empty() ? std::string() : read_secret(options.turn_secret_file);
  std::string redis_password =
      options.redis_password_file.empty() ? std::string() : read_secret(options.redis_password_file);
  // On the heap, not in this frame: a use after it is gone then shows under AddressSanitizer,
  // which does not poison the locals of a function's outermost scope.
  auto hub_owner = std::make_unique<Hub>(
      io, options, IceServers(options.stun_urls, options.turn_urls, turn_secret, options.turn_ttl),
      trusted_proxies(options), std::move(redis_password));
  Hub& hub = *hub_owner;
  SessionsEndBeforeTheHub sessions_end_first(io, hub);
  auto tls = tls_context(options);

  net::ip::tcp::endpoint endpoint(net::ip::make_address(options.host), options.port);
  auto listener = std::make_shared<Listener>(io, endpoint, hub, tls);
  listener->run();

  auto local = listener->local_endpoint();
  hub.listening_on(local);
  std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  std::cout << "korvel-server listening on " << (tls ? "https://" : "http://") << host << ":" << local.port()
            << std::endl;

  net::signal_set signals(io, SIGINT, SIGTERM);
  net::steady_timer grace(io);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    listener->stop();
    hub.shutdown();
    // Give close frames a moment to leave, then stop whatever is still open.
    grace.expires_after(shutdown_grace);
    grace.async_wait([&](boost::system::error_code) { io.stop(); });
  });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_options(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::cout << usage_text();
    return 0;
  }
  if (auto* error = std::get_if<OptionsError>(&parsed)) {
    std::cerr << "korvel-server: " << error->message << "\n";
    return 2;
  }
  try {
    return serve(std::get<Options>(parsed));
  } catch (const std::exception& error) {
    std::cerr << "korvel-server: " << error.what() << "\n";
    return 1;
  }
}
