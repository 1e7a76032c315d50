/*
 * Runs a private redis-server from a temporary folder and removes both again when the object goes.
 * The constructor makes the folder, finds a free port, writes the config, spawns the process and
 * then polls it through answers_ping until it replies. wait_until_serving stands apart: it talks
 * to korvel-server over WebSocket and judges from the reply to a join whether that server has
 * reached its Redis.
 */
#include "redis_under_test.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvel::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

constexpr const char* redis_server = "/usr/bin/redis-server";

bool answers_ping(std::uint16_t port) {
  try {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Redis also takes a command as a plain line of text, so no protocol encoding is needed here.
    net::write(socket, net::buffer(std::string("PING\r\n")));
    char reply[5] = {};
    // A short read leaves zero bytes in reply, so the comparison fails and the caller tries again.
    socket.read_some(net::buffer(reply));
    return std::string(reply, 5) == "+PONG";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

RedisUnderTest::RedisUnderTest() {
  if (access(redis_server, X_OK) != 0)
    throw std::runtime_error(std::string(redis_server) + " is missing: install Debian's redis-server (scripts/deps)");
  folder_ = (std::filesystem::temp_directory_path() / "korvel-bench-redis-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so folder_ holds the real name from here on.
  if (!mkdtemp(folder_.data())) throw std::runtime_error("cannot make a folder for redis-server");
  {
    // Port 0 makes the kernel pick a free port; the block closes the acceptor so that redis-server
    // can bind it.
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
  }
  std::string config = folder_ + "/redis.conf";
  // The unnamed stream is destroyed at the end of this statement, which flushes the file before
  // redis-server reads it.
  std::ofstream(config) << "port " << port_ << "\nbind 127.0.0.1\nsave \"\"\nappendonly no\nloglevel warning\n"
                        << "maxclients 100000\ndir " << folder_ << "\nlogfile " << folder_ << "/redis.log\n";
  std::string program = redis_server;
  char* argv[] = {program.data(), config.data(), nullptr};
  if (posix_spawn(&pid_, redis_server, nullptr, nullptr, argv, environ) != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start redis-server");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answers_ping(port_)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("redis-server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RedisUnderTest::~RedisUnderTest() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child and makes sure it has finished with the folder before that is deleted.
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void wait_until_serving(std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    net::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
    ws.handshake("127.0.0.1", "/ws");
    ws.write(net::buffer(std::string(R"({"type":"join","roomId":"00000000-0000-4000-8000-000000000000"})")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    // The room does not exist, so "unavailable" is the answer of a server that could look it up;
    // another reply means a new connection and another try.
    if (beast::buffers_to_string(buffer.data()).find("unavailable") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("korvel-server did not get to Redis within 30 s");
}

}  // namespace korvel::bench
