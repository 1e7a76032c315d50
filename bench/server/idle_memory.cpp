#include "idle_memory.hpp"

#include "server_under_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>

namespace korvel::bench {
namespace {

// Time for the server to finish the work the last client steps caused before memory is read.
constexpr std::chrono::milliseconds settle{1000};

class IdleRun {
 public:
  IdleRun(ServerUnderTest& server, const IdleSettings& settings)
      : server_(server), settings_(settings), endpoint_(net::ip::make_address("127.0.0.1"), server.port()) {}

  IdleResult run() {
    std::exception_ptr error = run_main(io_, orchestrate());
    // Sockets go with the coroutines that use them, which a run that gave up leaves parked in
    // the context; dropping the list's share lets the context's end take them along.
    sockets_.clear();
    if (error) std::rethrow_exception(error);
    return result_;
  }

 private:
  net::awaitable<void> orchestrate() {
    result_.connections = settings_.connections;
    co_await pause(settle);
    for (int round = 0; round < settings_.rounds; ++round) {
      IdleRound figures;
      figures.before_bytes = server_.resident_bytes();
      co_await open_all();
      figures.open_seconds = std::chrono::duration<double>(Clock::now() - round_start_).count();
      co_await pause(settle);
      check_none_failed();
      figures.open_bytes = server_.resident_bytes();
      co_await close_all();
      co_await pause(settle);
      figures.closed_bytes = server_.resident_bytes();
      result_.rounds.push_back(figures);
    }
  }

  net::awaitable<void> open_all() {
    sockets_.clear();
    sockets_.reserve(settings_.connections);
    opened_ = ended_ = 0;
    closing_ = false;
    round_start_ = Clock::now();
    for (std::size_t i = 0; i < settings_.open_at_once; ++i) open_next();
    co_await wait_for(
        [this] {
          check_none_failed();
          return opened_ == settings_.connections;
        },
        progress_, server_, settings_.patience,
        [this] { return "opening idle connections (" + std::to_string(opened_) + " open)"; });
  }

  net::awaitable<void> close_all() {
    closing_ = true;
    closed_ = 0;
    for (auto& ws : sockets_) {
      // Close errors are not counted: the read that ends with the close reports how it went.
      net::co_spawn(io_, close_socket(ws), [this](std::exception_ptr) { ++closed_; });
    }
    co_await wait_for([this] { return ended_ == settings_.connections && closed_ == settings_.connections; }, progress_,
                      server_, settings_.patience,
                      [this] { return "closing idle connections (" + std::to_string(ended_) + " closed)"; });
    sockets_.clear();
  }

  void open_next() {
    if (sockets_.size() == settings_.connections) return;
    sockets_.push_back(std::make_shared<Socket>(io_));
    net::co_spawn(io_, hold(sockets_.back()), [this](std::exception_ptr e) {
      ++ended_;
      ++progress_;
      if (!e || !first_failure_.empty()) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        first_failure_ = error.what();
      }
    });
  }

  // One idle member: open, then wait with a read pending until the benchmark closes it.
  net::awaitable<void> hold(std::shared_ptr<Socket> ws) {
    try {
      co_await open_socket(*ws, endpoint_);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot open a connection: ") + e.what());
    }
    ++opened_;
    ++progress_;
    open_next();
    try {
      std::string text = co_await read_text(*ws);
      throw std::runtime_error("the server sent an idle connection a message: " + text.substr(0, 200));
    } catch (const boost::system::system_error& e) {
      if (!closing_) throw std::runtime_error(std::string("the server dropped an idle connection: ") + e.what());
    }
  }

  static net::awaitable<void> close_socket(std::shared_ptr<Socket> ws) {
    co_await ws->async_close(websocket::close_code::normal, net::use_awaitable);
  }

  void check_none_failed() const {
    if (!first_failure_.empty()) throw std::runtime_error(first_failure_);
  }

  ServerUnderTest& server_;
  IdleSettings settings_;
  tcp::endpoint endpoint_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::size_t opened_ = 0, ended_ = 0, closed_ = 0;
  std::uint64_t progress_ = 0;
  bool closing_ = false;
  std::string first_failure_;
  Clock::time_point round_start_;
  IdleResult result_;
  // Last, so it goes first: coroutines still parked in it when a run gives up refer to the rest.
  net::io_context io_{1};
};

}  // namespace

IdleResult measure_idle_memory(ServerUnderTest& server, const IdleSettings& settings) {
  return IdleRun(server, settings).run();
}

}  // namespace korvel::bench
