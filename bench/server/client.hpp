#pragma once

// What both measurements share: the client socket, its few operations as coroutines, and a
// wait that gives up when the server stops making progress.

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace korvel::bench {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<beast::tcp_stream>;

class ServerUnderTest;

// Connects and upgrades at /ws. Like a browser, the client turns Nagle's algorithm off, so any
// batching delay measured is the server's.
net::awaitable<void> open_socket(Socket& ws, const tcp::endpoint& server);
net::awaitable<void> send_text(Socket& ws, const std::string& text);
net::awaitable<std::string> read_text(Socket& ws);

// Suspends for a while; the other coroutines on the context keep running.
net::awaitable<void> pause(std::chrono::milliseconds time);

// Polls `done` until it holds. Fails with a message that names `what` when the server has
// exited, when `progress` has not moved for `stall_limit`, or when `time_limit` has passed; `what`
// describes the state at that moment.
struct Patience {
  std::chrono::seconds stall_limit{15};
  std::chrono::seconds time_limit{300};
};
net::awaitable<void> wait_for(const std::function<bool()>& done, const std::uint64_t& progress, ServerUnderTest& server,
                              const Patience& patience, const std::function<std::string()>& what);

// Runs `main` on `io` until it ends, and stops the context then even if other coroutines are
// still parked in it (a measurement that gave up leaves its sockets behind). What `main` threw.
std::exception_ptr run_main(net::io_context& io, net::awaitable<void> main);

// Percentile of unsorted samples (sorts them), by the nearest-rank rule.
double percentile(std::vector<double>& samples, double fraction);

}  // namespace korvel::bench
