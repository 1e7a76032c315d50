#include "line_chat.hpp"

#include "creator_flow.hpp"

#include "protocol/transfer.hpp"

namespace korvel::cli {

LineChat::LineChat(protocol::Role role, std::string room_id, protocol::ByteView secret, LineChatCallbacks callbacks)
    : callbacks_(std::move(callbacks)),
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
  for (std::string& piece : texts_to_send(text, protocol::MAX_TEXT_LENGTH)) {
    auto id = protocol::random_id();
    if (!id) return;
    chat_.send(protocol::Text{*id, std::move(piece), std::nullopt, 0});
    if (!chat_.is_open()) return;
  }
}

void LineChat::opened(const std::string& sas) {
  // What this side can do, as every side says it first: padded blocks, and no calls (so the
  // other side shows no call buttons). The disappearing setting is the chat's start, 0 at 0.
  chat_.send(protocol::Settings{0, 0, std::vector<std::string>{"pad", "no-calls"}});
  // What was typed while connecting goes next, in order.
  while (!unsent_.empty() && chat_.is_open()) {
    std::string text = std::move(unsent_.front());
    unsent_.pop_front();
    send_text(text);
  }
  if (chat_.is_open() && callbacks_.opened) callbacks_.opened(sas);
}

void LineChat::received(const protocol::Message& message) {
  if (const auto* settings = std::get_if<protocol::Settings>(&message); settings && settings->disappear_after != 0) {
    callbacks_.notice(
        "The other person turned on disappearing messages; korvel-cli can\u2019t take back what it "
        "has printed.");
  } else if (std::holds_alternative<protocol::Verified>(message)) {
    callbacks_.notice("The other person confirmed that the codes match.");
  } else if (const auto* offer = std::get_if<protocol::FileOffer>(&message)) {
    // Declined at once, so the other side's card says so instead of waiting.
    callbacks_.notice("The other person sent a file, \u201c" + printable_line(protocol::safe_file_name(offer->name)) +
                      "\u201d; korvel-cli can\u2019t receive files yet, so it was declined.");
    chat_.send(protocol::FileCancel{offer->id});
  } else if (const auto* text = std::get_if<protocol::Text>(&message)) {
    callbacks_.text(text->text);
    // The other side's tick moves to delivered.
    chat_.send(protocol::Receipt{text->id});
  }
}

}  // namespace korvel::cli
