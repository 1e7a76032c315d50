/*
 * Runs a named handler on a raw request and sends back its single answer, either bytes or JSON
 * text. dispatch keeps a second hold on the responder's Reply, so a handler that throws or drops
 * its responder is still answered. message_reply turns an answer into script message text, with
 * bytes as base64. handlers_ is read without a lock, so add must not overlap a dispatch on another
 * thread.
 */
#include "bridge/raw_commands.hpp"

#include "bridge/command_bridge.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

namespace korvel {

struct RawResponder::Reply {
  explicit Reply(Send to) : send(std::move(to)) {}
  ~Reply() { answer(RawReply{false, error_reply("the command ended without an answer")}); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void answer(RawReply reply) {
    // The first caller gets false and owns send from here on; later ones leave without touching
    // it.
    if (done.exchange(true)) return;
    auto sender = std::move(send);
    send = nullptr;
    sender(std::move(reply));
  }

  std::atomic<bool> done = false;
  Send send;
};

RawResponder::RawResponder(Send send) : reply_(std::make_shared<Reply>(std::move(send))) {}

void RawResponder::bytes(std::string body) {
  if (reply_) reply_->answer(RawReply{true, std::move(body)});
}

void RawResponder::resolve(const Json& result) {
  if (reply_) reply_->answer(RawReply{false, result_reply(result)});
}

void RawResponder::reject(std::string_view error) {
  if (reply_) reply_->answer(RawReply{false, error_reply(error)});
}

std::string encode_base64(std::string_view bytes) {
  static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters for each started group of three bytes, so 5 bytes give (5 + 2) / 3 * 4 = 8.
  // Starting from '=' leaves the padding in place wherever no letter is written.
  std::string text((bytes.size() + 2) / 3 * 4, '=');
  // Without the cast a byte above 127 could be negative and spoil the index into letters.
  const auto byte = [&bytes](std::size_t at) -> std::uint32_t { return static_cast<unsigned char>(bytes[at]); };
  std::size_t in = 0;
  std::size_t out = 0;
  for (; in + 3 <= bytes.size(); in += 3, out += 4) {
    // Bytes 1, 2, 3 make 0x010203, which splits into 0, 16, 8, 3 and gives "AQID".
    const std::uint32_t group = byte(in) << 16 | byte(in + 1) << 8 | byte(in + 2);
    text[out] = letters[group >> 18];
    text[out + 1] = letters[group >> 12 & 63];
    text[out + 2] = letters[group >> 6 & 63];
    text[out + 3] = letters[group & 63];
  }
  const std::size_t left = bytes.size() - in;
  if (left > 0) {
    // One byte 0xFF gives 63 and 48, so "/w=="; two bytes give three letters and one '='.
    const std::uint32_t group = byte(in) << 16 | (left == 2 ? byte(in + 1) << 8 : 0);
    text[out] = letters[group >> 18];
    text[out + 1] = letters[group >> 12 & 63];
    if (left == 2) text[out + 2] = letters[group >> 6 & 63];
  }
  return text;
}

std::string message_reply(const RawReply& reply) {
  // The base64 alphabet needs no escaping in a JSON string.
  if (reply.binary) return "{\"bytes\":\"" + encode_base64(reply.body) + "\"}";
  return reply.body;
}

void RawCommands::add(std::string name, RawHandler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

void RawCommands::dispatch(std::string_view name, RawRequest request, RawResponder::Send send) const {
  RawResponder responder(std::move(send));
  // Kept here, so that a handler which throws after taking its responder is still answered with
  // what went wrong rather than the generic text.
  const std::shared_ptr<RawResponder::Reply> reply = responder.reply_;
  const auto handler = handlers_.find(name);
  if (handler == handlers_.end()) return responder.reject("unknown command \"" + std::string(name) + "\"");
  try {
    handler->second(std::move(request), std::move(responder));
  } catch (const std::exception& error) {
    reply->answer(RawReply{false, error_reply(error.what())});
  } catch (...) {
    reply->answer(RawReply{false, error_reply("the command failed")});
  }
}

}  // namespace korvel
