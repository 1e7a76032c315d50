/*
 * Keeps the state of an open chat and translates between the person's actions, the protocol
 * messages and the output. say, edit, remove and react check an action against the stored records,
 * update them and pass a message to send_; receive does the reverse for incoming messages and
 * reports them to output_. Both directions share messages_, keyed by message id, which quote_for
 * reads whenever a line has to name an earlier message. The caller supplies the time and has to
 * call tick regularly, since expiry and the typing timeout happen only there.
 */
#include "conversation.hpp"

#include "creator_flow.hpp"

#include <algorithm>

namespace korvel::cli {

namespace {

constexpr std::string_view UNAVAILABLE = "Original message isn\u2019t available";

// The start of a text, at most `units` UTF-16 code units, never cutting a character.
std::string first_units(std::string_view text, std::size_t units) {
  // The lead byte gives the length of a character in UTF-8. Characters of four bytes take two
  // UTF-16 units and the others one. With a limit of 3, an a and two emoji are cut after the first
  // emoji: 1 + 2 fits, and 2 more would make 5.
  std::size_t counted = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    std::size_t needed = length == 4 ? 2 : 1;
    if (counted + needed > units) return std::string(text.substr(0, i));
    counted += needed;
    i += length;
  }
  return std::string(text);
}

// Durations without a wording of their own are given in plain seconds, so 90 reads as 90 seconds.
std::string duration_text(int seconds) {
  switch (seconds) {
    case 30:
      return "30 seconds";
    case 300:
      return "5 minutes";
    case 3600:
      return "1 hour";
    default:
      return std::to_string(seconds) + " seconds";
  }
}

// The same answer serves an unknown id and a deleted message and, in edit and remove, a message of
// the other side.
Failure no_message(const std::string& id) { return Failure{"no message has the id " + printable_line(id)}; }

}  // namespace

// The output is held by reference, so it must outlive the conversation.
Conversation::Conversation(protocol::Role role, ConversationOptions options, ChatOutput& output, Send send)
    : role_(role), options_(options), output_(output), send_(std::move(send)) {}

// Tells the other side what this one supports. The receiving end of the same exchange is
// apply_settings, where the peer's list decides what peer_has answers.
void Conversation::opened() {
  send_(protocol::Settings{0, 0, std::vector<std::string>{"edit", "seen", "pad", std::string(protocol::NO_CALLS)}});
}

bool Conversation::peer_has(std::string_view feature) const {
  return std::find(peer_features_.begin(), peer_features_.end(), feature) != peer_features_.end();
}

// Read receipts work both ways or not at all: both sides must have them on and the peer must
// support them. receive asks this before sending a Seen and before showing one.
bool Conversation::receipts_work() const { return options_.read_receipts && peer_read_receipts_ && peer_has("seen"); }

Conversation::Record& Conversation::add(const std::string& id, bool mine, MessageKind kind, std::string text,
                                        int expires_in, WallTime now) {
  Record& record = messages_[id];
  // Starting from a fresh record keeps reactions, a deletion mark or an expiry of an earlier entry
  // from carrying over to this one.
  record = Record{};
  record.mine = mine;
  record.kind = kind;
  record.text = std::move(text);
  record.at = now;
  // Widening to WallTime before multiplying keeps a long timer from overflowing int. At time
  // 1000000, a timer of 30 seconds gives 1030000; a timer of 0 leaves the expiry empty, and tick
  // then never drops the record.
  if (expires_in > 0) record.expires_at = now + static_cast<WallTime>(expires_in) * 1000;
  return record;
}

// Records a message of any kind along with its name, which quote_for needs to describe a file.
void Conversation::remember(const std::string& id, bool mine, MessageKind kind, std::string text, std::string name,
                            int expires_in, WallTime now) {
  add(id, mine, kind, std::move(text), expires_in, now).name = std::move(name);
}

