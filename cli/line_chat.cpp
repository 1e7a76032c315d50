/*
 * Joins the chat connection, the conversation and the file transfers into one chat driven by typed
 * lines, direct calls and ticks. Input goes to the conversation or the transfers, which send
 * through chat_; what arrives on chat_ comes back through received() and is dealt out between the
 * same two. Text entered before the chat opens waits in unsent_, and opened() sends it before it
 * starts the files. Once the chat has ended, typed lines and ticks do nothing more.
 */
#include "line_chat.hpp"

#include "commands.hpp"
#include "creator_flow.hpp"

#include "protocol/transfer.hpp"

#include <chrono>
#include <cstdlib>

namespace korvel::cli {

namespace {

// Milliseconds since 1970, taken from the system clock because these times are shown as dates; a
// steady clock has no date to give.
WallTime wall_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The callbacks capture this and reach the other members through it, so the object must stay at
// its address, and none of them may run before construction is done.
LineChat::LineChat(protocol::Role role, std::string room_id, protocol::ByteView secret, ChatOutput& output,
                   ConversationOptions options, LineChatCallbacks callbacks, const SaveDir* save_dir)
    : callbacks_(std::move(callbacks)),
      output_(output),
      conversation_(role, options, output, [this](const protocol::Message& message) { chat_.send(message); }),
      chat_(role, std::move(room_id), secret,
            NativeChatCallbacks{
                [this](protocol::SignalingMessage signal) { callbacks_.send_signal(std::move(signal)); },
                [this](const std::string& sas) { opened(sas); },
                [this](const protocol::Message& message) { received(message); }, [this] { files_.pump(); },
                [this](const std::string& reason) {
                  // The transfers are closed before the owner hears of the end, so whatever they
                  // report about unfinished files comes first.
                  files_.ended();
                  // Moved into a local, as the next line empties callbacks_. The owner's other
                  // callbacks are thus let go before this one runs, and it can't run twice.
                  auto ended = std::move(callbacks_.ended);
                  callbacks_ = {};
                  if (ended) ended(reason);
                }}),
      files_(chat_, output_, conversation_, save_dir) {}

void LineChat::typed(std::string line) {
  if (chat_.has_ended()) return;
  // getenv gives null when HOME isn't set; an empty text stands for that.
  const char* home = std::getenv("HOME");
  TypedLine typed = read_line(line, home ? home : "");
  // True means the command must stop, and the person has already been told why. Text and files
  // skip this check because both can wait for the opening.
  auto needs_open = [&] {
    if (chat_.is_open()) return false;
    output_.command_error("the chat isn\u2019t open yet");
    return true;
  };
  switch (typed.kind) {
    case LineKind::text:
      return say(std::move(typed.text));
    case LineKind::send:
      return files_.queue(typed.files);
    case LineKind::code:
      if (needs_open()) return;
      return output_.notice("Verification code: " + chat_.sas() +
                            " (the same on both sides means nobody is in between; /verify confirms it).");
    case LineKind::verify:
      if (needs_open()) return;
      return verify();
    case LineKind::mismatch:
      // The page's "They don't match": the chat ends for both, as a warning.
      if (needs_open()) return;
      return chat_.goodbye("mismatch");
    case LineKind::cancel:
      if (files_.cancel_all() == 0) output_.notice("No file is on its way.");
      return;
    case LineKind::bye:
      // Leaves at once, even with files on their way; goodbye_when_done() is the one that waits.
      return chat_.goodbye("ended");
    case LineKind::help:
      return output_.notice(commands_help());
    case LineKind::error:
      return output_.command_error(typed.text);
  }
}

// Verified is sent only when confirm_code() accepts, so repeating the command sends nothing more.
// The closing notice depends on who was first: if the other side has confirmed already, both are
// done, otherwise received() announces it later.
void LineChat::verify() {
  if (!chat_.confirm_code()) return output_.notice("You already confirmed the code.");
  chat_.send(protocol::Verified{});
  output_.notice(chat_.verified_by_peer() ? "You both confirmed the codes match. Verified."
                                          : "Waiting for the other person to confirm.");
}

void LineChat::goodbye_when_done() {
  if (chat_.has_ended()) return;
  if (files_.idle()) return chat_.goodbye("ended");
  // There is one on_idle slot, so this replaces a callback set by when_files_done().
  files_.on_idle = [this] { chat_.goodbye("ended"); };
}

// The callback stays registered even when it runs right away, so it is called again each time the
// transfers become idle. It is copied in that case because it is still needed for the call below.
void LineChat::when_files_done(std::function<void()> done) {
  if (files_.idle()) {
    files_.on_idle = done;
    return done();
  }
  files_.on_idle = std::move(done);
}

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

// Replies, edits, deletions and reactions are refused before the opening rather than held like
// plain text, and the failure goes back to the caller instead of to the output.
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
  // The conversation decides first. If it refuses the deletion, the file of that id keeps going.
  auto removed = conversation_.remove(id);
  // An own file still on its way stops with it; the other side drops it on reading the deletion.
  if (removed) files_.removed(id);
  return removed;
}

Result<void> LineChat::react(const std::string& id, std::string_view emoji, std::optional<bool> on) {
  if (!chat_.is_open()) return not_open();
  return conversation_.react(id, emoji, on);
}

// The chat's own tick can end it, hence the second look before going on. The conversation runs
// before the files, since files_.tick() stops those whose message has just disappeared.
void LineChat::tick() {
  chat_.tick();
  if (chat_.has_ended()) return;
  conversation_.tick(wall_now());
  files_.tick();
}

void LineChat::opened(const std::string& sas) {
  // What this side can do, as every side says it first.
  conversation_.opened();
  output_.opened(sas);
  // What was typed while connecting goes next, in order.
  while (!unsent_.empty() && chat_.is_open()) {
    // Taken off the queue before it is sent, so no text can go twice. If the chat closes during
    // the loop, the rest stays unsent.
    std::string text = std::move(unsent_.front());
    unsent_.pop_front();
    send_text(text);
  }
  // Files asked for while connecting start now, one after another.
  files_.pump();
  // Comes last, so anything the owner sends from this callback follows the text that was held. The
  // chat may have closed during the steps above, so it is asked again.
  if (chat_.is_open() && callbacks_.opened) callbacks_.opened(sas);
}

void LineChat::received(const protocol::Message& message) {
  if (std::holds_alternative<protocol::Verified>(message)) {
    output_.notice(chat_.verified_by_me()
                       ? "You both confirmed the codes match. Verified."
                       : "They say the codes match. Check that you see the same code (/code shows it), then "
                         "/verify, or /mismatch if it differs.");
    return;
  }
  // A deletion goes to both: the transfers drop a file still arriving under that id, then take()
  // returns false for it, as it isn't a file message, and the conversation handles the message
  // itself.
  if (const auto* deletion = std::get_if<protocol::Delete>(&message)) files_.deleted(deletion->id);
  if (!files_.take(message)) conversation_.receive(message, wall_now());
}

}  // namespace korvel::cli
