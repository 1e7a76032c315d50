#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// The real korvel-server binary, started on a free loopback port for one test or suite.
class ServerProcess {
 public:
  // `launcher`, when given, runs in front of the server (for example to lower its limits).
  explicit ServerProcess(std::vector<std::string> extra_args = {}, std::vector<std::string> launcher = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  unsigned short port() const { return port_; }
  const std::string& start_line() const { return start_line_; }

  // Sends SIGTERM and returns the exit status, or nothing if it did not stop within `seconds`.
  std::optional<int> stop(int seconds = 5);

  // Sends `number` (SIGHUP, say) and returns at once.
  void signal(int number);

  // Ends it at once with SIGKILL, as a crash or a lost machine would.
  void kill_now();

  // Everything the server wrote to its standard error so far (sanitizer reports included).
  std::string error_output() const;

 private:
  pid_t pid_ = -1;
  std::string error_file_;
  unsigned short port_ = 0;
  std::string start_line_;
};

// GET `target` from the server on `port` over a fresh connection: the whole response, or "" when
// nothing answers.
std::string http_get(unsigned short port, const std::string& target);

// The HTTP status code of a response, or 0.
int status_of(const std::string& response);

}  // namespace korvel::test
