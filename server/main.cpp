// korvel-server: pairs two Korvel devices over WebSocket and serves the chat page.

#include "client_address.hpp"
#include "hub.hpp"
#include "listener.hpp"
#include "metrics_listener.hpp"
#include "options.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>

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

std::string host_text(const net::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// A listener on `endpoint`, or an error that says first which address it could not have and how
// to choose another.
template <class Made, class... Args>
std::shared_ptr<Made> listen_on(const net::ip::tcp::endpoint& endpoint, const char* flag, net::io_context& io,
                                Args&&... args) {
  try {
    return std::make_shared<Made>(io, endpoint, std::forward<Args>(args)...);
  } catch (const boost::system::system_error& error) {
    std::string why = error.code() == net::error::address_in_use ? "the port is in use, perhaps by another server"
                                                                 : error.code().message();
    throw std::runtime_error("cannot listen on " + host_text(endpoint.address()) + ":" +
                             std::to_string(endpoint.port()) + ": " + why + "; choose another with " + flag);
  }
}

net::ip::tcp::endpoint endpoint_of(const std::string& host, std::uint16_t port, const char* flag) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) throw std::runtime_error(std::string(flag) + " " + host + " is not an IP address");
  return {address, port};
}

// Secrets are read at the start and again on SIGHUP.
struct Secrets {
  std::string turn;
  std::string redis_password;
};

Secrets read_secrets(const Options& options) {
  return {options.turn_secret_file.empty() ? std::string() : read_secret(options.turn_secret_file),
          options.redis_password_file.empty() ? std::string() : read_secret(options.redis_password_file)};
}

// SIGHUP: the certificate, the key and the secret files are read again, all or none; what fails
// to load leaves everything as it was. No socket is touched: open connections keep what they
// began with, new ones get the new.
void reload(const Options& options, Hub& hub, Listener& listener) {
  try {
    Secrets secrets = read_secrets(options);
    auto tls = tls_context(options);
    if (tls) listener.use_tls(std::move(tls));
    hub.reload_secrets(std::move(secrets.turn), std::move(secrets.redis_password));
    std::cerr << "korvel-server: reloaded " << (options.tls_cert.empty() ? "" : "the certificate and ")
              << "the secret files" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "korvel-server: reload failed, keeping what was loaded: " << error.what() << std::endl;
  }
}

int serve(const Options& options) {
  raise_descriptor_limit(options.max_connections + max_busy_answers);
  EventLoop io;
  Secrets secrets = read_secrets(options);
  std::string turn_secret = std::move(secrets.turn);
  std::string redis_password = std::move(secrets.redis_password);
  // On the heap, not in this frame: a use after it is gone then shows under AddressSanitizer,
  // which does not poison the locals of a function's outermost scope.
  auto hub_owner = std::make_unique<Hub>(
      io, options, IceServers(options.stun_urls, options.turn_urls, turn_secret, options.turn_ttl),
      trusted_proxies(options), std::move(redis_password));
  Hub& hub = *hub_owner;
  SessionsEndBeforeTheHub sessions_end_first(io, hub);
  auto tls = tls_context(options);

  auto listener = listen_on<Listener>(endpoint_of(options.host, options.port, "--host"), "--port", io, hub, tls);
  std::shared_ptr<MetricsListener> metrics;
  if (options.metrics_listen) {
    metrics = listen_on<MetricsListener>(
        endpoint_of(options.metrics_listen->first, options.metrics_listen->second, "--metrics-listen"),
        "--metrics-listen", io, std::as_const(hub));
  }
  listener->run();
  if (metrics) {
    metrics->run();
    auto at = metrics->local_endpoint();
    std::cerr << "korvel-server: metrics on http://" << host_text(at.address()) << ":" << at.port() << "/metrics"
              << std::endl;
  }

  // Taken before the start line, after which anyone may send it.
  net::signal_set hangups(io, SIGHUP);
  std::function<void()> await_hangup = [&] {
    hangups.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      reload(options, hub, *listener);
      await_hangup();
    });
  };
  await_hangup();

  auto local = listener->local_endpoint();
  hub.listening_on(local);
  std::cout << "korvel-server listening on " << (tls ? "https://" : "http://") << host_text(local.address()) << ":"
            << local.port() << std::endl;

  net::signal_set signals(io, SIGINT, SIGTERM);
  net::steady_timer grace(io);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    listener->stop();
    if (metrics) metrics->stop();
    hangups.cancel();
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
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto parsed = parse_options(args, ec ? Options{} : defaults_for(executable));
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::cout << usage_text();
    return 0;
  }
  if (std::holds_alternative<VersionRequested>(parsed)) {
    std::cout << "korvel-server " KORVEL_VERSION "\n";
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
