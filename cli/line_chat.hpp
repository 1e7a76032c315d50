#pragma once
// The chat as a person at a terminal (or a program) has it: lines typed become TEXT messages (kept
// until the chat is open), the conversation (conversation.hpp) keeps the messages and tells what
// happens to them through the ChatOutput, and what isn't a message but should be known (a
// confirmed code, a declined file) comes out as a notice. The transport underneath is NativeChat.
#include "chat_output.hpp"
#include "conversation.hpp"
#include "file_transfers.hpp"
#include "native_chat.hpp"
#include "save_dir.hpp"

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
  // The chat ended, with its end reason; nothing is called after this.
  std::function<void(const std::string& reason)> ended;
};

class LineChat {
 public:
  // Files from the other side are saved in `save_dir` (which outlives this); without one, declined.
  LineChat(protocol::Role role, std::string room_id, protocol::ByteView secret, ChatOutput& output,
           ConversationOptions options, LineChatCallbacks callbacks, const SaveDir* save_dir = nullptr);

  void start(const protocol::SignalingMessage& ice_servers) { chat_.start(ice_servers); }
  void signal(const protocol::SignalingMessage& signal) { chat_.signal(signal); }
  // A line the person typed: a command (commands.hpp) or a text.
  void typed(std::string line);
  // A text: sent once the chat is open (kept until then).
  void say(std::string text);
  // Files to send, one after another once the chat is open.
  void send_files(const std::vector<std::string>& paths) { files_.queue(paths); }
  // What a program may ask for by message id once the chat is open; a failure says why not.
  Result<void> reply(const std::string& to, std::string_view text);
  Result<void> edit(const std::string& id, std::string_view text);
  Result<void> remove(const std::string& id);
  Result<void> react(const std::string& id, std::string_view emoji, std::optional<bool> on);
  // The person is done: a goodbye once open, else the end at once.
  void goodbye() { chat_.goodbye("ended"); }
  // The goodbye once no file is on its way either way any more (at once when none is).
  void goodbye_when_done();
  // Called once every file asked for so far has arrived or stopped, and none is arriving.
  void when_files_done(std::function<void()> done);
  // Own files that did not arrive (unreadable, too large, cancelled, declined).
  unsigned files_undelivered() const { return files_.undelivered(); }
  // Their files still arriving when the chat ended (nothing of them was kept).
  unsigned files_lost() const { return files_.lost(); }
  void tick();
  bool is_open() const { return chat_.is_open(); }

 private:
  void opened(const std::string& sas);
  void received(const protocol::Message& message);
  void send_text(const std::string& text);
  void verify();

  LineChatCallbacks callbacks_;
  ChatOutput& output_;
  Conversation conversation_;
  NativeChat chat_;
  FileTransfers files_;
  std::deque<std::string> unsent_;
};

}  // namespace korvel::cli