std::optional<Quote> Conversation::quote_for(const std::optional<std::string>& id) const {
  if (!id) return std::nullopt;
  auto found = messages_.find(*id);
  // An id that is unknown, expired or deleted still gives a quote, with an empty label. The result
  // is thus empty only when no id was passed, which is why receive can dereference it without a
  // check.
  if (found == messages_.end() || found->second.deleted) return Quote{"", std::string(UNAVAILABLE), *id};
  const Record& record = found->second;
  std::string snippet;
  switch (record.kind) {
    case MessageKind::text:
      snippet = record.text;
      break;
    case MessageKind::audio:
      snippet = "Voice message";
      break;
    case MessageKind::image:
      snippet = record.text.empty() ? "Photo" : "Photo: " + record.text;
      break;
    case MessageKind::file:
      snippet = "File: " + record.name;
      break;
  }
  // The limit covers the whole snippet, so a prefix such as Photo: uses up some of it.
  return Quote{record.mine ? "You" : "Them", first_units(snippet, SNIPPET_UNITS), *id};
}

Result<std::vector<std::string>> Conversation::say(std::string_view text, std::optional<std::string> reply_to,
                                                   WallTime now) {
  // The reply target is checked before anything is split or sent, so a bad id leaves the chat
  // untouched.
  if (reply_to) {
    auto found = messages_.find(*reply_to);
    if (found == messages_.end() || found->second.deleted) return no_message(*reply_to);
  }
  // A long text becomes several messages, each with its own id, and the caller gets the ids in
  // sending order.
  std::vector<std::string> pieces = texts_to_send(text, protocol::MAX_TEXT_LENGTH);
  if (pieces.empty()) return Failure{"a text needs at least one character"};
  std::vector<std::string> ids;
  for (std::string& piece : pieces) {
    auto id = protocol::random_id();
    if (!id) return Failure{id.error()};
    // Only the first piece is the reply; each goes with the setting in force here now.
    std::optional<std::string> reply = ids.empty() ? reply_to : std::nullopt;
    // The shown message and the record take copies of the piece first, because the send below
    // moves it away.
    ShownMessage shown{*id, piece, quote_for(reply), disappear_after_, now};
    add(*id, true, MessageKind::text, piece, disappear_after_, now);
    send_(protocol::Text{*id, std::move(piece), reply, disappear_after_});
    output_.sent(shown);
    ids.push_back(*id);
  }
  return ids;
}

Result<void> Conversation::edit(const std::string& id, std::string_view text, WallTime now) {
  auto found = messages_.find(id);
  if (found == messages_.end() || found->second.deleted || !found->second.mine) return no_message(id);
  Record& record = found->second;
  if (record.kind != MessageKind::text) return Failure{"only a text can be edited"};
  if (!peer_has("edit")) return Failure{"the other side can\u2019t take edits"};
  // The age counts from when the message was first sent. An edit leaves the record's time alone,
  // so repeated edits don't extend the window, and at exactly the limit an edit is already
  // refused.
  if (now - record.at >= EDIT_WINDOW_MS) return Failure{"a message can be edited for 15 minutes only"};
  std::vector<std::string> pieces = texts_to_send(text, protocol::MAX_TEXT_LENGTH);
  // An edit replaces one message under one id, so a text that would be split into pieces can't be
  // used.
  if (pieces.size() != 1) {
    return Failure{pieces.empty() ? "a text needs at least one character" : "the text is too long for one message"};
  }
  // An unchanged text counts as success, but nothing goes out.
  if (pieces.front() == record.text) return {};
  record.text = pieces.front();
  send_(protocol::Edit{id, std::move(pieces.front())});
  return {};
}

// Unlike an edit, this has no time limit and takes a message of any kind.
Result<void> Conversation::remove(const std::string& id) {
  auto found = messages_.find(id);
  if (found == messages_.end() || found->second.deleted || !found->second.mine) return no_message(id);
  Record& record = found->second;
  // The placeholder stays until the chat ends, so its id stays taken, and never disappears.
  record.deleted = true;
  // The content goes from memory, while quote_for gives its unavailable text for the record that
  // stays. Without an expiry tick leaves the record in place, so receive still recognises the id
  // as used.
  record.text.clear();
  record.my_reactions.clear();
  record.their_reactions.clear();
  record.expires_at.reset();
  send_(protocol::Delete{id});
  return {};
}

