#pragma once
// A small HTTP/1.1 server on loopback for the tests of the real program: answers scripted per
// path, a redirect to another server, a download that stops sending, and a request held open
// until the test lets it go. One thread per connection; every connection is closed after its
// answer, and everything ends with the server.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

struct Reply {
  enum class Kind { body, redirect, stall };
  Kind kind = Kind::body;
  int status = 200;
  std::string body;      // the body; for a stall, what is sent before it stops
  std::string location;  // for a redirect
};

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // http://127.0.0.1:PORT, or "" when it could not listen.
  const std::string& origin() const { return origin_; }

  // How the requests for `path` (without the query) are answered, in turn; the last answer
  // repeats. Paths without answers get 404.
  void answer(const std::string& path, std::vector<Reply> replies);

  // Requests for /hold wait while the server holds them (any origin may ask: the answer allows
  // cross-origin reads).
  void hold();
  void release();
  // Whether a request for /hold is waiting, within `limit`.
  bool wait_for_held(std::chrono::milliseconds limit);

  // Requests for `path` answered so far, and waiting until there are `count` of them.
  int answered(const std::string& path);
  bool wait_for_answered(const std::string& path, int count, std::chrono::milliseconds limit);

 private:
  void accept_loop();
  void serve(int connection);
  Reply next_reply(const std::string& path);
  void wait_while_held();
  bool stopping();

  int listener_ = -1;
  std::string origin_;
  std::thread acceptor_;

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool holding_ = false;
  int held_ = 0;
  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::string, size_t> next_;
  std::map<std::string, int> answered_;
  std::vector<std::thread> connections_;
};

}  // namespace korvel::testing
