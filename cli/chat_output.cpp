/*
 * Turns chat events into terminal text in two layers. Free functions build a line from an event,
 * with a clock time in front for messages and what happens to them, and HumanOutput chooses the
 * stream and writes it. The invite link and conversation lines go to out_, while status, files and
 * errors go to err_. The two streams share one piece of state, bar_shown_: file_progress leaves an
 * unfinished line on the terminal and sets it, and later writers call clear_bar first so that
 * their text doesn't land on the end of the bar.
 */
#include "chat_output.hpp"

#include "creator_flow.hpp"
#include "file_names.hpp"
#include "terminal_qr.hpp"

#include "protocol/transfer.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <ostream>

namespace korvel::cli {

namespace {

// A quote in a line is short: the start of the text, whole characters, and "…" when cut.
constexpr std::size_t QUOTE_CHARACTERS = 40;

// The counter goes up at the first byte of a character, and the cut comes where the 41st would
// start. A text of exactly 40 characters therefore comes back whole, and one of 41 becomes 40 and
// the ellipsis. Cutting at a start byte never splits a multi-byte character.
std::string short_text(std::string_view text) {
  std::string line = printable_line(text);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A character starts at every byte that isn't a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(line[i]) & 0xc0) != 0x80 && characters++ == QUOTE_CHARACTERS) {
      return line.substr(0, i) + "\u2026";
    }
  }
  return line;
}

// An empty label means the quoted message is gone, so the snippet stands without a name and colon
// before it.
std::string quoted(const Quote& quote) {
  std::string snippet = "\u201c" + short_text(quote.snippet) + "\u201d";
  return quote.label.empty() ? snippet : quote.label + ": " + snippet;
}

std::string stamped(WallTime at, const std::string& line) { return "[" + clock_time(at) + "] " + line; }

}  // namespace