// Either side's message can be reacted to. An empty on toggles: if this side already has the emoji
// on the message it is taken off, otherwise it is added. A given value sets that state whatever it
// was before.
Result<void> Conversation::react(const std::string& id, std::string_view emoji, std::optional<bool> on) {
  auto found = messages_.find(id);
  if (found == messages_.end() || found->second.deleted) return no_message(id);
  if (std::find(protocol::REACTIONS.begin(), protocol::REACTIONS.end(), emoji) == protocol::REACTIONS.end()) {
    std::string known;
    for (std::string_view reaction : protocol::REACTIONS) known += " " + std::string(reaction);
    return Failure{"a reaction is one of" + known};
  }
  std::set<std::string>& mine = found->second.my_reactions;
  bool now_on = on.value_or(!mine.contains(std::string(emoji)));
  if (now_on) {
    mine.insert(std::string(emoji));
  } else {
    mine.erase(std::string(emoji));
  }
  // The resulting state is sent, not a toggle, so a repeat can't put the two sides out of step.
  send_(protocol::Reaction{id, std::string(emoji), now_on});
  return {};
}

void Conversation::show_typing(bool typing, WallTime now) {
  // Each sign of typing pushes the deadline back even when the display doesn't change. A steady
  // stream of them prints one line, and tick ends it when they stop coming.
  if (typing) typing_until_ = now + TYPING_DISPLAY_MS;
  if (typing == typing_shown_) return;
  typing_shown_ = typing;
  output_.typing(typing);
}

void Conversation::receive(const protocol::Message& message, WallTime now) {
  if (const auto* text = std::get_if<protocol::Text>(&message)) {
    // An id already used, a deleted one's too, is no new message and gets no receipt.
    if (messages_.contains(text->id)) return;
    // A message ends the typing display before its own line is printed, so the two come out in a
    // sensible order.
    if (options_.typing) show_typing(false, now);
    // The quote is taken before the new message is added, so it can refer only to messages that
    // were there earlier.
    ShownMessage shown{text->id, text->text, quote_for(text->reply_to), text->expires_in, now};
    add(text->id, false, MessageKind::text, text->text, text->expires_in, now);
    output_.message(shown);
    // Delivered, whatever the read receipts; and seen too, once printed, when they work.
    send_(protocol::Receipt{text->id});
    if (receipts_work() && last_seen_sent_ != text->id) {
      last_seen_sent_ = text->id;
      send_(protocol::Seen{text->id});
    }
  } else if (const auto* receipt = std::get_if<protocol::Receipt>(&message)) {
    auto found = messages_.find(receipt->id);
    // The option governs only what is shown here. Receipts for messages that are unknown, deleted
    // or not this side's are dropped.
    if (options_.delivered && found != messages_.end() && found->second.mine && !found->second.deleted) {
      output_.receipt(ShownReceipt{receipt->id, "delivered", *quote_for(receipt->id), now});
    }
  } else if (const auto* seen = std::get_if<protocol::Seen>(&message)) {
    auto found = messages_.find(seen->id);
    // A Seen that arrives while read receipts are off on either side is ignored.
    if (receipts_work() && found != messages_.end() && found->second.mine && !found->second.deleted) {
      output_.receipt(ShownReceipt{seen->id, "seen", *quote_for(seen->id), now});
    }
  } else if (const auto* typing = std::get_if<protocol::Typing>(&message)) {
    if (options_.typing) show_typing(typing->typing, now);
  } else if (const auto* reaction = std::get_if<protocol::Reaction>(&message)) {
    auto found = messages_.find(reaction->id);
    if (found == messages_.end() || found->second.deleted) return;
    std::set<std::string>& theirs = found->second.their_reactions;
    // Absolute: a repeat changes nothing and is not told again.
    bool changed = reaction->on ? theirs.insert(reaction->emoji).second : theirs.erase(reaction->emoji) > 0;
    if (changed)
      output_.reacted(ShownReaction{reaction->id, reaction->emoji, reaction->on, *quote_for(reaction->id), now});
  } else if (const auto* deletion = std::get_if<protocol::Delete>(&message)) {
    auto found = messages_.find(deletion->id);
    // Only its sender deletes a message.
    if (found == messages_.end() || found->second.deleted || found->second.mine) return;
    // The quote has to be taken before the text is cleared and the record marked, or it would say
    // that the original isn't available.
    Quote before = *quote_for(deletion->id);
    Record& record = found->second;
    record.deleted = true;
    record.text.clear();
    record.my_reactions.clear();
    record.their_reactions.clear();
    record.expires_at.reset();
    output_.deleted(ShownDelete{deletion->id, std::move(before), now});
  } else if (const auto* edit = std::get_if<protocol::Edit>(&message)) {
    auto found = messages_.find(edit->id);
    if (found == messages_.end() || found->second.deleted || found->second.mine) return;
    Record& record = found->second;
    // A minute's slack over the sender's window, counted from its arrival here.
    if (record.kind != MessageKind::text || now - record.at > EDIT_ACCEPT_MS) return;
    // Taken before the text is replaced, so that the line can show what the message said before.
    Quote before = *quote_for(edit->id);
    record.text = edit->text;
    output_.edited(ShownEdit{edit->id, edit->text, std::move(before), now});
  } else if (const auto* settings = std::get_if<protocol::Settings>(&message)) {
    apply_settings(*settings);
  } else if (const auto* prefs = std::get_if<protocol::Prefs>(&message)) {
    // This takes effect at once in receipts_work, for sending a Seen as well as for showing one.
    peer_read_receipts_ = prefs->read_receipts;
  } else if (const auto* call = std::get_if<protocol::Call>(&message)) {
    // No calls here: an invitation is declined at once, so the other side stops ringing.
    if (call->action != "invite") return;
    send_(protocol::Call{"decline", call->video});
    output_.notice("They tried to call. korvel-cli can\u2019t take calls; use Korvel in a browser for calls.");
  }
}

