// The signaling protocol and the website, checked against the real server over real sockets.

#include "busy_session.hpp"
#include "common/content_security_policy.hpp"
#include "ice_servers.hpp"
#include "random.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <zlib.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace korvel::test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A plain HTTP exchange on a fresh connection; returns the whole response, or with
// `until_closed` false only what came in the first read (for an answer that keeps it open).
std::string http_exchange(unsigned short port, const std::string& request, bool until_closed = true) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(socket, net::buffer(request));
  std::string response;
  beast::error_code ec;
  std::array<char, 4096> chunk;
  while (!ec) {
    std::size_t n = socket.read_some(net::buffer(chunk), ec);
    response.append(chunk.data(), n);
    if (!until_closed) break;
  }
  return response;
}

std::string get(unsigned short port, const std::string& target, const std::string& method = "GET") {
  return http_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nConnection: close\r\n\r\n");
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Everything the server sends on `socket` until it closes it, or "<open>" when it has not
// closed it within `limit`.
std::string read_until_closed(net::io_context& io, tcp::socket& socket, std::chrono::milliseconds limit) {
  std::string received;
  std::array<char, 4096> chunk;
  bool closed = false;
  std::function<void()> read_more = [&] {
    socket.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      received.append(chunk.data(), n);
      if (ec) {
        closed = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  io.restart();
  io.run_for(limit);
  if (closed) return received;
  socket.cancel();
  io.restart();
  io.run();
  return "<open>";
}

class Signaling : public ::testing::Test {
 protected:
  static inline std::unique_ptr<ServerProcess> server;
  // Every socket of the suite comes from 127.0.0.1, and together they start more chats than the
  // default budget of one address allows; the limit has tests of its own below.
  static void SetUpTestSuite() {
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--rate-burst", "1000"});
  }
  static void TearDownTestSuite() { server.reset(); }
  unsigned short port() { return server->port(); }
};

TEST_F(Signaling, StartLineSaysWhereItListens) {
  EXPECT_EQ(server->start_line(), "korvel-server listening on http://127.0.0.1:" + std::to_string(port()) + "\n");
}

TEST_F(Signaling, CreateGivesAFreshLowerCaseVersion4RoomAndTheIceList) {
  WsClient a(port()), b(port());
  a.send(R"({"type":"create","relay":false})");
  Json created = a.read();
  EXPECT_EQ(created.size(), 3u);
  EXPECT_EQ(created["iceServers"], Json::array());
  std::string first = created["roomId"];
  EXPECT_TRUE(server::is_room_id(first)) << first;
  EXPECT_NE(create_room(b), first);
}

TEST_F(Signaling, PairingThenSignalsBothWaysInOrderThenPeerLeft) {
  WsClient creator(port()), joiner(port());
  std::string room_id = create_room(creator);
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}, {"relay", false}});
  EXPECT_EQ(joiner.read(), (Json{{"type", "joined"}, {"iceServers", Json::array()}}));
  EXPECT_EQ(creator.read(), (Json{{"type", "peer-joined"}}));

  // Signals leave as they came: same value, same key order, same order.
  for (int i = 0; i < 30; ++i) {
    creator.send(R"({"type":"signal","signal":{"candidate":{"candidate":"c)" + std::to_string(i) +
                 R"(","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}}})");
  }
  joiner.send(R"({"signal":{"sdp":{"type":"answer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}},"type":"signal"})");
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(joiner.read_text(), R"({"type":"signal","signal":{"candidate":{"candidate":"c)" + std::to_string(i) +
                                      R"(","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}}})");
  }
  EXPECT_EQ(creator.read_text(),
            R"({"type":"signal","signal":{"sdp":{"type":"answer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}}})");

  joiner.close();
  EXPECT_EQ(creator.read(), (Json{{"type", "peer-left"}}));
  // The chat is over for the server: the socket goes too.
  EXPECT_EQ(creator.read_text(), "<closed 1000>");
}

TEST_F(Signaling, CreatorLeavingBeforeTheJoinMakesTheRoomUnavailable) {
  std::string room_id;
  {
    WsClient creator(port());
    room_id = create_room(creator);
    creator.close();
  }
  std::this_thread::sleep_for(100ms);
  WsClient joiner(port());
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(joiner.read(), (Json{{"type", "error"}, {"code", "unavailable"}}));
}

TEST_F(Signaling, CreatorHangingUpTellsTheJoiner) {
  WsClient creator(port()), joiner(port());
  joiner.send(Json{{"type", "join"}, {"roomId", create_room(creator)}});
  joiner.read();
  creator.read();
  creator.close();
  EXPECT_EQ(joiner.read(), (Json{{"type", "peer-left"}}));
}

TEST_F(Signaling, ARoomIsPairedOnce) {
  WsClient creator(port()), joiner(port()), late(port()), stranger(port());
  std::string room_id = create_room(creator);
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(joiner.read()["type"], "joined");
  late.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(late.read(), (Json{{"type", "error"}, {"code", "unavailable"}}));
  stranger.send(Json{{"type", "join"}, {"roomId", "00000000-0000-4000-8000-000000000000"}});
  EXPECT_EQ(stranger.read(), (Json{{"type", "error"}, {"code", "unavailable"}}));
}

TEST_F(Signaling, MalformedInputIsIgnoredAndTheSocketGoesOn) {
  WsClient client(port());
  for (const char* junk : {"", "not json", "42", "null", "true", "\"text\"", "[1,2]", R"({"type":7})",
                           R"({"type":"hello"})", R"({"type":"signal","signal":{}})", R"({"type":"joined"})"}) {
    client.send(std::string(junk));
  }
  client.send_binary(R"({"type":"create"})");  // binary never counts
  // The first answer is to the one well-formed request that follows.
  client.send(R"({"type":"create"})");
  EXPECT_EQ(client.read()["type"], "created");
}

TEST_F(Signaling, TextThatIsNotUtf8ClosesOnlyThatSocket) {
  WsClient broken(port()), other(port());
  broken.send(std::string("{\"type\":\"create\"\xff}"));
  EXPECT_EQ(broken.read_text(), "<closed 1007>");
  create_room(other);
}

