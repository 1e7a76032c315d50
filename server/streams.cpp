/*
 * Sorts connection errors into ordinary endings, which stay silent, and the rest, which go to
 * stderr as one line naming the operation that failed.
 */
#include "streams.hpp"

#include <iostream>

namespace korvel::server {

bool is_ordinary_end(beast::error_code ec) {
  // operation_aborted is what pending operations report once this side closes the socket.
  return ec == net::error::operation_aborted || ec == websocket::error::closed || ec == beast::error::timeout ||
         ec == http::error::end_of_stream || ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe || ec == net::error::not_connected;
}

void log_failure(beast::error_code ec, const char* what) {
  if (is_ordinary_end(ec)) return;
  std::cerr << "korvel-server: " << what << ": " << ec.message() << "\n";
}

}  // namespace korvel::server
