#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace korvel::bench {

// Debian's redis-server on a free loopback port, keeping nothing on disk, for the measurements
// of instances that share their rooms.
class RedisUnderTest {
 public:
  RedisUnderTest();
  ~RedisUnderTest();
  RedisUnderTest(const RedisUnderTest&) = delete;
  RedisUnderTest& operator=(const RedisUnderTest&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string folder_;
};

// Waits until the korvel-server on `port` takes new chats (with --redis it refuses them until it
// has Redis); fails after a while.
void wait_until_serving(std::uint16_t port);

}  // namespace korvel::bench