TEST_F(Signaling, MessagesUpTo64KiBPassAndLargerOnesCloseWith1009) {
  WsClient creator(port()), joiner(port());
  joiner.send(Json{{"type", "join"}, {"roomId", create_room(creator)}});
  joiner.read();
  creator.read();
  std::string prefix = R"({"type":"signal","signal":{"x":")";
  std::string suffix = R"("}})";
  std::string fits = prefix + std::string(65536 - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(fits.size(), 65536u);
  creator.send(fits);
  EXPECT_EQ(joiner.read_text().size(), fits.size());

  creator.send(prefix + std::string(65537 - prefix.size() - suffix.size(), 'a') + suffix);
  EXPECT_EQ(creator.read_text(), "<closed 1009>");
  EXPECT_EQ(joiner.read(), (Json{{"type", "peer-left"}}));
}

TEST(SignalingLimits, AClientThatNeverReadsIsDroppedWithoutHarmingOthers) {
  // A budget far beyond the default, as an operator may set it: the queue's bound still holds.
  ServerProcess server({"--max-signal-bytes", "100000000", "--max-signals", "100000"});
  auto port = [&] { return server.port(); };
  WsClient creator(port()), joiner(port()), bystander_a(port()), bystander_b(port());
  joiner.send(Json{{"type", "join"}, {"roomId", create_room(creator)}});
  joiner.read();
  creator.read();
  // The joiner reads nothing from here on.
  std::string big = R"({"type":"signal","signal":{"x":")" + std::string(60000, 'z') + R"("}})";
  for (int i = 0; i < 400; ++i) creator.send(big);
  EXPECT_EQ(creator.read(), (Json{{"type", "peer-left"}}));
  // Everyone else is served as before.
  bystander_b.send(Json{{"type", "join"}, {"roomId", create_room(bystander_a)}});
  EXPECT_EQ(bystander_b.read()["type"], "joined");
}

