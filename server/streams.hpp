#pragma once

// The byte streams a connection runs over, plain TCP or TLS over TCP, and what every session
// says when one of them fails.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <type_traits>

namespace korvel::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr std::size_t max_request_header = 8 * 1024;
inline constexpr std::size_t max_request_body = 16 * 1024;

template <class Stream>
inline constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

// Ends what this side sends: TLS's close_notify, or TCP's FIN. `keep` (the session) is held until
// the TLS shutdown is over, which the stream's deadline bounds.
template <class Stream, class Keep>
void shut_down_sending(Stream& stream, [[maybe_unused]] Keep keep) {
  if constexpr (is_tls<Stream>) {
    stream.async_shutdown([keep = std::move(keep)](beast::error_code) {});
  } else {
    beast::error_code ignored;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  }
}

// Whether `ec` is one of the ordinary ways a connection ends, which are not worth a line.
bool is_ordinary_end(beast::error_code ec);

// Logs a failed operation on a connection, unless it is one of the ordinary ways a connection
// ends.
void log_failure(beast::error_code ec, const char* what);

}  // namespace korvel::server
