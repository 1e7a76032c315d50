/*
 * Accepts connections on one thread and answers each on a thread of its own, which reads the
 * request's target, picks the scripted reply for its path and closes the socket. One mutex guards
 * the scripts, the counters and the flags. One condition variable, signalled on each change that a
 * waiter looks for, connects the test's waits with the requests in progress. Ending the server
 * sets the stop flag, wakes the held requests, joins the acceptor and only then joins the
 * connection threads.
 */
#include "test_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace korvel::testing {

namespace {

bool send_all(int connection, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into an error return, where SIGPIPE would otherwise end the test process.
    const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The request's target up to the end of its head, or "" when none came within 10 s.
std::string read_target(int connection) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The head may arrive in pieces, so the bytes are gathered until the blank line. The size and
  // the time are both bounded, and the short poll lets the deadline be looked at about every 100
  // ms.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024 &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd readable{connection, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    head.append(buffer, static_cast<size_t>(n));
  }
  // The target lies between the first two spaces: "GET /a?x=1 HTTP/1.1" gives "/a?x=1". Without a
  // second space the result is empty.
  const auto start = head.find(' ');
  const auto end = start == std::string::npos ? start : head.find(' ', start + 1);
  return end == std::string::npos ? std::string() : head.substr(start + 1, end - start - 1);
}

std::string status_line(int status) {
  const char* reason = status == 200 ? "OK" : status == 302 ? "Found" : status == 404 ? "Not Found" : "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

}  // namespace

TestHttpServer::TestHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system picks a free one at bind, and getsockname then writes it
  // into `address`. If a step fails, the origin stays empty and no acceptor starts.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  origin_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard guard(lock_);
    // Set under the lock so that a held request cannot test the flag, miss the change and then
    // sleep through the notification.
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor sees the flag within about one poll of 100 ms. The listener is closed only after
  // that, as the acceptor still uses it.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  // No new connection thread starts once the acceptor has ended.
  for (auto& connection : connections_) connection.join();
}

bool TestHttpServer::stopping() {
  std::lock_guard guard(lock_);
  return stopping_;
}

void TestHttpServer::accept_loop() {
  while (!stopping()) {
    pollfd incoming{listener_, POLLIN, 0};
    // Polling with a limit, where a blocking accept would not return, lets the loop look at the
    // stop flag again when no client comes.
    if (::poll(&incoming, 1, 100) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard guard(lock_);
    connections_.emplace_back([this, connection] {
      serve(connection);
      ::close(connection);
    });
  }
}

void TestHttpServer::answer(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard guard(lock_);
  replies_[path] = std::move(replies);
  // A new script for a path starts from its first reply, however many were used before. The count
  // of answered requests is left as it was.
  next_[path] = 0;
}

Reply TestHttpServer::next_reply(const std::string& path) {
  std::lock_guard guard(lock_);
  const auto found = replies_.find(path);
  // A path given an empty list is treated like one never scripted. This also keeps the `size() -
  // 1` below from wrapping around.
  if (found == replies_.end() || found->second.empty()) return Reply{Reply::Kind::body, 404, "not here", ""};
  size_t& next = next_[path];
  // With two replies, requests 1, 2 and 3 get indexes 0, 1 and 1. The reply is copied, as the
  // script may be replaced once the lock is released.
  const Reply reply = found->second[std::min(next, found->second.size() - 1)];
  ++next;
  return reply;
}

void TestHttpServer::hold() {
  std::lock_guard guard(lock_);
  holding_ = true;
}

void TestHttpServer::release() {
  {
    std::lock_guard guard(lock_);
    holding_ = false;
  }
  changed_.notify_all();
}

bool TestHttpServer::wait_for_held(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [this] { return held_ > 0; });
}

// The request is counted before it waits, and that change is announced for `wait_for_held`. When
// the server is not holding, the condition is already true and the request passes straight
// through.
void TestHttpServer::wait_while_held() {
  std::unique_lock guard(lock_);
  ++held_;
  changed_.notify_all();
  changed_.wait(guard, [this] { return !holding_ || stopping_; });
  --held_;
}

int TestHttpServer::answered(const std::string& path) {
  std::lock_guard guard(lock_);
  // Looking up a path that was never requested adds it with a count of 0.
  return answered_[path];
}

bool TestHttpServer::wait_for_answered(const std::string& path, int count, std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] { return answered_[path] >= count; });
}

void TestHttpServer::serve(int connection) {
  const std::string target = read_target(connection);
  if (target.empty()) return;
  // Scripts and counters are keyed by the path alone: "/a?x=1" counts as "/a".
  const std::string path = target.substr(0, target.find('?'));
  // Runs after the reply has been sent, so a test woken by `wait_for_answered` knows that the
  // server has finished sending. The lock is released before the notification, so that a woken
  // thread can take it at once.
  const auto done = [&] {
    {
      std::lock_guard guard(lock_);
      ++answered_[path];
    }
    changed_.notify_all();
  };
  const std::string common = "Connection: close\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n";
  if (path == "/hold") {
    wait_while_held();
    send_all(connection, status_line(200) + common + "Content-Length: 0\r\n\r\n");
    return done();
  }
  const Reply reply = next_reply(path);
  switch (reply.kind) {
    case Reply::Kind::body:
      send_all(connection, status_line(reply.status) + common + "Content-Type: application/octet-stream\r\n" +
                               "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
      return done();
    case Reply::Kind::redirect:
      send_all(connection, status_line(302) + common + "Location: " + reply.location + "\r\nContent-Length: 0\r\n\r\n");
      return done();
    // A stalled body of 3 bytes is announced as 301, and an empty one as 1, so the client is left
    // expecting more in either case.
    case Reply::Kind::stall: {
      // A length far beyond what is sent, then silence until the client gives up or the test ends.
      send_all(connection, status_line(200) + common + "Content-Type: application/octet-stream\r\n" +
                               "Content-Length: " + std::to_string(reply.body.size() * 100 + 1) + "\r\n\r\n" +
                               reply.body);
      // Counted already here, since the connection may stay open until the end of the test.
      done();
      while (!stopping()) {
        pollfd closed{connection, POLLIN, 0};
        // Anything the client still sends is read and dropped. A result of 0 or less means that it
        // closed the connection or that the connection failed.
        if (::poll(&closed, 1, 100) > 0) {
          char buffer[256];
          if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;
        }
      }
      return;
    }
  }
}

}  // namespace korvel::testing
