#pragma once

#include "client_address.hpp"
#include "ice_servers.hpp"
#include "log_limiter.hpp"
#include "options.hpp"
#include "origin.hpp"
#include "rate_limiter.hpp"
#include "room_service.hpp"
#include "rooms.hpp"
#include "static_cache.hpp"
#include "static_files.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::server {

class Activity;

// One member's socket as the hub sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void deliver(std::shared_ptr<const std::string> text) = 0;
  virtual void shutdown() = 0;
  // The member's chat is over: the socket closes once what waits for it is written.
  virtual void finish() = 0;
  // The member is in no room (again): unless it asks for a chat soon, its socket closes.
  virtual void await_request() = 0;
};

// Holds a place among the open connections while it lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::size_t& count) : count_(count) { ++count_; }
  ~ConnectionSlot() { --count_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::size_t& count_;
};

// Holds one of the places an address may take among the open connections (or sockets) while it
// lives.
class AddressSlot {
 public:
  AddressSlot(std::unordered_map<std::string, std::size_t>& counts, std::string key);
  ~AddressSlot();
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;

 private:
  std::unordered_map<std::string, std::size_t>& counts_;
  std::string key_;
};

// How many connections past the limit may be told `busy` at once; more are simply closed. As
// many again may be told that their address holds too many.
inline constexpr std::size_t max_busy_answers = 16;

// The Prometheus text format's type.
inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// What /healthz or /readyz says: an HTTP status and a line of plain text.
struct HealthAnswer {
  unsigned status;
  std::string text;
};

// The server's shared state, used from the one thread that runs the io_context: the rooms,
// who is connected, the settings every session reads. Sessions are held weakly, so a session
// that goes away is never kept alive by the hub.
class Hub {
 public:
  // `redis_password` is used only with --redis.
  Hub(boost::asio::io_context& io, Options options, IceServers ice_servers, std::vector<TrustedProxy> proxies,
      std::string redis_password = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const Options& options() const { return options_; }
  const SiteFolders& folders() const { return folders_; }
  // The page's text files in memory, compressed, with their validators.
  StaticCache& static_cache() { return static_cache_; }
  const std::vector<TrustedProxy>& trusted_proxies() const { return proxies_; }

  // Nothing when the server already holds as many connections as it may.
  std::unique_ptr<ConnectionSlot> admit_connection();
  // For a connection past that limit, a place among those being told `busy`; nothing when
  // max_busy_answers are already.
  std::unique_ptr<ConnectionSlot> admit_busy_answer();
  // A place for one more connection of any kind from the address bucket `key`; nothing when it
  // holds --max-connections-per-address already.
  std::unique_ptr<AddressSlot> admit_connection_from(const std::string& key);
  // A place for one more signaling socket from `key`; nothing at --max-sockets-per-address.
  std::unique_ptr<AddressSlot> admit_socket_from(const std::string& key);
  // For a connection refused for its address, a place among those being told so.
  std::unique_ptr<ConnectionSlot> admit_refusal_answer();

  // Whether a page of `origin` may open /ws, asked with `host` as its Host header.
  bool origin_allowed(std::string_view origin, std::string_view host, bool tls) const;
  // The port the listener got, for the development origins.
  void listening_on(const boost::asio::ip::tcp::endpoint& endpoint);

  // The answer for `path` when it is /healthz (200 while serving) or /readyz (200 only while a new
  // chat can be made); nothing for any other path.
  std::optional<HealthAnswer> health_answer(std::string_view path) const;
  // Why a new chat could not be made now; empty when it could.
  std::string not_ready_reason() const;
  // Whether the main listener answers /metrics (--metrics without a listener of its own).
  bool metrics_on_main_listener() const { return options_.metrics && !options_.metrics_listen; }
  // The counters and gauges in the Prometheus text format.
  std::string metrics_text() const;
  // A connection turned away before any chat, with the code it was told (`busy`, `rate-limited`)
  // or `forbidden-origin`; `key` is its address bucket.
  void note_refused(std::string_view code, const std::string& key);

  // New secrets from their files (on SIGHUP): the next relay credentials and the next Redis
  // connection use them. Nothing open is touched.
  void reload_secrets(std::string turn_secret, std::string redis_password);

  // Logs a failure that a client's request caused, at most one line per address per interval.
  void log_client_failure(const std::string& key, boost::system::error_code ec, const char* what);

  MemberId join(std::weak_ptr<Peer> peer, std::string client_key);
  void receive(MemberId member, std::string_view text);
  void leave(MemberId member);
  Standing standing(MemberId member) const;

  // Closes every member socket; used when the server stops.
  void shutdown();

 private:
  void dispatch(std::vector<Outgoing> messages);
  void warm_static_cache(std::shared_ptr<std::vector<std::filesystem::path>> files, std::size_t next);
  void schedule_prune();

  Options options_;
  SiteFolders folders_;
  StaticCache static_cache_;
  std::vector<TrustedProxy> proxies_;
  IceServers ice_servers_;
  RateLimiter rate_limiter_;
  // In this process, or with --redis shared with the other instances.
  std::unique_ptr<RoomService> rooms_;
  // What /metrics counts and --log-events tells.
  std::unique_ptr<Activity> activity_;
  std::unordered_map<MemberId, std::weak_ptr<Peer>> peers_;
  MemberId next_member_ = 1;
  std::size_t connections_ = 0;
  std::size_t busy_answers_ = 0;
  std::size_t refusal_answers_ = 0;
  std::unordered_map<std::string, std::size_t> connections_per_address_;
  std::unordered_map<std::string, std::size_t> sockets_per_address_;
  OriginPolicy origins_;
  LogLimiter log_limiter_;
  boost::asio::steady_timer prune_timer_;
  bool stopped_ = false;
};

}  // namespace korvel::server
