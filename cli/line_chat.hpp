#pragma once
// The chat as a person at a terminal has it: lines typed become TEXT messages (kept until the chat
// is open), the other side's texts come out one a line and are answered with a RECEIPT, and what
// isn't a message but should be known (a setting, a confirmed code, a declined file) comes out as
// a notice. The transport underneath is NativeChat.
#include "native_chat.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace korvel::cli {

struct LineChatCallbacks {
  // A signal for the other side, to go out as a `signal` message.
  std::function<void(protocol::SignalingMessage signal)> send_signal;
  // The chat opened: the verification code both sides show.
  std::function<void(const std::string& sas)> opened;
  // A text from the other side.
  std::function<void(const std::string& text)> text;
  // Something the person should know that isn't a message: a declined file, a setting.
  std::function<void(const std::string& notice)> notice;
  // The chat ended, with its end reason; nothing is called after this.
  std::function<void(const std::string& reason)> ended;
};

class LineChat {
 public:
  LineChat(protocol::Role role, std::string room_id, protocol::ByteView secret, LineChatCallbacks callbacks);

  void start(const protocol::SignalingMessage& ice_servers) { chat_.start(ice_servers); }
  void signal(const protocol::SignalingMessage& signal) { chat_.signal(signal); }
  // A line the person typed: sent once the chat is open (kept until then).
  void say(std::string text);
  // The person is done: a goodbye once open, else the end at once.
  void goodbye() { chat_.goodbye("ended"); }
  void tick() { chat_.tick(); }
  bool is_open() const { return chat_.is_open(); }

 private:
  void opened(const std::string& sas);
  void received(const protocol::Message& message);
  void send_text(const std::string& text);

  LineChatCallbacks callbacks_;
  NativeChat chat_;
  std::deque<std::string> unsent_;
};

}  // namespace korvel::cli
