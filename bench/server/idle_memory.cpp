#include "idle_memory.hpp"

#include "server_under_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>

namespace korvel::bench {
namespace {

// Time for the server to finish the work the last client steps caused before memory is read.
constexpr std::chrono::milliseconds SETTLE{1000};

class IdleRun {
 public:
  IdleRun(ServerUnderTest& server, const IdleSettings& settings)
      : server_(server), settings_(settings), endpoint_(net::ip::make_address("127.0.0.1"), server.port()) {}

  IdleResult run() {
    std::exception_ptr error = runMain(io_, orchestrate());
    // Sockets go with the coroutines that use them, which a run that gave up leaves parked in
    // the context; dropping the list's share lets the context's end take them along.
    sockets_.clear();
    if (error) std::rethrow_exception(error);
    return result_;
  }

 private:
  net::awaitable<void> orchestrate() {
    result_.connections = settings_.connections;
    co_await pause(SETTLE);
    for (int round = 0; round < settings_.rounds; ++round) {
      IdleRound figures;
      figures.beforeBytes = server_.residentBytes();
      co_await openAll();
      figures.openSeconds = std::chrono::duration<double>(Clock::now() - roundStart_).count();
      co_await pause(SETTLE);
      checkNoneFailed();
      figures.openBytes = server_.residentBytes();
      co_await closeAll();
      co_await pause(SETTLE);
      figures.closedBytes = server_.residentBytes();
      result_.rounds.push_back(figures);
    }
  }

  net::awaitable<void> openAll() {
    sockets_.clear();
    sockets_.reserve(settings_.connections);
    opened_ = ended_ = 0;
    closing_ = false;
    roundStart_ = Clock::now();
    for (std::size_t i = 0; i < settings_.openAtOnce; ++i) openNext();
    co_await waitFor(
        [this] {
          checkNoneFailed();
          return opened_ == settings_.connections;
        },
        progress_, server_, settings_.patience,
        [this] { return "opening idle connections (" + std::to_string(opened_) + " open)"; });
  }

  net::awaitable<void> closeAll() {
    closing_ = true;
    closed_ = 0;
    for (auto& ws : sockets_) {
      // Close errors are not counted: the read that ends with the close reports how it went.
      net::co_spawn(io_, closeSocket(ws), [this](std::exception_ptr) { ++closed_; });
    }
    co_await waitFor([this] { return ended_ == settings_.connections && closed_ == settings_.connections; }, progress_,
                     server_, settings_.patience,
                     [this] { return "closing idle connections (" + std::to_string(ended_) + " closed)"; });
    sockets_.clear();
  }

  void openNext() {
    if (sockets_.size() == settings_.connections) return;
    sockets_.push_back(std::make_shared<Socket>(io_));
    net::co_spawn(io_, hold(sockets_.back()), [this](std::exception_ptr e) {
      ++ended_;
      ++progress_;
      if (!e || !firstFailure_.empty()) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        firstFailure_ = error.what();
      }
    });
  }

  // One idle member: open, then wait with a read pending until the benchmark closes it.
  net::awaitable<void> hold(std::shared_ptr<Socket> ws) {
    try {
      co_await openSocket(*ws, endpoint_);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot open a connection: ") + e.what());
    }
    ++opened_;
    ++progress_;
    openNext();
    try {
      std::string text = co_await readText(*ws);
      throw std::runtime_error("the server sent an idle connection a message: " + text.substr(0, 200));
    } catch (const boost::system::system_error& e) {
      if (!closing_) throw std::runtime_error(std::string("the server dropped an idle connection: ") + e.what());
    }
  }

  static net::awaitable<void> closeSocket(std::shared_ptr<Socket> ws) {
    co_await ws->async_close(websocket::close_code::normal, net::use_awaitable);
  }

  void checkNoneFailed() const {
    if (!firstFailure_.empty()) throw std::runtime_error(firstFailure_);
  }

  ServerUnderTest& server_;
  IdleSettings settings_;
  tcp::endpoint endpoint_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::size_t opened_ = 0, ended_ = 0, closed_ = 0;
  std::uint64_t progress_ = 0;
  bool closing_ = false;
  std::string firstFailure_;
  Clock::time_point roundStart_;
  IdleResult result_;
  // Last, so it goes first: coroutines still parked in it when a run gives up refer to the rest.
  net::io_context io_{1};
};

}  // namespace

IdleResult measureIdleMemory(ServerUnderTest& server, const IdleSettings& settings) {
  return IdleRun(server, settings).run();
}

}  // namespace korvel::bench
