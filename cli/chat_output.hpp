#pragma once
// Everything korvel-cli tells the person at the terminal, or the program that drives it, goes
// through one ChatOutput: the invite, the open chat and its code, the other side's messages and
// what happens to messages (edits, deletions, reactions, receipts), typing, files, notices and the
// end. HumanOutput writes lines for a person; the JSON form (json_output.hpp) one event a line.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace korvel::cli {

// A short quote of a message: who wrote it ("You", "Them", or empty when it is gone) and the
// start of its text, as the chat's reply quotes have it.
struct Quote {
  std::string label;
  std::string snippet;
  std::string id;  // the quoted message's
  bool operator==(const Quote&) const = default;
};

// Milliseconds since the Unix epoch, of the wall clock; when something reached this side.
using WallTime = std::int64_t;

// A text from the other side.
struct ShownMessage {
  std::string id;
  std::string text;
  std::optional<Quote> reply;  // the message it answers, when it is a reply
  int expires_in = 0;          // seconds until it disappears, 0 for never
  WallTime at = 0;
};

// The other side changed the text of one of its messages.
struct ShownEdit {
  std::string id;
  std::string text;
  Quote before;
  WallTime at = 0;
};

// The other side deleted one of its messages for both sides.
struct ShownDelete {
  std::string id;
  Quote before;
  WallTime at = 0;
};

// The other side reacted to a message (either side's), or took its reaction back.
struct ShownReaction {
  std::string id;
  std::string emoji;
  bool on = true;
  Quote target;
  WallTime at = 0;
};

// One of this side's messages reached the other side ("delivered") or was read there ("seen").
struct ShownReceipt {
  std::string id;
  std::string kind;  // "delivered" or "seen"
  Quote target;
  WallTime at = 0;
};

// A file on its way, either way.
struct FileProgress {
  std::string id;
  std::string name;
  bool outgoing = false;
  std::uint64_t done = 0;
  std::uint64_t size = 0;
  double bytes_per_second = 0;
  std::optional<double> seconds_left;
};

struct FileSaved {
  std::string id;
  std::string name;
  std::string path;
  std::uint64_t size = 0;
};

struct FileCancelled {
  std::string id;
  std::string name;
  bool outgoing = false;
  bool by_them = false;
};

class ChatOutput {
 public:
  virtual ~ChatOutput() = default;
  // The room exists: its invite link for the other person (create only).
  virtual void invite(const std::string& link) = 0;
  // The other side is there and the connection is being made.
  virtual void connecting(bool creator) = 0;
  // The chat is open: the verification code both sides show.
  virtual void opened(const std::string& sas) = 0;
  virtual void message(const ShownMessage& message) = 0;
  // A text of this side went out, with the id it can be replied to, edited or deleted by.
  virtual void sent(const ShownMessage& message) = 0;
  virtual void edited(const ShownEdit& edit) = 0;
  virtual void deleted(const ShownDelete& deletion) = 0;
  virtual void reacted(const ShownReaction& reaction) = 0;
  virtual void receipt(const ShownReceipt& receipt) = 0;
  virtual void typing(bool typing) = 0;
  virtual void file_progress(const FileProgress& progress) = 0;
  virtual void file_saved(const FileSaved& saved) = 0;
  virtual void file_cancelled(const FileCancelled& cancelled) = 0;
  // Something the person should know that isn't a message: a confirmed code, a setting.
  virtual void notice(const std::string& text) = 0;
  // A command korvel-cli could not carry out; the chat goes on.
  virtual void command_error(const std::string& text) = 0;
  // The chat ended with its end reason and the exit status korvel-cli gives; nothing follows.
  virtual void ended(const std::string& reason, int status) = 0;
};

struct HumanOptions {
  bool qr = true;                // draw the invite's QR Code …
  bool out_is_terminal = false;  // … only for a person at a terminal
  bool err_is_terminal = false;  // progress bars only there, never on a pipe
};

// For a person: the invite link alone on `out` (scripts read it) with its QR Code on a terminal,
// the conversation on `out` one line each, everything else on `err`. The other side's words are
// always made safe with printable_line first.
class HumanOutput final : public ChatOutput {
 public:
  HumanOutput(std::ostream& out, std::ostream& err, HumanOptions options);
  void invite(const std::string& link) override;
  void connecting(bool creator) override;
  void opened(const std::string& sas) override;
  void message(const ShownMessage& message) override;
  void sent(const ShownMessage& message) override;
  void edited(const ShownEdit& edit) override;
  void deleted(const ShownDelete& deletion) override;
  void reacted(const ShownReaction& reaction) override;
  void receipt(const ShownReceipt& receipt) override;
  void typing(bool typing) override;
  void file_progress(const FileProgress& progress) override;
  void file_saved(const FileSaved& saved) override;
  void file_cancelled(const FileCancelled& cancelled) override;
  void notice(const std::string& text) override;
  void command_error(const std::string& text) override;
  void ended(const std::string& reason, int status) override;

 private:
  // Takes a progress bar off its line before anything else is written to either stream.
  void clear_bar();

  std::ostream& out_;
  std::ostream& err_;
  HumanOptions options_;
  bool bar_shown_ = false;
};

// The lines HumanOutput writes, as pure functions. Times are the local clock's hours and minutes.
std::string clock_time(WallTime at);
std::string message_line(const ShownMessage& message);
std::string edit_line(const ShownEdit& edit);
std::string delete_line(const ShownDelete& deletion);
std::string reaction_line(const ShownReaction& reaction);
std::string receipt_line(const ShownReceipt& receipt);
std::string progress_line(const FileProgress& progress);

}  // namespace korvel::cli
