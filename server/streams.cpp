#include "streams.hpp"

#include <iostream>

namespace korvel::server {

void log_failure(beast::error_code ec, const char* what) {
  // Ordinary ends of a connection are not worth a line.
  if (ec == net::error::operation_aborted || ec == websocket::error::closed || ec == beast::error::timeout ||
      ec == http::error::end_of_stream || ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
      ec == net::error::connection_reset || ec == net::error::broken_pipe || ec == net::error::not_connected)
    return;
  std::cerr << "korvel-server: " << what << ": " << ec.message() << "\n";
}

}  // namespace korvel::server
