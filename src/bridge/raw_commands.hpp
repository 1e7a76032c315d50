#pragma once
// Commands whose argument is a raw body rather than a JSON record: the page posts the bytes to the
// app origin with a header naming what they belong to, and gets back either bytes or the same
// {"result": ...} / {"error": ...} answer as the other commands. Script messages cannot carry
// binary data in this web view, and base64 would cost the page CPU on every byte of a chat's
// traffic, which is what bounds its speed.
//
// Answers in bytes are the exception. WebKit hands a response body to the page 8,192 bytes at a
// time, each piece its own message between the processes (and each in shared memory of its own),
// which costs far more than base64: a command that posts nothing (a receive) may therefore come
// as a script message instead, and its bytes go back as base64 text (see CommandBridge).
#include "json/strict_json.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

// The header of a raw request that names the connection its bytes belong to. The page's bridge
// sends it under the same name.
inline constexpr std::string_view peer_header = "x-rtc-peer";

struct RawRequest {
  std::string peer;  // the peer_header, empty when absent
  std::string body;  // the bytes as posted
};

struct RawReply {
  bool binary = false;  // body is bytes (application/octet-stream), else JSON text
  std::string body;
};

// Carries the one answer of a raw command; the same promises as Responder: move-only, usable from
// any thread, the first answer wins, and dropping it unanswered still answers with an error.
class RawResponder {
 public:
  using Send = std::function<void(RawReply reply)>;

  explicit RawResponder(Send send);
  RawResponder(RawResponder&&) noexcept = default;
  RawResponder& operator=(RawResponder&&) noexcept = default;
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;
  ~RawResponder() = default;

  void bytes(std::string body);
  void resolve(const Json& result);
  void reject(std::string_view error);

 private:
  friend class RawCommands;
  struct Reply;
  std::shared_ptr<Reply> reply_;
};

using RawHandler = std::function<void(RawRequest request, RawResponder responder)>;

// Standard base64 (RFC 4648, section 4) with padding.
std::string encode_base64(std::string_view bytes);

// A raw command's answer as the text of a script message reply: bytes as {"bytes": BASE64}, any
// other answer as it stands ({"result": ...} or {"error": ...}).
std::string message_reply(const RawReply& reply);

class RawCommands {
 public:
  // The largest body any raw command takes; a longer one is refused before it is read whole.
  static constexpr std::size_t max_body = 16 * 1024 * 1024;

  void add(std::string name, RawHandler handler);

  // Runs the named command; unknown names, and anything a handler throws, are answered with an
  // error. `send` receives exactly one reply.
  void dispatch(std::string_view name, RawRequest request, RawResponder::Send send) const;

 private:
  std::map<std::string, RawHandler, std::less<>> handlers_;
};

}  // namespace korvel
