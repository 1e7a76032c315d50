#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvel::test {

// Debian's redis-server on a free loopback port, with nothing written to disk. A missing
// redis-server fails the test that asked for it, with the reason: scripts/deps installs it.
class RedisProcess {
 public:
  // With a `password`, clients must give it; it is handed over in a file, never as an argument.
  explicit RedisProcess(std::string password = "");
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  void stop();
  // Starts again on the same port, empty.
  void restart();

  // One command over a fresh connection; the reply in RESP, e.g. "+PONG" or "*2\r\n...".
  std::string command(const std::vector<std::string>& words) const;

 private:
  void launch();
  bool answers() const;

  std::string password_;
  std::string folder_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korvel::test
