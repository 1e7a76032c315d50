#pragma once

// How each kind of session is started, seen without the session itself. A Beast session is heavy
// to compile (every asynchronous operation it runs is a template over its stream), and all of
// them in one unit took minutes and gigabytes. So each session type is compiled for each stream
// in a unit of its own (http_session_plain.cpp, websocket_session_tls.cpp, ...), and every other
// unit, one session handing its connection to the next included, sees only these declarations.

#include "hub.hpp"
#include "streams.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace korvel::server {

// Why a connection is turned away, in the words of a signaling socket and of a page.
struct Refusal {
  std::string_view code;
  http::status status;
  std::string_view text;
};

inline constexpr Refusal server_full{"busy", http::status::service_unavailable,
                                     "The server is busy; try again later.\n"};
inline constexpr Refusal address_full{"rate-limited", http::status::too_many_requests,
                                      "Too many connections from your network; try again later.\n"};

// Serves the website over one connection and hands a /ws upgrade to a WebSocket session.
// `address_slot` is the connection's place among the direct peer's, none when the peer is a
// trusted proxy. `peer_key` is the direct peer's address bucket.
template <class Stream>
void start_http_session(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot,
                        std::unique_ptr<AddressSlot> address_slot, std::string peer_key);

// Accepts the upgrade `request` and makes the socket a member of the hub.
template <class Stream>
void start_websocket_session(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> slot,
                             std::unique_ptr<AddressSlot> address_slot, std::unique_ptr<AddressSlot> socket_slot,
                             std::string client_key, http::request<http::string_body> request);

// Reads one request and answers it with `refusal`, then closes.
template <class Stream>
void start_busy_session(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> answer_slot, const Refusal& refusal,
                        std::string client_key);

// Answers `request`, already read by the session that refuses it, with `refusal`, then closes.
template <class Stream>
void answer_busy(Stream&& stream, Hub& hub, std::unique_ptr<ConnectionSlot> answer_slot, const Refusal& refusal,
                 std::string client_key, http::request<http::string_body> request);

}  // namespace korvel::server
