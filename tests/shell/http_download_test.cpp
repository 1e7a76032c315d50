// Downloads against a small HTTP server on loopback that answers each path as the test says:
// a body, an error status, a body larger than the cap, or a few bytes and then silence.
#include "updates/http_download.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace korvel {
namespace {

struct Answer {
  int status = 200;
  std::string body;
  bool stall = false;    // sends the headers and half the body, then nothing more
  bool trickle = false;  // sends the headers, then one byte of the body every 100 ms
};

class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string last_request() {
    std::lock_guard guard(lock_);
    return last_request_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard guard(lock_);
      last_request_ = request;
    }
    const auto start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    const auto found = answers_.find(path);
    const Answer answer = found == answers_.end() ? Answer{404, "not here"} : found->second;
    const std::string head = "HTTP/1.1 " + std::to_string(answer.status) +
                             " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    if (answer.trickle) {
      ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      for (size_t i = 0; i < answer.body.size() && !stopping_; ++i) {
        if (::send(client, answer.body.data() + i, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    }
    const std::string sent = head + (answer.stall ? answer.body.substr(0, answer.body.size() / 2) : answer.body);
    ::send(client, sent.data(), sent.size(), MSG_NOSIGNAL);
    while (answer.stall && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::map<std::string, Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex lock_;
  std::string last_request_;
};

TEST(Download, BodiesStatusesCapsAndStalls) {
  LoopbackServer server({
      {"/package", {200, std::string(5000, 'p')}},
      {"/forbidden", {403, "no"}},
      {"/broken", {500, std::string(100000, 'e')}},
      {"/large", {200, std::string(20000, 'l')}},
      {"/stalled", {200, std::string(4000, 's'), true}},
  });
  const DownloadLimits limits{"application/octet-stream", 10000, std::chrono::seconds(2)};
  const struct {
    std::string path;
    std::string body;   // when it succeeds
    std::string error;  // when it fails ("" when any description will do)
  } cases[] = {
      {"/package", std::string(5000, 'p'), ""},
      {"/missing", "", "Download request failed with status: 404"},
      {"/forbidden", "", "Download request failed with status: 403"},
      {"/broken", "", "Download request failed with status: 500"},
      {"/large", "", "the download is larger than its limit of 10000 bytes"},
      {"/stalled", "", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.path);
    const auto started = std::chrono::steady_clock::now();
    const auto result = download(server.url(test.path), limits, "Korvel/test");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "never waits on";
    if (!test.body.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, test.body);
      EXPECT_NE(server.last_request().find("\r\nAccept: application/octet-stream\r\n"), std::string::npos);
      EXPECT_NE(server.last_request().find("\r\nUser-Agent: Korvel/test\r\n"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(result.ok());
    const auto& description = result.error();
    if (!test.error.empty()) {
      EXPECT_EQ(description, test.error);
    }
    EXPECT_FALSE(description.empty());
  }
  // Nothing listens here: the network's own description.
  const int closed_port = [] {
    LoopbackServer gone({});
    return std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }();
  const auto refused = download("http://127.0.0.1:" + std::to_string(closed_port) + "/x", limits, "Korvel/test");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  // Only web addresses.
  EXPECT_FALSE(download("file:///etc/hostname", limits, "Korvel/test").ok());
}

// A server that keeps sending, a byte at a time, never stalls long enough for the stall timeout:
// the overall limit ends the download all the same, and the person can stop it at any time.
TEST(Download, ATrickleEndsAtTheTimeLimitOrWhenCancelled) {
  const std::map<std::string, Answer> answers = {{"/slow", {200, std::string(100000, 't'), false, true}}};
  {
    LoopbackServer server(answers);
    const DownloadLimits limits{"application/octet-stream", 200000, std::chrono::seconds(2), std::chrono::seconds(3)};
    const auto result = download(server.url("/slow"), limits, "Korvel/test");
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  }
  {
    LoopbackServer server(answers);
    std::atomic<bool> cancelled = false;
    const DownloadLimits limits{"application/octet-stream", 200000, std::chrono::seconds(2), std::chrono::seconds(600),
                                &cancelled};
    std::thread person([&cancelled] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancelled = true;
    });
    const auto result = download(server.url("/slow"), limits, "Korvel/test");
    person.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), download_cancelled);
  }
}

}  // namespace
}  // namespace korvel
