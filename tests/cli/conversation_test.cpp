/*
 * Drives one side of a chat conversation without a network or a real clock and checks both things
 * it produces: the protocol messages it sends and the lines it tells the user. Each test feeds in
 * the other side's messages and this side's own commands with explicit times, then drains the two
 * records and compares them whole. Because the records are compared whole, an input that must be
 * ignored is checked by its absence. Draining also separates the steps, so a test empties a record
 * it does not care about before going on. Later steps build on ids, features and settings from
 * earlier ones, so their order within a test matters.
 */
#include "conversation.hpp"

#include <gtest/gtest.h>

namespace korvel::cli {
namespace {

using protocol::Message;

// What the conversation told, one short line each.
class Told final : public ChatOutput {
 public:
  std::vector<std::string> lines;
  void invite(const std::string& link) override { lines.push_back("invite " + link); }
  void connecting(bool) override { lines.push_back("connecting"); }
  void opened(const std::string& sas) override { lines.push_back("opened " + sas); }
  void message(const ShownMessage& m) override {
    // The reply and expiry parts appear only when set, so an expiry of 0 leaves no trace in the
    // line. A quoted message reads as label, colon, snippet: a reply to an own message gives
    // "message an answer re You:my question".
    lines.push_back("message " + m.text + (m.reply ? " re " + m.reply->label + ":" + m.reply->snippet : "") +
                    (m.expires_in ? " expires " + std::to_string(m.expires_in) : ""));
  }
  void sent(const ShownMessage& m) override {
    lines.push_back("sent " + m.text + (m.reply ? " re " + m.reply->label + ":" + m.reply->snippet : ""));
  }
  // Shows the text from before the change next to the new one, which lets a test check that the
  // old text was captured before it was overwritten.
  void edited(const ShownEdit& e) override { lines.push_back("edited " + e.before.snippet + " -> " + e.text); }
  void deleted(const ShownDelete& d) override { lines.push_back("deleted " + d.before.snippet); }
  void reacted(const ShownReaction& r) override {
    lines.push_back("reacted " + r.emoji + (r.on ? " on " : " off ") + r.target.label + ":" + r.target.snippet);
  }
  void receipt(const ShownReceipt& r) override { lines.push_back(r.kind + " " + r.target.snippet); }
  void typing(bool typing) override { lines.push_back(typing ? "typing" : "not typing"); }
  // File events leave no line here, so the comparisons in these tests can't notice them.
  void file_progress(const FileProgress&) override {}
  void file_saved(const FileSaved&) override {}
  void file_cancelled(const FileCancelled&) override {}
  void notice(const std::string& text) override { lines.push_back("notice " + text); }
  void command_error(const std::string& text) override { lines.push_back("error " + text); }
  void ended(const std::string& reason, int) override { lines.push_back("ended " + reason); }
  // Hands over the lines and leaves the list empty, so the next check sees only what came after
  // this one.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

// Message ids are 32 characters long. MISSING is never given to a message, so it stands for an id
// the conversation doesn't know.
const std::string A(32, 'a'), B(32, 'b'), C(32, 'c'), MISSING(32, 'f');
const std::string THUMBS = "\U0001F44D";
// Times are in milliseconds and passed in by the tests, so limits can be hit to the exact
// millisecond without waiting.
constexpr WallTime T0 = 1797775407000;

// A conversation wired to two recorders: told for what the user sees, sent for what goes to the
// other side.
struct Chat {
  explicit Chat(ConversationOptions options = {}, protocol::Role role = protocol::Role::joiner)
      : conversation(role, options, told, [this](const Message& m) { sent.push_back(m); }) {}
  // Members are built in the order they are declared, so both recorders must stay above the
  // conversation that uses them. The send callback captures this, so a Chat must stay where it was
  // built and not be copied or moved.
  Told told;
  std::vector<Message> sent;
  Conversation conversation;
  std::vector<Message> take() { return std::exchange(sent, {}); }
  // The other side's first SETTINGS, with what it can do.
  void peer_features(std::vector<std::string> features) {
    // Value and version are both 0, so against a fresh conversation this changes only the known
    // features, not the disappearing time.
    conversation.receive(protocol::Settings{0, 0, std::move(features)}, T0);
  }
};

TEST(CliConversation, TheirMessagesAreToldAgainstWhatTheyChange) {
  Chat chat;
  chat.conversation.opened();
  // Opening sends this side's features before anything from the other side has arrived.
  ASSERT_EQ(chat.take(), (std::vector<Message>{protocol::Settings{0, 0, {{"edit", "seen", "pad", "no-calls"}}}}));
  chat.peer_features({"edit", "pad"});
  auto mine = chat.conversation.say("my question", std::nullopt, T0);
  ASSERT_TRUE(mine);
  const std::string& own = mine->front();
  chat.take();

  chat.conversation.receive(protocol::Text{A, "first", std::nullopt, 0}, T0);
  chat.conversation.receive(protocol::Text{B, "an answer", own, 0}, T0);
  chat.conversation.receive(protocol::Text{C, "to nothing", MISSING, 0}, T0);
  // A used id is no new message and gets no receipt.
  chat.conversation.receive(protocol::Text{A, "again", std::nullopt, 0}, T0);
  EXPECT_EQ(chat.take(), (std::vector<Message>{protocol::Receipt{A}, protocol::Receipt{B}, protocol::Receipt{C}}));
  // The limit for an incoming edit is inclusive: at exactly EDIT_ACCEPT_MS it still counts, while
  // the edit of B one millisecond later is dropped without a line.
  chat.conversation.receive(protocol::Edit{A, "first, edited"}, T0 + EDIT_ACCEPT_MS);
  chat.conversation.receive(protocol::Edit{B, "too late"}, T0 + EDIT_ACCEPT_MS + 1);
  // From here most inputs must stay silent: an edit or deletion of a message that isn't theirs, a
  // reaction already on, one taken off that was never on, and an unknown target.
  chat.conversation.receive(protocol::Edit{own, "not theirs to edit"}, T0);
  chat.conversation.receive(protocol::Reaction{own, THUMBS, true}, T0);
  chat.conversation.receive(protocol::Reaction{own, THUMBS, true}, T0);
  chat.conversation.receive(protocol::Reaction{A, THUMBS, false}, T0);
  chat.conversation.receive(protocol::Reaction{MISSING, THUMBS, true}, T0);
  chat.conversation.receive(protocol::Delete{own}, T0);
  // The deletion is told with the edited text, since that is the current one. After it, a second
  // deletion, a reaction and an edit of A all do nothing, and a new reply to A gets the same
  // placeholder as a reply to an unknown id.
  chat.conversation.receive(protocol::Delete{A}, T0);
  chat.conversation.receive(protocol::Delete{A}, T0);
  chat.conversation.receive(protocol::Reaction{A, THUMBS, true}, T0);
  chat.conversation.receive(protocol::Edit{A, "after deletion"}, T0);
  chat.conversation.receive(protocol::Text{std::string(32, 'e'), "to the deleted", A, 0}, T0);
  EXPECT_EQ(chat.told.take(), (std::vector<std::string>{
                                  "sent my question",
                                  "message first",
                                  "message an answer re You:my question",
                                  "message to nothing re :Original message isn\u2019t available",
                                  "edited first -> first, edited",
                                  "reacted " + THUMBS + " on You:my question",
                                  "deleted first, edited",
                                  "message to the deleted re :Original message isn\u2019t available",
                              }));
  // Quotes are the start of the text, 120 UTF-16 units, never half a character.
  std::string long_text = "a";
  // The text is 1 + 70 * 2 = 141 UTF-16 units. The "a" puts every emoji at an odd offset, so unit
  // 120 falls in the middle of one.
  for (int i = 0; i < 70; ++i) long_text += "\U0001F600";
  chat.conversation.receive(protocol::Text{std::string(31, 'd') + "1", long_text, std::nullopt, 0}, T0);
  auto quote = chat.conversation.quote_for(std::string(31, 'd') + "1");
  ASSERT_TRUE(quote);
  // The size is in UTF-8 bytes. The letter and 59 emoji take 1 + 59 * 2 = 119 units, and a 60th
  // would reach 121, so the cut comes before it: 1 + 59 * 4 = 237 bytes.
  EXPECT_EQ(quote->snippet.size(), 1u + 59 * 4);
}

TEST(CliConversation, OwnRepliesEditsDeletionsAndReactionsFollowTheRules) {
  Chat chat;
  chat.conversation.receive(protocol::Text{A, "theirs", std::nullopt, 0}, T0);
  // Drops the receipt for A so that the next check sees only the reply.
  chat.take();
  auto ids = chat.conversation.say("sure", A, T0);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  const std::string own = ids->front();
  EXPECT_EQ(chat.take(), (std::vector<Message>{protocol::Text{own, "sure", A, 0}}));
  // A refused message sends nothing either: the pieces taken below start with the long text.
  EXPECT_FALSE(chat.conversation.say("to nothing", MISSING, T0));
  EXPECT_FALSE(chat.conversation.say("", std::nullopt, T0));
  // A long text goes as several, the first of them the reply.
  auto long_ids = chat.conversation.say(std::string(10001, 'x'), A, T0);
  ASSERT_TRUE(long_ids);
  ASSERT_EQ(long_ids->size(), 2u);
  // Only the first piece carries the reply, so the quote isn't repeated for each piece.
  auto pieces = chat.take();
  EXPECT_EQ(std::get<protocol::Text>(pieces[0]).reply_to, A);
  EXPECT_EQ(std::get<protocol::Text>(pieces[1]).reply_to, std::nullopt);

  // Edits only when they take them, of an own text younger than 15 minutes.
  EXPECT_EQ(chat.conversation.edit(own, "sure!", T0).error(), "the other side can\u2019t take edits");
  chat.peer_features({"edit"});
  EXPECT_FALSE(chat.conversation.edit(A, "theirs", T0)) << "not mine";
  // For own edits the limit is exclusive: refused at exactly EDIT_WINDOW_MS, accepted one
  // millisecond earlier below. Incoming edits have their own limit, EDIT_ACCEPT_MS, which is
  // inclusive.
  EXPECT_FALSE(chat.conversation.edit(own, "sure!", T0 + EDIT_WINDOW_MS));
  // Unchanged text counts as success, not as an error. This has to run while the text is still
  // "sure", before the real edit.
  EXPECT_TRUE(chat.conversation.edit(own, "sure", T0));
  EXPECT_TRUE(chat.take().empty()) << "the same text sends nothing";
  EXPECT_FALSE(chat.conversation.edit(own, "", T0));
  EXPECT_TRUE(chat.conversation.edit(own, "sure!", T0 + EDIT_WINDOW_MS - 1));
  EXPECT_EQ(chat.take(), (std::vector<Message>{protocol::Edit{own, "sure!"}}));
  EXPECT_EQ(chat.conversation.quote_for(own)->snippet, "sure!");

  // Reactions to either side's messages: turned over without `on`, absolute with it.
  EXPECT_TRUE(chat.conversation.react(A, THUMBS, std::nullopt));
  EXPECT_TRUE(chat.conversation.react(A, THUMBS, std::nullopt));
  EXPECT_TRUE(chat.conversation.react(own, "\u2764\uFE0F", true));
  // The same heart without its variation selector U+FE0F is a different string and is refused.
  EXPECT_FALSE(chat.conversation.react(own, "\u2764", true)) << "not one of the six";
  EXPECT_FALSE(chat.conversation.react(MISSING, THUMBS, true));
  EXPECT_EQ(chat.take(),
            (std::vector<Message>{protocol::Reaction{A, THUMBS, true}, protocol::Reaction{A, THUMBS, false},
                                  protocol::Reaction{own, "\u2764\uFE0F", true}}));

  // Only own messages are deleted, once; a deleted one takes no reply, edit or reaction.
  EXPECT_FALSE(chat.conversation.remove(A));
  EXPECT_TRUE(chat.conversation.remove(own));
  EXPECT_FALSE(chat.conversation.remove(own));
  EXPECT_FALSE(chat.conversation.say("re deleted", own, T0));
  EXPECT_FALSE(chat.conversation.edit(own, "x", T0));
  EXPECT_FALSE(chat.conversation.react(own, THUMBS, true));
  // Just the one deletion goes out; the refused calls around it send nothing.
  EXPECT_EQ(chat.take(), (std::vector<Message>{protocol::Delete{own}}));
  // A deleted message can still be quoted, but its text is replaced by the placeholder.
  EXPECT_EQ(chat.conversation.quote_for(own)->snippet, "Original message isn\u2019t available");
}

TEST(CliConversation, TheDisappearingSettingIsSharedAndMessagesGoWithTheirOwnTime) {
  // One incoming SETTINGS against a fresh conversation: the role it plays, the seconds in force
  // afterwards, and what the user is told. No line is expected when the value in force doesn't
  // change.
  struct Case {
    protocol::Role role;
    protocol::Settings settings;
    int in_force;
    std::vector<std::string> told;
  };
  // This side starts with 0 at version 0. A joiner yields to {30, 0} at the equal version, a
  // creator keeps its 0, and version 1 wins even over a creator.
  const Case cases[] = {
      {protocol::Role::joiner,
       {30, 0, std::nullopt},
       30,
       {"notice They turned on disappearing messages. New messages vanish after 30 seconds. korvel-cli can\u2019t "
        "take back what it has already printed."}},
      // At equal versions the creator's value wins on both sides.
      {protocol::Role::creator, {30, 0, std::nullopt}, 0, {}},
      {protocol::Role::creator,
       {3600, 1, std::nullopt},
       3600,
       {"notice They turned on disappearing messages. New messages vanish after 1 hour. korvel-cli can\u2019t take "
        "back what it has already printed."}},
      {protocol::Role::joiner, {0, 0, std::vector<std::string>{}}, 0, {}},
  };
  for (const Case& c : cases) {
    Chat chat({}, c.role);
    chat.conversation.receive(c.settings, T0);
    EXPECT_EQ(chat.conversation.disappear_after(), c.in_force) << c.settings.disappear_after;
    EXPECT_EQ(chat.told.take(), c.told);
  }

  Chat chat;
  chat.conversation.receive(protocol::Settings{300, 2, std::nullopt}, T0);
  chat.conversation.receive(protocol::Settings{30, 1, std::nullopt}, T0);  // older: no change
  EXPECT_EQ(chat.conversation.disappear_after(), 300);
  // Sent while 300 seconds are in force, so it keeps that time even after the setting is turned
  // off below.
  auto own = chat.conversation.say("mine", std::nullopt, T0);
  ASSERT_TRUE(own);
  chat.conversation.receive(protocol::Text{A, "theirs", std::nullopt, 30}, T0);
  // Version 3 is newer than 2, so the setting goes to 0. That governs new messages only.
  chat.conversation.receive(protocol::Settings{0, 3, std::nullopt}, T0);
  chat.take();
  chat.told.take();
  EXPECT_EQ(chat.conversation.disappear_after(), 0);
  // Each goes by the time it was sent with, here counted from when it was added.
  chat.conversation.tick(T0 + 29999);
  EXPECT_TRUE(chat.conversation.knows(A));
  chat.conversation.tick(T0 + 30000);
  EXPECT_FALSE(chat.conversation.knows(A));
  EXPECT_TRUE(chat.conversation.knows(own->front()));
  chat.conversation.tick(T0 + 300000);
  EXPECT_FALSE(chat.conversation.knows(own->front()));
  // Once expired, even an own message is quoted without a label, like an unknown one.
  EXPECT_EQ(chat.conversation.quote_for(own->front())->label, "");
}

TEST(CliConversation, ReceiptsAndTypingOnlyWhenAsked) {
  // The options are switched together and the same input runs both ways, so the difference in
  // output comes from them alone.
  for (bool asked : {false, true}) {
    Chat chat(ConversationOptions{asked, asked, asked});
    chat.peer_features({"seen"});
    chat.conversation.receive(protocol::Prefs{true}, T0);
    // The choice is sent even when it is off, so the other side learns of it either way.
    EXPECT_EQ(chat.take(), (std::vector<Message>{protocol::Prefs{asked}})) << "this side's read receipts";
    auto own = chat.conversation.say("mine", std::nullopt, T0);
    ASSERT_TRUE(own);
    chat.take();
    chat.conversation.receive(protocol::Receipt{own->front()}, T0);
    chat.conversation.receive(protocol::Seen{own->front()}, T0);
    // A receipt for an unknown id is told in neither case.
    chat.conversation.receive(protocol::Receipt{MISSING}, T0);
    chat.conversation.receive(protocol::Typing{true}, T0);
    // Typing again while already typing adds no second line.
    chat.conversation.receive(protocol::Typing{true}, T0 + 3000);
    chat.conversation.tick(T0 + 8999);
    // By this tick the typing has lapsed without a stop message, so the Typing that follows starts
    // anew and is told again.
    chat.conversation.tick(T0 + 9000);
    chat.conversation.receive(protocol::Typing{true}, T0 + 9000);
    // A message ends the typing at once, and "not typing" is told before the message itself.
    chat.conversation.receive(protocol::Text{A, "theirs", std::nullopt, 0}, T0 + 9001);
    if (!asked) {
      EXPECT_EQ(chat.told.take(), (std::vector<std::string>{"sent mine", "message theirs"}));
      // The receipt for their message goes out even with everything off; only the seen is held
      // back.
      EXPECT_EQ(chat.take(), (std::vector<Message>{protocol::Receipt{A}}));
      continue;
    }
    EXPECT_EQ(chat.told.take(), (std::vector<std::string>{"sent mine", "delivered mine", "seen mine", "typing",
                                                          "not typing", "typing", "not typing", "message theirs"}));
    EXPECT_EQ(chat.take(), (std::vector<Message>{protocol::Receipt{A}, protocol::Seen{A}}));
    // Their read receipts off: no seen either way.
    chat.conversation.receive(protocol::Prefs{false}, T0);
    chat.conversation.receive(protocol::Text{B, "more", std::nullopt, 0}, T0);
    chat.conversation.receive(protocol::Seen{own->front()}, T0);
    EXPECT_EQ(chat.take(), (std::vector<Message>{protocol::Receipt{B}}));
    EXPECT_EQ(chat.told.take(), (std::vector<std::string>{"message more"}));
  }
}

TEST(CliConversation, ACallIsDeclinedAtOnce) {
  Chat chat;
  chat.conversation.receive(protocol::Call{"invite", true}, T0);
  chat.conversation.receive(protocol::Call{"end", false}, T0);
  // The decline carries the same flag as the invite, and the "end" after it gets no answer.
  EXPECT_EQ(chat.take(), (std::vector<Message>{protocol::Call{"decline", true}}));
  // The user gets a single line for the whole call; its wording is left open here.
  EXPECT_EQ(chat.told.take().size(), 1u);
}

}  // namespace
}  // namespace korvel::cli
