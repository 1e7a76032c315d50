/*
 * Runs a private redis-server as a child process: a config file goes into a fresh temporary
 * folder, the server is spawned on a loopback port, and launch polls until it answers. A positive
 * pid_ means a child that still has to be reaped; launch signals failure by leaving it at -1,
 * which the constructor answers with another port and finally an exception, and restart with an
 * exception at once. Every command uses its own connection, and the readiness check is simply a
 * PING sent that way.
 */
#include "redis_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvel::test {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* redis_server = "/usr/bin/redis-server";

// Binding to port 0 makes the system choose. The acceptor closes on return, which frees the port
// for redis-server.
unsigned short free_port() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Writes a command as a RESP array of strings with byte lengths: {"PING"} becomes
// "*1\r\n$4\r\nPING\r\n".
std::string encode(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& word : words) out += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
  return out;
}

}  // namespace

RedisProcess::RedisProcess(std::string password) : password_(std::move(password)) {
  if (access(redis_server, X_OK) != 0)
    throw std::runtime_error(std::string(redis_server) +
                             " is missing: install Debian's redis-server (scripts/deps does) to run these tests");
  folder_ = (std::filesystem::temp_directory_path() / ("korvel-redis-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so from here on folder_ holds the real name.
  if (!mkdtemp(folder_.data())) throw std::runtime_error("cannot make a folder for redis-server");
  // A port taken between choosing and binding makes redis-server exit; choose again.
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = free_port();
    launch();
  }
  if (pid_ <= 0) throw std::runtime_error("redis-server did not start");
}

void RedisProcess::launch() {
  auto config = std::filesystem::path(folder_) / "redis.conf";
  {
    // The enclosing block closes the stream, so the whole config is written out before the server
    // is spawned.
    std::ofstream file(config);
    // Its own log stays in its folder; the test's output is for the test.
    file << "port " << port_ << "\nbind 127.0.0.1\nsave \"\"\nappendonly no\ndaemonize no\nloglevel warning\n"
         << "dir " << folder_ << "\nlogfile " << folder_ << "/redis.log\n";
    if (!password_.empty()) file << "requirepass " << password_ << "\n";
  }
  std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string program = redis_server;
  std::string path = config.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  if (posix_spawn(&pid_, redis_server, nullptr, nullptr, argv, environ) != 0) {
    pid_ = -1;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG gives 0 while the child runs and its pid once it has exited. That call has also
    // reaped it, so pid_ is cleared to keep stop from signalling a number the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (answers()) return;
    std::this_thread::sleep_for(20ms);
  }
  stop();
}

bool RedisProcess::answers() const {
  try {
    std::string reply = command({"PING"});
    // A refusal for want of a password also proves that the server is up.
    return reply == "+PONG" || reply.rfind("-NOAUTH", 0) == 0;
  } catch (const std::exception&) {
    // A connection refused during startup lands here, and launch tries again 20 ms later.
    return false;
  }
}

std::string RedisProcess::command(const std::vector<std::string>& words) const {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  std::string request = password_.empty() ? "" : encode({"AUTH", password_});
  // QUIT makes Redis close the connection once every answer is out.
  request += encode(words) + encode({"QUIT"});
  net::write(socket, net::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  std::array<char, 4096> chunk;
  while (!ec) {
    std::size_t n = socket.read_some(net::buffer(chunk), ec);
    reply.append(chunk.data(), n);
  }
  // With a password, PING brings "+OK\r\n+PONG\r\n+OK\r\n". Cutting the AUTH line in front, then
  // QUIT's "+OK" and the last line end, leaves "+PONG".
  if (!password_.empty()) reply = reply.substr(reply.find("\r\n") + 2);  // the AUTH answer
  if (reply.size() >= 5 && reply.substr(reply.size() - 5) == "+OK\r\n") reply.resize(reply.size() - 5);
  while (reply.size() >= 2 && reply.substr(reply.size() - 2) == "\r\n") reply.resize(reply.size() - 2);
  return reply;
}

void RedisProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waiting for the exit, not just sending the signal, lets restart bind the same port again.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisProcess::restart() {
  stop();
  launch();
  if (pid_ <= 0) throw std::runtime_error("redis-server did not start again on its port");
}

RedisProcess::~RedisProcess() {
  stop();
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace korvel::test
