/*
 * Starts the real server as a child process and offers small helpers to talk to it over loopback.
 * The constructor spawns the child with standard output on a pipe and standard error in a
 * temporary file, then reads the first output line to learn the port. Ending the child also reaps
 * it and sets pid_ to -1, so a later stop, such as the one in the destructor, finds nothing to do.
 * The HTTP helpers keep no state and need just a port or a response text.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvel::test {

ServerProcess::ServerProcess(std::vector<std::string> extra_args, std::vector<std::string> launcher) {
  // The launcher comes first, so it becomes argv[0] when given. posix_spawn does not search PATH,
  // so argv[0] has to be a path.
  std::vector<std::string> args = std::move(launcher);
  std::vector<std::string> server = {KORVEL_SERVER_BIN,
                                     "--port",
                                     "0",
                                     "--host",
                                     "127.0.0.1",
                                     "--public-dir",
                                     std::string(KORVEL_SOURCE_DIR) + "/public",
                                     "--vendor-dir",
                                     std::string(KORVEL_SOURCE_DIR) + "/node_modules/qrcode-generator/dist"};
  args.insert(args.end(), server.begin(), server.end());
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // These pointers lead into the strings of args, so args must stay unchanged until the spawn is
  // done.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  // The close-on-exec flag keeps both pipe ends out of the child, except for the copy that the
  // dup2 action makes as its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Standard error goes to a file, so a test can look for reports written while the server stops.
  std::string error_template = (std::filesystem::temp_directory_path() / "korvel-server-stderr-XXXXXX").string();
  // mkostemp writes the chosen name over the X's in place, so error_template holds the real path
  // afterwards.
  int error_fd = mkostemp(error_template.data(), O_CLOEXEC);
  if (error_fd < 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("cannot create a file for the server's errors");
  }
  error_file_ = error_template;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With our copy of the write end closed, read reports end of file as soon as a failed server
  // exits, instead of waiting out the deadline.
  close(out[1]);
  close(error_fd);
  // The destructor does not run when a constructor throws, so each failure path cleans up by hand.
  if (rc != 0) {
    close(out[0]);
    std::filesystem::remove(error_file_);
    throw std::runtime_error("cannot start korvel-server");
  }

  // The one line it prints at start says where it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char c;
  while (start_line_.empty() || start_line_.back() != '\n') {
    pollfd fd{out[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Time out, end of file and error all leave the loop without a final newline, which the check
    // below takes as a failed start.
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0 || read(out[0], &c, 1) != 1) break;
    start_line_.push_back(c);
  }
  close(out[0]);
  auto colon = start_line_.rfind(':');
  if (colon == std::string::npos || start_line_.back() != '\n') {
    stop();
    std::string said = error_output();
    std::filesystem::remove(error_file_);
    throw std::runtime_error("korvel-server did not start: " + start_line_ + said);
  }
  port_ = static_cast<unsigned short>(std::stoi(start_line_.substr(colon + 1)));
}

std::optional<int> ServerProcess::stop(int seconds) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A death by signal is reported the way shells do it: SIGTERM is 15, so it gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return std::nullopt;
}

void ServerProcess::signal(int number) {
  // The guard matters because kill with -1 would signal every process this user may signal.
  if (pid_ > 0) kill(pid_, number);
}

std::string http_get(unsigned short port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // The request asks the server to close the connection, which ends the read loop. A silent
    // server ends it too, after 15 seconds, and what came so far is returned.
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) response.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return response;
}

int status_of(const std::string& response) {
  // "HTTP/1.1 " takes 9 characters and the code 3 more, hence the minimum of 12.
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

void ServerProcess::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::error_output() const {
  std::ifstream file(error_file_, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

ServerProcess::~ServerProcess() {
  // The child has to be gone before its errors are read, or reports written during its exit would
  // be lost.
  stop();
  // Passed on, so what the server said stays in the test's log.
  std::cerr << error_output();
  std::filesystem::remove(error_file_);
}

}  // namespace korvel::test
