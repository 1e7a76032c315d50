#pragma once
// The real korvel-cli in a test: started with its standard streams on pipes, its output read as
// it comes, every wait bounded, and killed at the end if it is still running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvel::test {

class CliProcess {
 public:
  explicit CliProcess(std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_CLI_BIN);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~CliProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    end_input();
    close(out_);
    close(err_);
  }

  // One line typed into the program.
  void say(const std::string& text) {
    std::string line = text + "\n";
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  void end_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Reads standard output until it holds a whole line, for at most ten seconds.
  std::string first_line() { return line_with(""); }

  // Reads standard output until a line holds `text`, for at most thirty seconds; that line.
  std::string line_with(const std::string& text) { return line_with_from(text, 0, nullptr); }

  // As line_with, from the line after the one the last next_line_with gave.
  std::string next_line_with(const std::string& text) { return line_with_from(text, next_, &next_); }

  // The same for standard error.
  std::string err_line_with(const std::string& text) { return read_until(err_, err_text_, text, 0, nullptr); }
  // All of standard output read so far.
  const std::string& out_text() const { return out_text_; }

  std::string line_with_from(const std::string& text, std::size_t from, std::size_t* after) {
    return read_until(out_, out_text_, text, from, after);
  }

  // Reads `fd` into `text_so_far` until a line after `from` holds `text`, for at most thirty
  // seconds; that line, with where the next one starts in `after`.
  static std::string read_until(int fd, std::string& text_so_far, const std::string& text, std::size_t from,
                                std::size_t* after) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto found = [&]() -> std::optional<std::string> {
      std::size_t start = from;
      for (auto end = text_so_far.find('\n', start); end != std::string::npos; end = text_so_far.find('\n', start)) {
        std::string line = text_so_far.substr(start, end - start);
        start = end + 1;
        if (line.find(text) != std::string::npos) {
          if (after) *after = start;
          return line;
        }
      }
      return std::nullopt;
    };
    while (!found() && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{fd, POLLIN, 0};
      char chunk[512];
      if (poll(&readable, 1, 50) > 0) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text_so_far.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return found().value_or("");
  }

  // Waits for the exit and returns its status (-1 after `limit`), with all of stderr.
  int wait(std::string& err, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int status = -1;
    for (auto i = limit / 10; i.count() > 0 && waitpid(pid_, &status, WNOHANG) != pid_; --i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      status = -1;
    }
    if (status != -1) pid_ = -1;
    char chunk[512];
    ssize_t n;
    err += err_text_;
    err_text_.clear();
    fcntl(err_, F_SETFL, O_NONBLOCK);
    while ((n = read(err_, chunk, sizeof chunk)) > 0) err.append(chunk, static_cast<std::size_t>(n));
    return status == -1 ? -1 : WEXITSTATUS(status);
  }

  void interrupt() { kill(pid_, SIGINT); }
  pid_t pid() const { return pid_; }

  // Every line written to standard output so far, once it is closed (after the exit).
  std::vector<std::string> all_lines() {
    line_with("\x01never\x02");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = out_text_.find('\n'); end != std::string::npos; end = out_text_.find('\n', start)) {
      lines.push_back(out_text_.substr(start, end - start));
      start = end + 1;
    }
    if (start < out_text_.size()) lines.push_back(out_text_.substr(start));
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_;
  std::size_t next_ = 0;
  std::string err_text_;
};

}  // namespace korvel::test
