#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::bench {

// A korvel-server process started for one measurement on a free loopback port. The benchmark
// reads its memory and CPU time from /proc while it runs and notices if it dies.
class ServerUnderTest {
 public:
  ServerUnderTest(const std::string& binary, const std::vector<std::string>& extra_args);
  ~ServerUnderTest();
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // Resident memory (VmRSS) in bytes.
  std::uint64_t resident_bytes() const;
  // User plus system CPU time used so far, in seconds.
  double cpu_seconds() const;

  // A description of how the process ended, or nothing while it still runs.
  std::optional<std::string> exited();

  // SIGTERM, then SIGKILL if it has not stopped within a few seconds.
  void stop();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::optional<std::string> exit_;
};

// The same figures of any process.
std::uint64_t resident_bytes_of(pid_t pid);
double cpu_seconds_of(pid_t pid);

}  // namespace korvel::bench
