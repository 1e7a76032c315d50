#include "line_chat.hpp"

#include "creator_flow.hpp"

#include "protocol/transfer.hpp"

#include <chrono>

namespace korvel::cli {

namespace {

WallTime wall_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

LineChat::LineChat(protocol::Role role, std::string room_id, protocol::ByteView secret, ChatOutput& output,
                   ConversationOptions options, LineChatCallbacks callbacks)
    : callbacks_(std::move(callbacks)),
      output_(output),
      conversation_(role, options, output, [this](const protocol::Message& message) { chat_.send(message); }),
      chat_(
          role, std::move(room_id), secret,
          NativeChatCallbacks{[this](protocol::SignalingMessage signal) { callbacks_.send_signal(std::move(signal)); },
                              [this](const std::string& sas) { opened(sas); },
                              [this](const protocol::Message& message) { received(message); }, nullptr,
                              [this](const std::string& reason) {
                                auto ended = std::move(callbacks_.ended);
                                callbacks_ = {};
                                if (ended) ended(reason);
                              }}) {}

void LineChat::say(std::string text) {
  if (chat_.has_ended()) return;
  if (!chat_.is_open()) {
    unsent_.push_back(std::move(text));
    return;
  }
  send_text(text);
}

void LineChat::send_text(const std::string& text) {
  auto sent = conversation_.say(text, std::nullopt, wall_now());
  if (!sent) output_.command_error(sent.error());
}

namespace {

Result<void> not_open() { return Failure{"the chat isn\u2019t open"}; }

}  // namespace

Result<void> LineChat::reply(const std::string& to, std::string_view text) {
  if (!chat_.is_open()) return not_open();
  auto sent = conversation_.say(text, to, wall_now());
  if (!sent) return Failure{sent.error()};
  return {};
}

Result<void> LineChat::edit(const std::string& id, std::string_view text) {
  if (!chat_.is_open()) return not_open();
  return conversation_.edit(id, text, wall_now());
}

Result<void> LineChat::remove(const std::string& id) {
  if (!chat_.is_open()) return not_open();
  return conversation_.remove(id);
}

Result<void> LineChat::react(const std::string& id, std::string_view emoji, std::optional<bool> on) {
  if (!chat_.is_open()) return not_open();
  return conversation_.react(id, emoji, on);
}

void LineChat::tick() {
  chat_.tick();
  if (!chat_.has_ended()) conversation_.tick(wall_now());
}

void LineChat::opened(const std::string& sas) {
  // What this side can do, as every side says it first.
  conversation_.opened();
  output_.opened(sas);
  // What was typed while connecting goes next, in order.
  while (!unsent_.empty() && chat_.is_open()) {
    std::string text = std::move(unsent_.front());
    unsent_.pop_front();
    send_text(text);
  }
  if (chat_.is_open() && callbacks_.opened) callbacks_.opened(sas);
}

void LineChat::received(const protocol::Message& message) {
  if (std::holds_alternative<protocol::Verified>(message)) {
    output_.notice("The other person confirmed that the codes match.");
  } else if (const auto* offer = std::get_if<protocol::FileOffer>(&message)) {
    // Declined at once, so the other side's card says so instead of waiting.
    output_.notice("The other person sent a file, \u201c" + printable_line(protocol::safe_file_name(offer->name)) +
                   "\u201d; korvel-cli can\u2019t receive files yet, so it was declined.");
    chat_.send(protocol::FileCancel{offer->id});
  } else {
    conversation_.receive(message, wall_now());
  }
}

}  // namespace korvel::cli
