#pragma once
// The signaling client: one WebSocket to the server (ws:// or wss://, Beast over Asio, TLS with
// the system's trust store and host name checks), JSON objects in and out. Messages given before
// the socket opens wait and go out in order; a message whose turn comes after the socket closed
// is dropped. Every unasked close is reported once, a close asked for never. Runs on the caller's
// io_context: the callbacks are called there, and send() and close() may be called from any
// thread.
#include "common/result.hpp"
#include "protocol/signaling.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace korvel::protocol {

struct SignalingCallbacks {
  std::function<void(SignalingMessage)> on_message;
  std::function<void()> on_close;
};

struct SignalingOptions {
  // A PEM file of certificates to trust besides the system's, for a server with its own CA.
  std::string extra_ca_file;
  // Until the socket must be open (connect, TLS and WebSocket handshakes).
  std::chrono::milliseconds open_timeout{20000};
  std::string user_agent = "korvel-cli";
};

// A ws:// or wss:// address taken apart; a failure for anything else.
struct SocketAddress {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string target;  // path and query
};
Result<SocketAddress> parse_socket_url(std::string_view url);

class SignalingSession;

class SignalingClient {
 public:
  // Opens the socket at once; a bad address or TLS set-up is reported as a close, as a server
  // that can't be reached is.
  SignalingClient(boost::asio::io_context& io, std::string url, SignalingCallbacks callbacks,
                  SignalingOptions options = {});
  // Closes as close() does.
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // Sends one JSON text once the socket is open.
  void send(std::string text);
  // Closes the socket without reporting it: no callback runs once this has returned. Later sends
  // do nothing.
  void close();

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<SignalingSession> session_;
};

}  // namespace korvel::protocol