void Conversation::apply_settings(const protocol::Settings& settings) {
  // Features are handled ahead of the version check, so a list counts even when the timer sent
  // with it loses. Settings without a list keep the earlier one.
  if (settings.features) {
    peer_features_ = *settings.features;
    // They take read receipts: say whether this side gives them.
    if (peer_has("seen")) send_(protocol::Prefs{options_.read_receipts});
  }
  // The newest change wins; at equal versions the creator's value does, on both sides.
  if (settings.version < version_ || (settings.version == version_ && role_ == protocol::Role::creator)) return;
  // The comparison must come before the assignment below. The version is taken over even when the
  // value is the same, so later conflicts are judged against the newest one, but a notice appears
  // only for a real change.
  bool differed = settings.disappear_after != disappear_after_;
  // The new timer applies to texts sent from now on; records already stored keep the expiry they
  // were given. If both sides are at version 3 with different timers, the creator ignores the
  // joiner's and the joiner takes the creator's, so they end up equal.
  disappear_after_ = settings.disappear_after;
  version_ = settings.version;
  if (!differed) return;
  if (disappear_after_ == 0) {
    output_.notice("They turned off disappearing messages.");
  } else {
    output_.notice("They turned on disappearing messages. New messages vanish after " +
                   duration_text(disappear_after_) + ". korvel-cli can\u2019t take back what it has already printed.");
  }
}

void Conversation::tick(WallTime now) {
  for (auto it = messages_.begin(); it != messages_.end();) {
    // erase returns the next entry, which keeps the loop valid while it removes. Afterwards the id
    // is unknown: it can't be edited, reacted to or replied to, and quotes of it say it isn't
    // available. Nothing is printed for the expiry.
    it = it->second.expires_at && *it->second.expires_at <= now ? messages_.erase(it) : std::next(it);
  }
  // This covers a peer that goes quiet without saying it has stopped typing.
  if (typing_shown_ && now >= typing_until_) show_typing(false, now);
}

}  // namespace korvel::cli