// The division drops the milliseconds, so 90500 becomes second 90. localtime_r fills the caller's
// own struct instead of a buffer shared by the whole process. The result, such as 14:05, needs
// five bytes and the terminating zero, which fit in the eight here.
std::string clock_time(WallTime at) {
  std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

// The quote of a reply is shortened, but the message itself is printed at full length.
std::string message_line(const ShownMessage& message) {
  std::string reply = message.reply ? "(reply to " + quoted(*message.reply) + ") " : "";
  return stamped(message.at, reply + printable_line(message.text));
}

// The old text is a short quote and the new text is complete, so the reader can tell which message
// changed.
std::string edit_line(const ShownEdit& edit) {
  return stamped(edit.at, "(edited " + quoted(edit.before) + ") " + printable_line(edit.text));
}

std::string delete_line(const ShownDelete& deletion) {
  return stamped(deletion.at, "(deleted " + quoted(deletion.before) + ")");
}

std::string reaction_line(const ShownReaction& reaction) {
  return stamped(reaction.at, reaction.on ? "(reacted " + reaction.emoji + " to " + quoted(reaction.target) + ")"
                                          : "(took back " + reaction.emoji + " on " + quoted(reaction.target) + ")");
}

std::string receipt_line(const ShownReceipt& receipt) {
  return stamped(receipt.at, "(" + receipt.kind + ": " + quoted(receipt.target) + ")");
}

std::string progress_line(const FileProgress& progress) {
  constexpr int WIDTH = 20;
  // An empty file counts as complete, which also avoids dividing by zero.
  double share = progress.size == 0 ? 1.0 : static_cast<double>(progress.done) / static_cast<double>(progress.size);
  // Rounding down keeps the bar and the percentage from claiming the end too early: 999 of 1000
  // bytes gives 19 of 20 blocks and 99%.
  int filled = static_cast<int>(std::floor(share * WIDTH));
  std::string bar;
  for (int i = 0; i < WIDTH; ++i) bar += i < filled ? "\u2588" : "\u2591";
  std::string line = (progress.outgoing ? "\u2191 " : "\u2193 ") + short_text(progress.name) + " " + bar + " " +
                     std::to_string(static_cast<int>(std::floor(share * 100))) + "% " + format_bytes(progress.done) +
                     " of " + format_bytes(progress.size);
  // A rate of zero means there is no speed to show yet, so that part is left out, as is the time
  // when seconds_left is empty.
  if (progress.bytes_per_second > 0)
    line += ", " + format_bytes(static_cast<std::uint64_t>(progress.bytes_per_second)) + "/s";
  if (progress.seconds_left) line += ", " + protocol::time_left(*progress.seconds_left);
  return line;
}

// Both streams are kept as references and must outlive this object.
HumanOutput::HumanOutput(std::ostream& out, std::ostream& err, HumanOptions options)
    : out_(out), err_(err), options_(options) {}

void HumanOutput::clear_bar() {
  // The flag is set only when err_ is a terminal, so this return also keeps the erase codes out of
  // a pipe.
  if (!bar_shown_) return;
  // Both streams are the same terminal: the bar goes, the line is written, the next progress
  // draws the bar again below it.
  err_ << "\r\x1b[2K" << std::flush;
  bar_shown_ = false;
}

void HumanOutput::invite(const std::string& link) {
  // The link alone on its line, for scripts; the QR Code only for a person at a terminal.
  out_ << link << std::endl;
  if (options_.qr && options_.out_is_terminal) {
    // encode_qr may give no symbol; the link printed above is then all the person gets, and the
    // invite still works.
    auto symbol = encode_qr(link);
    if (symbol) {
      for (const std::string& line : draw_qr(*symbol)) out_ << line << "\n";
      out_.flush();
    }
  }
  err_ << "Waiting for the other person to open the link (Ctrl+C ends the chat)." << std::endl;
}

void HumanOutput::connecting(bool creator) {
  err_ << (creator ? "Someone opened the invite; connecting." : "Joined; connecting.") << std::endl;
}

void HumanOutput::opened(const std::string& sas) {
  clear_bar();
  err_ << "Connected. Verification code: " << sas << " (the same on both sides means nobody is in between)."
       << std::endl;
}

void HumanOutput::message(const ShownMessage& message) {
  clear_bar();
  out_ << message_line(message) << std::endl;
}

// The person sees what they typed already.
void HumanOutput::sent(const ShownMessage&) {}

void HumanOutput::edited(const ShownEdit& edit) {
  clear_bar();
  out_ << edit_line(edit) << std::endl;
}

void HumanOutput::deleted(const ShownDelete& deletion) {
  clear_bar();
  out_ << delete_line(deletion) << std::endl;
}

void HumanOutput::reacted(const ShownReaction& reaction) {
  clear_bar();
  out_ << reaction_line(reaction) << std::endl;
}

void HumanOutput::receipt(const ShownReceipt& receipt) {
  clear_bar();
  out_ << receipt_line(receipt) << std::endl;
}

// Start and stop are separate lines that stay on the screen. Calling this only on a change is up
// to the caller.
void HumanOutput::typing(bool typing) {
  clear_bar();
  err_ << (typing ? "They\u2019re typing\u2026" : "They stopped typing.") << std::endl;
}

void HumanOutput::file_progress(const FileProgress& progress) {
  // A bar that redraws itself in place, for a person; a pipe gets nothing until the end.
  if (!options_.err_is_terminal) return;
  // The carriage return and erase code remove the previous bar, so a shorter new line leaves no
  // remains. No newline follows, which keeps the cursor on this line for the next redraw or for
  // clear_bar.
  err_ << "\r\x1b[2K" << progress_line(progress) << std::flush;
  bar_shown_ = true;
}

void HumanOutput::file_saved(const FileSaved& saved) {
  clear_bar();
  err_ << "Saved \u201c" << printable_line(saved.name) << "\u201d (" << format_bytes(saved.size) << ") as "
       << printable_line(saved.path) << std::endl;
}

void HumanOutput::file_cancelled(const FileCancelled& cancelled) {
  clear_bar();
  err_ << "\u201c" << printable_line(cancelled.name)
       << "\u201d: " << (cancelled.by_them ? "cancelled by them" : "cancelled") << std::endl;
}

void HumanOutput::notice(const std::string& text) {
  clear_bar();
  err_ << text << std::endl;
}

void HumanOutput::command_error(const std::string& text) {
  clear_bar();
  err_ << "korvel-cli: " << text << std::endl;
}

// The exit status isn't printed; end_text turns the reason into the title and explanation shown
// here.
void HumanOutput::ended(const std::string& reason, int) {
  clear_bar();
  EndText text = end_text(reason);
  err_ << text.title << ": " << text.text << std::endl;
}

}  // namespace korvel::cli
