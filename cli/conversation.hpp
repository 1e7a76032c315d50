#pragma once
// The conversation as the chat's controller keeps it, for a peer without a window: every message
// of the chat by id, so that replies can be quoted and edits, deletions, reactions and receipts
// be told against what they change; the other side's texts answered with a receipt; the
// disappearing setting both sides share (a message goes with the expiry in force on its sender's
// side, and is forgotten here when it runs out); read receipts and typing, shown only when the
// person asked for them. Pure logic: time is passed in, messages leave through `send` and what
// the person should see through a ChatOutput. File messages are the file transfer's; it may
// remember them here so that a reply to a file quotes it.
#include "chat_output.hpp"

#include "common/result.hpp"
#include "protocol/connection.hpp"
#include "protocol/messages.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

// An own text may be edited while younger than this; theirs is taken while at most this old here.
inline constexpr WallTime EDIT_WINDOW_MS = 15 * 60 * 1000;
inline constexpr WallTime EDIT_ACCEPT_MS = 16 * 60 * 1000;
// The other side's typing lapses after this unless renewed.
inline constexpr WallTime TYPING_DISPLAY_MS = 6000;
// A quote's snippet is at most this many UTF-16 code units.
inline constexpr std::size_t SNIPPET_UNITS = 120;

struct ConversationOptions {
  bool delivered = false;      // tell when an own message reached the other side
  bool read_receipts = false;  // read receipts both ways: the other side sees what was shown here, and this side
                               // is told what they saw (when they give read receipts too)
  bool typing = false;         // tell when the other side is typing
};

enum class MessageKind { text, image, audio, file };

class Conversation {
 public:
  using Send = std::function<void(const protocol::Message& message)>;

  Conversation(protocol::Role role, ConversationOptions options, ChatOutput& output, Send send);

  // What this side says first once the chat is open: its features (padded blocks, edits, read
  // receipts, no calls) and the chat's start setting, 0 at version 0.
  void opened();

  // A text of this side, cut into as many texts as its length needs; only the first is the
  // reply. The id of each text that went out; a failure when the reply names no message.
  Result<std::vector<std::string>> say(std::string_view text, std::optional<std::string> reply_to, WallTime now);
  // Changes the text of an own text message, younger than 15 minutes, when the other side takes
  // edits. The same text again changes nothing.
  Result<void> edit(const std::string& id, std::string_view text, WallTime now);
  // Deletes an own message for both sides.
  Result<void> remove(const std::string& id);
  // Puts this side's reaction on a message of either side, or takes it back; without `on`, it
  // turns the reaction over.
  Result<void> react(const std::string& id, std::string_view emoji, std::optional<bool> on);

  // Each message the other side sent (file messages excepted), in order.
  void receive(const protocol::Message& message, WallTime now);
  // Runs the disappearing timers and the lapse of the typing signal.
  void tick(WallTime now);

  // For the file transfer: a file message of either side, so that quotes of it work and it
  // disappears in time. `text` is the caption, `name` the file's name.
  void remember(const std::string& id, bool mine, MessageKind kind, std::string text, std::string name, int expires_in,
                WallTime now);
  bool knows(const std::string& id) const { return messages_.contains(id); }
  std::optional<Quote> quote_for(const std::optional<std::string>& id) const;
  // The setting in force for new messages of this side, in seconds (0 is off).
  int disappear_after() const { return disappear_after_; }
  // Whether the other side announced a feature.
  bool peer_has(std::string_view feature) const;

 private:
  struct Record {
    bool mine = false;
    MessageKind kind = MessageKind::text;
    std::string text;
    std::string name;
    WallTime at = 0;
    std::optional<WallTime> expires_at;
    bool deleted = false;
    std::set<std::string> my_reactions;
    std::set<std::string> their_reactions;
  };

  Record& add(const std::string& id, bool mine, MessageKind kind, std::string text, int expires_in, WallTime now);
  void apply_settings(const protocol::Settings& settings);
  bool receipts_work() const;
  void show_typing(bool typing, WallTime now);

  protocol::Role role_;
  ConversationOptions options_;
  ChatOutput& output_;
  Send send_;
  std::map<std::string, Record> messages_;
  std::vector<std::string> peer_features_;
  int disappear_after_ = 0;
  std::uint32_t version_ = 0;
  bool peer_read_receipts_ = false;
  std::string last_seen_sent_;
  bool typing_shown_ = false;
  WallTime typing_until_ = 0;
};

}  // namespace korvel::cli
