/*
 * Wraps one WebSocket operation per coroutine and drives them from a blocking call. run_main
 * spawns the main coroutine and runs the context until it ends, handing back its exception;
 * inside, wait_for polls a condition that other coroutines on the same context bring about.
 * References passed to these coroutines are kept across suspensions, so a call has to be awaited
 * in the expression that creates its temporaries.
 */
#include "client.hpp"

#include "server_under_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvel::bench {

net::awaitable<void> open_socket(Socket& ws, const tcp::endpoint& server) {
  auto& stream = beast::get_lowest_layer(ws);
  co_await stream.async_connect(server, net::use_awaitable);
  stream.socket().set_option(tcp::no_delay(true));
  co_await ws.async_handshake(server.address().to_string() + ":" + std::to_string(server.port()), "/ws",
                              net::use_awaitable);
}

net::awaitable<void> send_text(Socket& ws, const std::string& text) {
  ws.text(true);
  co_await ws.async_write(net::buffer(text), net::use_awaitable);
}

net::awaitable<std::string> read_text(Socket& ws) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, net::use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}

net::awaitable<void> pause(std::chrono::milliseconds time) {
  net::steady_timer timer(co_await net::this_coro::executor, time);
  co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<void> wait_for(const std::function<bool()>& done, const std::uint64_t& progress, ServerUnderTest& server,
                              const Patience& patience, const std::function<std::string()>& what) {
  auto start = Clock::now();
  auto last_move = start;
  std::uint64_t seen = progress;
  // The condition is tested before the first pause, so one that already holds returns at once. An
  // exit is checked ahead of the two limits, which makes a dead server the reported cause rather
  // than a stall.
  while (!done()) {
    co_await pause(std::chrono::milliseconds(20));
    auto now = Clock::now();
    if (auto end = server.exited()) throw std::runtime_error("korvel-server " + *end + " while " + what());
    if (progress != seen) {
      seen = progress;
      last_move = now;
    }
    if (now - last_move > patience.stall_limit)
      throw std::runtime_error("no progress for " + std::to_string(patience.stall_limit.count()) + " s while " +
                               what());
    if (now - start > patience.time_limit)
      throw std::runtime_error("gave up after " + std::to_string(patience.time_limit.count()) + " s while " + what());
  }
}

std::exception_ptr run_main(net::io_context& io, net::awaitable<void> main) {
  std::exception_ptr error;
  net::co_spawn(io, std::move(main), [&](std::exception_ptr e) {
    error = e;
    io.stop();
  });
  io.run();
  return error;
}

double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // The rank counts from 1: 0.99 of 150 samples gives ceil(148.5) = 149, hence index 148. Clamping
  // keeps a fraction of 0 at the first sample.
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace korvel::bench
