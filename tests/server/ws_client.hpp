#pragma once

// One person's signaling socket, for the tests that talk to real korvel-server processes.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace korvel::test {

using Json = nlohmann::ordered_json;

// How a socket reaches the server: from which loopback address, through what proxy header, from
// what page. Empty fields are left out of the request.
struct Reach {
  std::string forwarded_for;
  std::string origin;
  std::string from = "127.0.0.1";
};

// One person's socket to /ws. Reads wait at most a few seconds (plenty on a loaded machine) so a
// broken server fails the test instead of hanging it.
class WsClient {
  using tcp = boost::asio::ip::tcp;

 public:
  explicit WsClient(unsigned short port, std::string forwarded_for = "")
      : WsClient(port, Reach{forwarded_for, "", "127.0.0.1"}) {}

  WsClient(unsigned short port, const Reach& reach) {
    auto& socket = boost::beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(boost::asio::ip::make_address(reach.from), 0));
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(
        boost::beast::websocket::stream_base::decorator([reach](boost::beast::websocket::request_type& request) {
          if (!reach.forwarded_for.empty()) request.set("X-Forwarded-For", reach.forwarded_for);
          if (!reach.origin.empty()) request.set(boost::beast::http::field::origin, reach.origin);
        }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void send(const char* text) { send(std::string(text)); }
  void send(const Json& message) { send(message.dump()); }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }

  // The next text message, or the error that ended the socket instead.
  std::string read_text(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    boost::beast::flat_buffer buffer;
    bool done = false;
    ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) {
      done = true;
      error_ = ec;
    });
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      boost::beast::get_lowest_layer(ws_).cancel();
      io_.restart();
      io_.run();
      return "<timeout>";
    }
    if (error_) return "<closed " + std::to_string(ws_.reason().code) + ">";
    return boost::beast::buffers_to_string(buffer.data());
  }
  Json read(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::string text = read_text(timeout);
    Json message = Json::parse(text, nullptr, false);
    EXPECT_FALSE(message.is_discarded()) << text;
    return message;
  }

  void close() { ws_.close(boost::beast::websocket::close_code::normal); }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  boost::beast::error_code error_;
};

inline std::string create_room(WsClient& creator, bool relay = false) {
  creator.send(Json{{"type", "create"}, {"relay", relay}});
  Json created = creator.read();
  EXPECT_EQ(created["type"], "created") << created.dump();
  return created.value("roomId", "");
}

}  // namespace korvel::test