TEST_F(Signaling, OnlyPagesThatMayRunTheChatOpenASocket) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  struct {
    std::string origin;  // empty: none sent, as from a program that is not a browser
    unsigned status;
  } cases[] = {
      {"", 101},
      {own, 101},
      {"korvel-app://localhost", 101},
      // It listens on loopback: a development page on localhost at its port.
      {"http://localhost:" + std::to_string(port()), 101},
      {"https://evil.example", 403},
      {"null", 403},
      {"http://127.0.0.1:1", 403},
  };
  for (const auto& c : cases) {
    std::string response = http_exchange(
        port(),
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n" +
            (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") + "\r\n",
        /*until_closed=*/c.status != 101);
    EXPECT_EQ(status_line(response), c.status == 101 ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden")
        << c.origin;
    if (c.status != 101) continue;
    // And a socket from that page goes on to a chat.
    WsClient client(port(), Reach{"", c.origin, "127.0.0.1"});
    create_room(client);
  }
}

TEST_F(Signaling, WebsiteServesPagesWithTheirPolicy) {
  std::string page = get(port(), "/");
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  // Exactly the one policy both programs build from, with the socket on the host asked for.
  std::string policy = content_security_policy({"ws://127.0.0.1:" + std::to_string(port())}, Framing::forbidden);
  EXPECT_NE(page.find("\r\nContent-Security-Policy: " + policy + "\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Referrer-Policy: no-referrer\r\n"), std::string::npos);
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  // Plain HTTP: a proxy in front speaks TLS and decides on HSTS.
  EXPECT_EQ(page.find("Strict-Transport-Security"), std::string::npos);

  std::string vendor = get(port(), "/vendor/qrcode.mjs");
  EXPECT_EQ(status_line(vendor), "HTTP/1.1 200 OK");
  EXPECT_NE(vendor.find("Content-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);

  std::string head = get(port(), "/", "HEAD");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(head.substr(head.find("\r\n\r\n")), "\r\n\r\n");

  EXPECT_EQ(status_line(get(port(), "/", "POST")), "HTTP/1.1 405 Method Not Allowed");
  for (const char* target :
       {"/no-such-page", "/../package.json", "/%2e%2e/package.json", "/..%2fpackage.json", "/vendor/../../package.json",
        "/vendor/%2e%2e/%2e%2e/package.json", "/ws", "/downloads/update.json", "/.git/HEAD"}) {
    std::string response = get(port(), target);
    EXPECT_EQ(status_line(response), "HTTP/1.1 404 Not Found") << target;
    EXPECT_NE(response.find("X-Content-Type-Options: nosniff"), std::string::npos) << target;
  }
}

// The value of one header of a response, or nothing.
std::optional<std::string> header_of(const std::string& response, const std::string& name) {
  const std::string head = response.substr(0, response.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Everything after the header block.
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

std::string fetch(unsigned short port, const std::string& target, const std::string& headers) {
  return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                                 headers + "Connection: close\r\n\r\n");
}

std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
  std::string out;
  std::array<char, 16384> chunk;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = chunk.size();
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Signaling, PageFilesGoCompressedWithValidatorsAndARevalidationCostsA304) {
  const std::string script = file_text(std::filesystem::path(KORVEL_SOURCE_DIR) / "public/modules/main.js");
  const std::string brotli = fetch(port(), "/modules/main.js", "Accept-Encoding: gzip, deflate, br\r\n");
  EXPECT_EQ(status_line(brotli), "HTTP/1.1 200 OK");
  EXPECT_EQ(header_of(brotli, "Content-Encoding"), "br");
  EXPECT_EQ(header_of(brotli, "Vary"), "Accept-Encoding");
  EXPECT_EQ(header_of(brotli, "Cache-Control"), "no-cache");
  EXPECT_LT(body_of(brotli).size(), script.size() / 2);
  const auto etag = header_of(brotli, "ETag");
  ASSERT_TRUE(etag);

  const std::string gzip = fetch(port(), "/modules/main.js", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(header_of(gzip, "Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(body_of(gzip)), script);
  const std::string plain = fetch(port(), "/modules/main.js", "");
  EXPECT_EQ(header_of(plain, "Content-Encoding"), std::nullopt);
  EXPECT_EQ(body_of(plain), script);
  EXPECT_NE(header_of(plain, "ETag"), etag) << "each coding is a representation of its own";

  // The revalidation a reload makes: nothing but headers, the policy among them.
  const std::string again =
      fetch(port(), "/modules/main.js", "Accept-Encoding: gzip, deflate, br\r\nIf-None-Match: " + *etag + "\r\n");
  EXPECT_EQ(status_line(again), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(header_of(again, "ETag"), etag);
  EXPECT_TRUE(header_of(again, "Content-Security-Policy"));
  EXPECT_EQ(header_of(again, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(body_of(again), "");
  EXPECT_EQ(status_line(fetch(port(), "/modules/main.js", "If-None-Match: \"stale\"\r\n")), "HTTP/1.1 200 OK");

  // Files that are not text get a validator from their size and date, and a 304 by either.
  const std::string icon = fetch(port(), "/icons/icon-192.png", "Accept-Encoding: br\r\n");
  EXPECT_EQ(header_of(icon, "Content-Encoding"), std::nullopt);
  const auto icon_etag = header_of(icon, "ETag");
  const auto modified = header_of(icon, "Last-Modified");
  ASSERT_TRUE(icon_etag && modified);
  EXPECT_EQ(status_line(fetch(port(), "/icons/icon-192.png", "If-None-Match: " + *icon_etag + "\r\n")),
            "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(status_line(fetch(port(), "/icons/icon-192.png", "If-Modified-Since: " + *modified + "\r\n")),
            "HTTP/1.1 304 Not Modified");

  // HEAD says what a GET would send.
  const std::string head = http_exchange(port(),
                                         "HEAD /modules/main.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br\r\n"
                                         "Connection: close\r\n\r\n");
  EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(body_of(brotli).size()));
  EXPECT_EQ(body_of(head), "");
}

TEST_F(Signaling, OversizedRequestHeadersAreRefused) {
  std::string response = http_exchange(
      port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'p') + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(response.find("200 OK"), std::string::npos);
  WsClient still_serving(port());
  create_room(still_serving);
}

// Servers with their own settings, one per case.

TEST(SignalingLimits, RoomThatWaitsTooLongExpires) {
  ServerProcess server({"--room-expiry", "1"});
  WsClient creator(server.port()), joiner(server.port());
  std::string room_id = create_room(creator);
  EXPECT_EQ(creator.read(), (Json{{"type", "error"}, {"code", "expired"}}));
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(joiner.read(), (Json{{"type", "error"}, {"code", "unavailable"}}));
}

TEST(SignalingLimits, FullServerIsBusy) {
  ServerProcess server({"--capacity", "1"});
  WsClient first(server.port()), second(server.port());
  create_room(first);
  second.send(R"({"type":"create"})");
  EXPECT_EQ(second.read(), (Json{{"type", "error"}, {"code", "busy"}}));
}

TEST(SignalingLimits, ASocketPastTheConnectionLimitIsToldBusyThenClosed) {
  ServerProcess server({"--max-connections", "1"});
  WsClient first(server.port());
  create_room(first);
  WsClient second(server.port());
  EXPECT_EQ(second.read_text(), R"({"type":"error","code":"busy"})");
  EXPECT_EQ(second.read_text(), "<closed 1013>");
  EXPECT_EQ(status_line(get(server.port(), "/")), "HTTP/1.1 503 Service Unavailable");

  // Once the place is free again the next client is served.
  first.close();
  std::this_thread::sleep_for(300ms);
  WsClient third(server.port());
  create_room(third);
}

TEST(SignalingLimits, BusyAnswersAreFewAndShort) {
  ServerProcess server({"--max-connections", "1"});
  WsClient first(server.port());
  create_room(first);
  net::io_context io;
  auto connect = [&] {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    return socket;
  };
  // Connections past the limit that never send a request take every busy answer.
  std::vector<tcp::socket> silent;
  for (std::size_t i = 0; i < server::max_busy_answers; ++i) silent.push_back(connect());
  std::this_thread::sleep_for(300ms);

  // One more is closed without a word.
  tcp::socket extra = connect();
  beast::error_code ignored;
  net::write(extra,
             net::buffer(std::string("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n")),
             ignored);
  EXPECT_EQ(read_until_closed(io, extra, 2s), "");

  // The silent ones are closed once their time is up, and the next one is answered again.
  auto start = std::chrono::steady_clock::now();
  for (auto& socket : silent) EXPECT_EQ(read_until_closed(io, socket, server::busy_answer_time + 3s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, server::busy_answer_time + 3s);
  WsClient later(server.port());
  EXPECT_EQ(later.read_text(), R"({"type":"error","code":"busy"})");
}

TEST(SignalingLimits, RateLimitCountsTheClientAddress) {
  ServerProcess server({"--rate-burst", "2", "--rate-per-minute", "0.01"});
  WsClient a(server.port()), b(server.port()), c(server.port());
  create_room(a);
  create_room(b);
  c.send(R"({"type":"create"})");
  EXPECT_EQ(c.read(), (Json{{"type", "error"}, {"code", "rate-limited"}}));
  // Without a trusted proxy, X-Forwarded-For changes nothing.
  WsClient forged(server.port(), "198.51.100.1");
  forged.send(R"({"type":"create"})");
  EXPECT_EQ(forged.read(), (Json{{"type", "error"}, {"code", "rate-limited"}}));
}

TEST(SignalingLimits, BehindATrustedProxyTheForwardedAddressCounts) {
  ServerProcess server({"--rate-burst", "1", "--rate-per-minute", "0.01", "--trusted-proxy", "127.0.0.0/8"});
  WsClient a(server.port(), "198.51.100.1"), b(server.port(), "198.51.100.1"),
      c(server.port(), "203.0.113.5, 198.51.100.2");
  create_room(a);
  b.send(R"({"type":"create"})");
  EXPECT_EQ(b.read(), (Json{{"type", "error"}, {"code", "rate-limited"}}));
  create_room(c);
}

TEST(SignalingLimits, OneAddressHoldsOnlySoManySockets) {
  ServerProcess server({"--max-sockets-per-address", "3"});
  std::vector<std::unique_ptr<WsClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<WsClient>(server.port()));
  create_room(*held[0]);
  // The next one from the same address is told why and closed; its pages still load, so the
  // page can say so.
  WsClient refused(server.port());
  EXPECT_EQ(refused.read_text(), R"({"type":"error","code":"rate-limited"})");
  EXPECT_EQ(refused.read_text(), "<closed 1013>");
  EXPECT_EQ(status_line(get(server.port(), "/")), "HTTP/1.1 200 OK");
  // Other addresses are served as before, and the sockets held keep working.
  WsClient elsewhere(server.port(), Reach{"", "", "127.0.0.2"});
  elsewhere.send(Json{{"type", "join"}, {"roomId", create_room(*held[1])}});
  EXPECT_EQ(elsewhere.read()["type"], "joined");
  EXPECT_EQ(held[1]->read()["type"], "peer-joined");
  // A place given back is free again.
  held[2]->close();
  std::this_thread::sleep_for(300ms);
  WsClient later(server.port());
  create_room(later);
}

TEST(SignalingLimits, OneAddressHoldsOnlySoManyConnections) {
  ServerProcess server({"--max-connections-per-address", "3"});
  net::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  }
  std::this_thread::sleep_for(300ms);
  // Connections that say nothing hold every place of their address: the next is turned away.
  EXPECT_EQ(status_line(get(server.port(), "/")), "HTTP/1.1 429 Too Many Requests");
  WsClient refused(server.port());
  EXPECT_EQ(refused.read_text(), R"({"type":"error","code":"rate-limited"})");
  // Another address is served as before; a place given back is free again.
  WsClient elsewhere(server.port(), Reach{"", "", "127.0.0.2"});
  create_room(elsewhere);
  idle.clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status_line(get(server.port(), "/")), "HTTP/1.1 200 OK");
}

TEST(SignalingLimits, SocketsThatAskForNoChatAreClosed) {
  ServerProcess server({"--handshake-timeout", "1"});
  WsClient silent(server.port()), refused(server.port()), waiting(server.port());
  refused.send(Json{{"type", "join"}, {"roomId", "00000000-0000-4000-8000-000000000000"}});
  EXPECT_EQ(refused.read(), (Json{{"type", "error"}, {"code", "unavailable"}}));
  std::string room_id = create_room(waiting);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_text(5s), "<closed 1008>");
  EXPECT_EQ(refused.read_text(5s), "<closed 1008>");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A creator waiting for its joiner is not silent: it asked for its chat.
  std::this_thread::sleep_for(1500ms);
  WsClient joiner(server.port());
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(joiner.read()["type"], "joined");
  EXPECT_EQ(waiting.read()["type"], "peer-joined");
}

TEST(SignalingLimits, AChatThatRanOutClosesItsSocket) {
  ServerProcess server({"--room-expiry", "1"});
  WsClient creator(server.port());
  create_room(creator);
  EXPECT_EQ(creator.read(), (Json{{"type", "error"}, {"code", "expired"}}));
  EXPECT_EQ(creator.read_text(), "<closed 1000>");
}

TEST(SignalingLimits, ASenderPastItsSignalBudgetIsCutOffAndItsPartnerToldItLeft) {
  ServerProcess server({"--max-signals", "10"});
  WsClient creator(server.port()), joiner(server.port());
  joiner.send(Json{{"type", "join"}, {"roomId", create_room(creator)}});
  ASSERT_EQ(joiner.read()["type"], "joined");
  ASSERT_EQ(creator.read()["type"], "peer-joined");
  std::string signal = R"({"type":"signal","signal":{"candidate":{"candidate":"c","sdpMid":"0"}}})";
  for (int i = 0; i < 40; ++i) creator.send(signal);
  EXPECT_EQ(creator.read_text(), R"({"type":"error","code":"signal-limit"})");
  EXPECT_EQ(creator.read_text(), "<closed 1000>");
  // The partner got the ten that fit, then hears that the other side left.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(joiner.read_text(), signal) << i;
  EXPECT_EQ(joiner.read(), (Json{{"type", "peer-left"}}));
  EXPECT_EQ(joiner.read_text(), "<closed 1000>");

  // A description far larger than any data-channel offer counts the same.
  WsClient second(server.port()), partner(server.port());
  partner.send(Json{{"type", "join"}, {"roomId", create_room(second)}});
  ASSERT_EQ(partner.read()["type"], "joined");
  ASSERT_EQ(second.read()["type"], "peer-joined");
  second.send(Json{{"type", "signal"}, {"signal", {{"sdp", {{"type", "offer"}, {"sdp", std::string(20000, 'v')}}}}}});
  EXPECT_EQ(second.read_text(), R"({"type":"error","code":"signal-limit"})");
  EXPECT_EQ(partner.read(), (Json{{"type", "peer-left"}}));
}

TEST(SignalingLimits, BehindATrustedProxyAnIpv6Slash64CountsAsOneAddress) {
  ServerProcess server({"--trusted-proxy", "127.0.0.1", "--rate-burst", "1", "--rate-per-minute", "0.01",
                        "--max-sockets-per-address", "2"});
  WsClient first(server.port(), "2001:db8:1:2::1"), same_network(server.port(), "2001:db8:1:2:ffff:ffff:ffff:ffff"),
      next_network(server.port(), "2001:db8:1:3::1");
  create_room(first);
  same_network.send(R"({"type":"create"})");
  EXPECT_EQ(same_network.read(), (Json{{"type", "error"}, {"code", "rate-limited"}}));
  create_room(next_network);
  // Two sockets of that /64 are open: a third is refused before it says anything.
  WsClient third(server.port(), "2001:db8:1:2:abcd::9");
  EXPECT_EQ(third.read_text(), R"({"type":"error","code":"rate-limited"})");
  EXPECT_EQ(third.read_text(), "<closed 1013>");
  // The proxy's own many connections are not one client's.
  WsClient through_proxy(server.port(), "198.51.100.1");
  create_room(through_proxy);
}

TEST(SignalingLimits, MalformedRequestsAreLoggedOnceAPerAddressInterval) {
  ServerProcess server;
  auto bad_request = [&](const char* from) {
    net::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(net::ip::make_address(from), 0));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    net::write(socket, net::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
    read_until_closed(io, socket, 5s);
  };
  for (int i = 0; i < 20; ++i) bad_request("127.0.0.1");
  bad_request("127.0.0.2");
  WsClient still_serving(server.port());
  create_room(still_serving);
  std::string errors = server.error_output();
  std::size_t lines = 0;
  for (auto at = errors.find("http read"); at != std::string::npos; at = errors.find("http read", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << errors;
}

TEST(SignalingLimits, RelayCredentialsFollowTheTurnRestConvention) {
  auto secret_file = std::filesystem::temp_directory_path() / ("korvel-turn-" + std::to_string(::getpid()));
  std::ofstream(secret_file) << "north-wind-42\n";
  ServerProcess server({"--stun", "stun:stun.example:3478", "--turn", "turn:turn.example:3478", "--turn-secret-file",
                        secret_file.string(), "--turn-ttl", "3600"});
  std::filesystem::remove(secret_file);
  const Json stun_only = Json::array({{{"urls", {"stun:stun.example:3478"}}}});
  WsClient creator(server.port()), joiner(server.port());
  creator.send(R"({"type":"create","relay":true})");
  Json created = creator.read();
  // A room alone buys no relay: the credential comes with the pairing.
  EXPECT_EQ(created["iceServers"], stun_only) << created.dump();

  joiner.send(Json{{"type", "join"}, {"roomId", created["roomId"]}, {"relay", false}});
  EXPECT_EQ(joiner.read()["iceServers"], stun_only);
  Json peer_joined = creator.read();
  ASSERT_EQ(peer_joined["type"], "peer-joined");
  ASSERT_EQ(peer_joined["iceServers"].size(), 2u) << peer_joined.dump();
  EXPECT_EQ(peer_joined["iceServers"][0], stun_only[0]);
  Json turn = peer_joined["iceServers"][1];
  EXPECT_EQ(turn["urls"], Json({"turn:turn.example:3478"}));

  // A joiner that asks for a relay gets its own with `joined`.
  WsClient second_creator(server.port()), relay_joiner(server.port());
  std::string room_id = create_room(second_creator);
  relay_joiner.send(Json{{"type", "join"}, {"roomId", room_id}, {"relay", true}});
  Json joined = relay_joiner.read();
  ASSERT_EQ(joined["iceServers"].size(), 2u) << joined.dump();
  EXPECT_NE(joined["iceServers"][1]["username"], turn["username"]);
  EXPECT_EQ(second_creator.read(), (Json{{"type", "peer-joined"}}));

  std::string username = turn["username"];
  auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos);
  long expiry = std::stol(username.substr(0, colon));
  long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(expiry, now + 3600, 5);
  // What coturn computes from its static-auth-secret for this username.
  unsigned char digest[20];
  unsigned int length = 0;
  HMAC(EVP_sha1(), "north-wind-42", 13, reinterpret_cast<const unsigned char*>(username.data()), username.size(),
       digest, &length);
  unsigned char encoded[32] = {};
  EVP_EncodeBlock(encoded, digest, 20);
  EXPECT_EQ(turn["credential"], std::string(reinterpret_cast<char*>(encoded)));
}

TEST(SignalingLifecycle, RunningOutOfDescriptorsPassesAndServiceResumes) {
#ifdef KORVEL_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own once the process has none left";
#endif
  // The hard limit keeps the server from raising its own; 48 leaves room for only a few sockets.
  ServerProcess server({}, {"/usr/bin/prlimit", "--nofile=48:48", "--"});
  std::vector<std::unique_ptr<tcp::socket>> hogs;
  net::io_context io;
  for (int i = 0; i < 80; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    hogs.push_back(std::move(socket));
  }
  std::this_thread::sleep_for(300ms);
  hogs.clear();
  // Once descriptors are free again, a new client is served as before.
  std::this_thread::sleep_for(300ms);
  WsClient client(server.port());
  create_room(client);
}

TEST(SignalingLifecycle, StopsCleanlyOnSigtermAndSaysGoodbyeToSockets) {
  ServerProcess server;
  WsClient client(server.port());
  create_room(client);
  std::thread stopper([&] { EXPECT_EQ(server.stop(), 0); });
  EXPECT_EQ(client.read_text(), "<closed 1001>");
  stopper.join();
}

TEST(SignalingLifecycle, StopsCleanlyWithAClientThatNeverAnswersTheCloseAndAnIdleHttpConnection) {
  ServerProcess server;
  // Two paired members that never read again, so neither answers the server's close frame.
  WsClient creator(server.port()), joiner(server.port());
  joiner.send(Json{{"type", "join"}, {"roomId", create_room(creator)}});
  ASSERT_EQ(joiner.read()["type"], "joined");
  ASSERT_EQ(creator.read()["type"], "peer-joined");
  // A keep-alive connection that got its page and then says nothing more.
  net::io_context io;
  beast::tcp_stream idle(io);
  idle.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  beast::http::request<beast::http::empty_body> request(beast::http::verb::get, "/", 11);
  request.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(idle, request);
  beast::http::response<beast::http::string_body> response;
  beast::flat_buffer idle_buffer;
  beast::http::read(idle, idle_buffer, response);
  ASSERT_EQ(response.result_int(), 200);
  ASSERT_TRUE(response.keep_alive());

  EXPECT_EQ(server.stop(), 0);
  std::string errors = server.error_output();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

// A release folder as scripts/release writes it, beside a secret and links that try to lead out.
class Downloads : public ::testing::Test {
 protected:
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("korvel-downloads-" + std::to_string(::getpid()));
  std::filesystem::path folder = root / "downloads";
  std::string deb = std::string("!<arch>\n\0\x01\xff binary", 18);

  void SetUp() override {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(folder / "old");
    write("downloads/update.json", R"({"version":"0.2.0"})");
    write("downloads/korvel_0.2.0_amd64.deb", deb);
    write("downloads/korvel-0.2.0-linux-x86_64.tar.gz", "\x1f\x8b gzip");
    write("downloads/korvel-0.2.0-linux-x86_64.tar.gz.minisig", "untrusted comment: x\n");
    write("downloads/old/update.json", "{}");
    write("downloads/.hidden.json", "{}");
    write("secret.txt", "secret");
    std::filesystem::create_symlink(root / "secret.txt", folder / "leak.txt");
    std::filesystem::create_directory_symlink(root, folder / "up");
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  void write(const char* name, const std::string& content) { std::ofstream(root / name, std::ios::binary) << content; }
};

TEST_F(Downloads, TheFolderServesTheManifestAndPackagesWithTheirTypesAndLengths) {
  ServerProcess server({"--downloads-dir", folder.string()});
  struct {
    const char* target;
    const char* type;
    std::string body;
  } cases[] = {
      {"/downloads/update.json", "application/json", R"({"version":"0.2.0"})"},
      {"/downloads/korvel_0.2.0_amd64.deb", "application/vnd.debian.binary-package", deb},
      {"/downloads/korvel-0.2.0-linux-x86_64.tar.gz", "application/gzip", "\x1f\x8b gzip"},
      {"/downloads/korvel-0.2.0-linux-x86_64.tar.gz.minisig", "text/plain; charset=utf-8", "untrusted comment: x\n"},
      {"/downloads/old/update.json", "application/json", "{}"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      std::string response = get(server.port(), c.target, method);
      EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << method << " " << c.target;
      EXPECT_NE(response.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos) << response;
      EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos)
          << response;
      EXPECT_NE(response.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << response;
      EXPECT_EQ(body_of(response), std::string(method) == "GET" ? c.body : "") << method << " " << c.target;
    }
  }
  // No listings, nothing hidden, nothing outside the folder, nothing but reading.
  for (const char* target :
       {"/downloads/", "/downloads", "/downloads/old", "/downloads/old/", "/downloads/.hidden.json",
        "/downloads/leak.txt", "/downloads/up/secret.txt", "/downloads/../secret.txt", "/downloads/%2e%2e/secret.txt",
        "/downloads/old/%2e%2e%2f%2e%2e%2fsecret.txt", "/downloads/..%5csecret.txt", "/downloads/update.json%00",
        "/downloads//update.json"})
    EXPECT_EQ(status_line(get(server.port(), target)), "HTTP/1.1 404 Not Found") << target;
  EXPECT_EQ(status_line(get(server.port(), "/downloads/update.json", "PUT")), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(status_line(get(server.port(), "/downloads/update.json", "DELETE")), "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(Downloads, WithoutTheOptionNothingIsServedThere) {
  ServerProcess server;
  for (const char* target : {"/downloads/update.json", "/downloads/korvel_0.2.0_amd64.deb", "/downloads/"})
    EXPECT_EQ(status_line(get(server.port(), target)), "HTTP/1.1 404 Not Found") << target;
}

TEST(SignalingLifecycle, ServesHttpsAndWssFromItsOwnCertificate) {
  auto dir = std::filesystem::temp_directory_path() / ("korvel-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost"
      " -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ServerProcess server({"--tls-cert", (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(server.start_line(),
            "korvel-server listening on https://127.0.0.1:" + std::to_string(server.port()) + "\n");

  net::io_context io;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_verify_mode(net::ssl::verify_none);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  beast::get_lowest_layer(ws).expires_after(5s);
  ws.next_layer().handshake(net::ssl::stream_base::client);
  ws.handshake("localhost", "/ws");
  ws.write(net::buffer(std::string(R"({"type":"create"})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(Json::parse(beast::buffers_to_string(buffer.data()))["type"], "created");

  // Serving TLS itself, it tells browsers to come back only that way.
  beast::ssl_stream<beast::tcp_stream> page(io, tls);
  beast::get_lowest_layer(page).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  beast::get_lowest_layer(page).expires_after(5s);
  page.handshake(net::ssl::stream_base::client);
  beast::http::request<beast::http::empty_body> request(beast::http::verb::get, "/", 11);
  request.set(beast::http::field::host, "localhost");
  beast::http::write(page, request);
  beast::http::response<beast::http::string_body> response;
  beast::flat_buffer page_buffer;
  beast::http::read(page, page_buffer, response);
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response[beast::http::field::strict_transport_security], "max-age=31536000");
}

// The samples of a Prometheus text: "name{labels}" to value. Every sample must follow a TYPE line
// of its family and parse as a number, or the test fails.
std::map<std::string, double> parse_metrics(const std::string& text) {
  std::map<std::string, double> samples;
  std::set<std::string> typed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      typed.insert(name);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    std::string key = line.substr(0, space);
    std::string family = key.substr(0, key.find('{'));
    EXPECT_TRUE(typed.contains(family)) << line;
    EXPECT_TRUE(std::all_of(family.begin(), family.end(), [](char c) { return std::isalnum(c) || c == '_'; })) << line;
    std::size_t used = 0;
    double value = std::stod(line.substr(space + 1), &used);
    EXPECT_EQ(used, line.size() - space - 1) << line;
    samples[key] = value;
  }
  return samples;
}

std::map<std::string, double> scrape(unsigned short port) {
  std::string response = get(port, "/metrics");
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
  EXPECT_NE(response.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  return parse_metrics(body_of(response));
}

// Waits for `condition`, checking often, for at most a few seconds.
bool soon(const std::function<bool()>& condition, std::chrono::seconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST(Operations, HealthAndReadinessAreAnsweredEvenToAFullAddressAndNeverLogged) {
  ServerProcess server({"--capacity", "1", "--max-connections-per-address", "1", "--log-events", "--log-addresses"});
  for (const char* method : {"GET", "HEAD"}) {
    std::string health = get(server.port(), "/healthz", method);
    EXPECT_EQ(status_line(health), "HTTP/1.1 200 OK") << health;
    EXPECT_NE(health.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << health;
    EXPECT_NE(health.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << health;
    EXPECT_EQ(body_of(health), std::string(method) == "GET" ? "ok\n" : "");
  }
  EXPECT_EQ(body_of(get(server.port(), "/readyz")), "ready\n");
  EXPECT_EQ(status_line(get(server.port(), "/readyz", "POST")), "HTTP/1.1 405 Method Not Allowed");
  {
    // One room fills the server, and the creator's socket fills its address.
    WsClient creator(server.port());
    create_room(creator);
    std::string ready = get(server.port(), "/readyz");
    EXPECT_EQ(status_line(ready), "HTTP/1.1 503 Service Unavailable") << ready;
    EXPECT_EQ(body_of(ready), "not ready: at capacity\n");
    std::string health = get(server.port(), "/healthz");
    EXPECT_EQ(status_line(health), "HTTP/1.1 200 OK") << health;
    EXPECT_EQ(body_of(health), "ok\n");
    EXPECT_EQ(status_line(get(server.port(), "/")), "HTTP/1.1 429 Too Many Requests");
  }
  EXPECT_TRUE(soon([&] { return body_of(get(server.port(), "/readyz")) == "ready\n"; }));
  // The page asked for while the address was full is the one refusal there was to tell.
  std::string log = server.error_output();
  EXPECT_EQ(log.find("healthz"), std::string::npos) << log;
  EXPECT_EQ(log.find("readyz"), std::string::npos) << log;
  auto refusals = [&] {
    std::size_t count = 0;
    for (auto at = log.find("event=rate-limited"); at != std::string::npos; at = log.find("event=rate-limited", at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(refusals(), 1u) << log;
}

TEST(Operations, MetricsAreOffUnlessAskedAndTheirCountersMoveWithAPairing) {
  {
    ServerProcess plain;
    EXPECT_EQ(status_line(get(plain.port(), "/metrics")), "HTTP/1.1 404 Not Found");
  }
  ServerProcess server({"--metrics"});
  auto before = scrape(server.port());
  for (const char* name :
       {"korvel_rooms_made_total", "korvel_pairings_total", "korvel_signal_messages_total", "korvel_signal_bytes_total",
        "korvel_connections", "korvel_signaling_sockets", "korvel_rooms{state=\"waiting\"}",
        "korvel_rooms{state=\"paired\"}", "korvel_signaling_errors_total{code=\"unavailable\"}",
        "korvel_rooms_ended_total{reason=\"peer-left\"}", "korvel_rate_limited_total{what=\"chat\"}",
        "korvel_refused_total{what=\"connection\",code=\"busy\"}", "process_resident_memory_bytes"})
    EXPECT_TRUE(before.contains(name)) << name;
  EXPECT_GT(before["process_resident_memory_bytes"], 1e5);
  EXPECT_EQ(before["korvel_ready"], 1);
  EXPECT_FALSE(before.contains("korvel_redis_up"));

  std::string room_id;
  {
    WsClient creator(server.port()), joiner(server.port());
    room_id = create_room(creator);
    EXPECT_EQ(scrape(server.port())["korvel_rooms{state=\"waiting\"}"], 1);
    joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
    ASSERT_EQ(joiner.read()["type"], "joined");
    ASSERT_EQ(creator.read()["type"], "peer-joined");
    const std::string offer = R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":"v=0"}}})";
    creator.send(offer);
    ASSERT_EQ(joiner.read()["type"], "signal");
    joiner.send(R"({"type":"signal","signal":{"candidate":{"candidate":""}}})");
    ASSERT_EQ(creator.read()["type"], "signal");
    auto paired = scrape(server.port());
    EXPECT_EQ(paired["korvel_rooms{state=\"waiting\"}"], 0);
    EXPECT_EQ(paired["korvel_rooms{state=\"paired\"}"], 1);
    EXPECT_EQ(paired["korvel_signaling_sockets"], 2);
    EXPECT_EQ(paired["korvel_pairings_total"] - before["korvel_pairings_total"], 1);
    EXPECT_EQ(paired["korvel_rooms_made_total"] - before["korvel_rooms_made_total"], 1);
    EXPECT_EQ(paired["korvel_signal_messages_total"] - before["korvel_signal_messages_total"], 2);
    EXPECT_GT(paired["korvel_signal_bytes_total"] - before["korvel_signal_bytes_total"], 40);
    joiner.close();
    EXPECT_EQ(creator.read()["type"], "peer-left");
  }
  {
    WsClient stranger(server.port());
    stranger.send(Json{{"type", "join"}, {"roomId", room_id}});
    EXPECT_EQ(stranger.read()["code"], "unavailable");
  }
  EXPECT_TRUE(soon([&] { return scrape(server.port())["korvel_signaling_sockets"] == 0; }));
  std::string text = body_of(get(server.port(), "/metrics"));
  auto after = parse_metrics(text);
  EXPECT_EQ(after["korvel_rooms{state=\"paired\"}"], 0);
  EXPECT_EQ(after["korvel_rooms_ended_total{reason=\"peer-left\"}"] -
                before["korvel_rooms_ended_total{reason=\"peer-left\"}"],
            1);
  EXPECT_EQ(after["korvel_signaling_errors_total{code=\"unavailable\"}"] -
                before["korvel_signaling_errors_total{code=\"unavailable\"}"],
            1);
  // Numbers only: no room, no address.
  EXPECT_EQ(text.find(room_id.substr(0, 8)), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
}

TEST(Operations, MetricsOnTheirOwnListenerAreNotOnTheMainOne) {
  ServerProcess server({"--metrics-listen", "127.0.0.1:0"});
  const std::string said = "korvel-server: metrics on http://127.0.0.1:";
  std::string log = server.error_output();
  auto at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  auto port = static_cast<unsigned short>(std::stoi(log.substr(at + said.size())));
  EXPECT_EQ(status_line(get(server.port(), "/metrics")), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(scrape(port).contains("korvel_pairings_total"));
  EXPECT_EQ(status_line(get(port, "/")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(get(port, "/metrics", "POST")), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(server.stop(), 0);
}

TEST(Operations, TheEventLogTellsEachEventWithoutAddressesOrWholeRoomIds) {
  for (bool addresses : {false, true}) {
    std::vector<std::string> args = {"--log-events", "--rate-burst", "3", "--rate-per-minute", "1"};
    if (addresses) args.push_back("--log-addresses");
    ServerProcess server(args);
    std::string room_id;
    {
      WsClient creator(server.port()), joiner(server.port()), stranger(server.port());
      room_id = create_room(creator);
      joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
      ASSERT_EQ(joiner.read()["type"], "joined");
      ASSERT_EQ(creator.read()["type"], "peer-joined");
      stranger.send(Json{{"type", "join"}, {"roomId", room_id}});
      EXPECT_EQ(stranger.read()["code"], "unavailable");
      WsClient late(server.port());
      late.send(Json{{"type", "create"}});
      EXPECT_EQ(late.read()["code"], "rate-limited");
      joiner.close();
      EXPECT_EQ(creator.read()["type"], "peer-left");
    }
    const std::string room = room_id.substr(0, 8);
    const std::string tail = addresses ? " address=127.0.0.1\n" : "\n";
    std::string log;
    for (const std::string& line :
         {"korvel-server: event=room-made room=" + room + tail, "korvel-server: event=paired room=" + room + tail,
          "korvel-server: event=refused what=chat code=unavailable" + tail,
          "korvel-server: event=rate-limited what=chat" + tail,
          "korvel-server: event=ended room=" + room + " reason=peer-left" + tail}) {
      EXPECT_TRUE(soon([&] { return (log = server.error_output()).find(line) != std::string::npos; }))
          << line << "in:\n"
          << log;
    }
    EXPECT_EQ(log.find(room_id.substr(0, 9)), std::string::npos) << log;
    if (!addresses) {
      EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
    }
  }
}

TEST(Operations, VersionAndAPortInUseAreSaidPlainly) {
  auto run = [](const std::string& args) {
    std::string command = std::string(KORVEL_SERVER_BIN) + " " + args + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    int status = ::pclose(pipe);
    return std::pair(WEXITSTATUS(status), output);
  };
  EXPECT_EQ(run("--version"), std::pair(0, std::string("korvel-server " KORVEL_VERSION "\n")));
  ServerProcess holder;
  auto [status, output] = run("--host 127.0.0.1 --port " + std::to_string(holder.port()));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output, "korvel-server: cannot listen on 127.0.0.1:" + std::to_string(holder.port()) +
                        ": the port is in use, perhaps by another server; choose another with --port\n");
}

// A certificate for `name` with its key, made by openssl in `dir`.
void make_certificate(const std::filesystem::path& dir, const std::string& name) {
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" + name + " -keyout " +
      (dir / "key.pem").string() + ".new -out " + (dir / "cert.pem").string() + ".new >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Put in place as a renewal tool does, each file whole.
  std::filesystem::rename(dir / "key.pem.new", dir / "key.pem");
  std::filesystem::rename(dir / "cert.pem.new", dir / "cert.pem");
}

// The common name of the certificate a new TLS connection to `port` is shown.
std::string served_name(unsigned short port) {
  net::io_context io;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_verify_mode(net::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  beast::get_lowest_layer(stream).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::get_lowest_layer(stream).expires_after(5s);
  stream.handshake(net::ssl::stream_base::client);
  X509* certificate = SSL_get1_peer_certificate(stream.native_handle());
  if (!certificate) return {};
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  X509_free(certificate);
  return name;
}

TEST(Operations, SighupTakesARenewedCertificateWithoutDroppingASocket) {
  auto dir = std::filesystem::temp_directory_path() / ("korvel-renew-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  make_certificate(dir, "first.example");
  ServerProcess server({"--tls-cert", (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()});
  EXPECT_EQ(served_name(server.port()), "first.example");

  net::io_context io;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_verify_mode(net::ssl::verify_none);
  auto open_socket = [&](websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    beast::get_lowest_layer(ws).expires_after(10s);
    ws.next_layer().handshake(net::ssl::stream_base::client);
    ws.handshake("localhost", "/ws");
  };
  auto read = [](websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  };
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> creator(io, tls);
  open_socket(creator);
  creator.write(net::buffer(std::string(R"({"type":"create"})")));
  std::string room_id = read(creator)["roomId"];

  make_certificate(dir, "second.example");
  server.signal(SIGHUP);
  EXPECT_TRUE(soon([&] { return server.error_output().find("korvel-server: reloaded") != std::string::npos; }))
      << server.error_output();
  EXPECT_EQ(served_name(server.port()), "second.example");

  // The socket opened before the reload pairs and carries signals as before.
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> joiner(io, tls);
  open_socket(joiner);
  joiner.write(net::buffer(Json{{"type", "join"}, {"roomId", room_id}}.dump()));
  EXPECT_EQ(read(joiner)["type"], "joined");
  EXPECT_EQ(read(creator)["type"], "peer-joined");
  creator.write(net::buffer(std::string(R"({"type":"signal","signal":{"candidate":{"candidate":""}}})")));
  EXPECT_EQ(read(joiner)["type"], "signal");

  // A broken renewal is refused and the certificate in use stays.
  std::ofstream(dir / "cert.pem") << "not a certificate\n";
  server.signal(SIGHUP);
  EXPECT_TRUE(soon([&] { return server.error_output().find("reload failed") != std::string::npos; }))
      << server.error_output();
  EXPECT_EQ(served_name(server.port()), "second.example");
  EXPECT_EQ(server.stop(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::test
