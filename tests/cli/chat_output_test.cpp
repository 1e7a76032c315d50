/*
 * Checks the text a person sees: which stream each kind of output goes to, how a message, edit,
 * deletion, reaction or receipt becomes one line, and how a progress bar shares the terminal with
 * other lines. The fixture sets the time zone to UTC and supplies two string streams in place of
 * standard output and error. Full lines are compared as exact text, so changed wording fails a
 * test.
 */
#include "chat_output.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace korvel::cli {
namespace {

// 2026-12-20 14:03:27 UTC.
constexpr WallTime AT = 1797775407000;

class HumanLines : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up the changed TZ here; without this the expected 14:03 could follow the
    // machine's own zone.
    tzset();
  }
  std::ostringstream out, err;
};

TEST_F(HumanLines, WhatAPersonSeesGoesToItsStream) {
  HumanOutput output(out, err, HumanOptions{true, false, false});
  output.invite("https://chat.example/#room.secret");
  output.connecting(true);
  output.opened("123456");
  // Only the escape byte is replaced. The printable "[2J" stays, and without the escape a terminal
  // shows it instead of clearing the screen.
  output.message(ShownMessage{"a", "hi\x1b[2J", std::nullopt, 0, AT});
  output.notice("The other person confirmed that the codes match.");
  output.ended("peer-ended", 1);
  // No QR Code on a pipe: the link alone, for scripts.
  EXPECT_EQ(out.str(), "https://chat.example/#room.secret\n[14:03] hi\uFFFD[2J\n");
  EXPECT_EQ(err.str(),
            "Waiting for the other person to open the link (Ctrl+C ends the chat).\n"
            "Someone opened the invite; connecting.\n"
            "Connected. Verification code: 123456 (the same on both sides means nobody is in between).\n"
            "The other person confirmed that the codes match.\n"
            "Chat ended: The other person ended the chat. Its messages are gone from this page.\n");

  std::ostringstream terminal, log;
  HumanOutput person(terminal, log, HumanOptions{true, true, true});
  person.invite("https://chat.example/#room.secret");
  EXPECT_NE(terminal.str().find("\u2580"), std::string::npos) << "a QR Code for a person";
}

TEST_F(HumanLines, RepliesEditsDeletionsReactionsAndReceiptsReadAsOneSafeLine) {
  const Quote mine{"You", "how are you?", "a"};
  // 45 characters with an escape sequence in them: cut at 40, made safe.
  const Quote long_one{"Them", "\x1b[31mred\x1b[0m and then a rather long sentence that goes on", "b"};
  // An empty author gives a reply line with no name before the quote.
  const Quote gone{"", "Original message isn\u2019t available", "c"};
  const std::pair<std::string, std::string> cases[] = {
      {message_line({"a", "fine\nthanks", std::nullopt, 0, AT}), "[14:03] fine\u2424thanks"},
      {message_line({"a", "fine", mine, 30, AT}), "[14:03] (reply to You: \u201chow are you?\u201d) fine"},
      {message_line({"a", "what?", gone, 0, AT}),
       "[14:03] (reply to \u201cOriginal message isn\u2019t available\u201d) what?"},
      {edit_line({"a", "new\x1b[2J", long_one, AT}),
       "[14:03] (edited Them: \u201c\uFFFD[31mred\uFFFD[0m and then a rather long sent\u2026\u201d) new\uFFFD[2J"},
      {delete_line({"a", {"Them", "oops", "a"}, AT}), "[14:03] (deleted Them: \u201coops\u201d)"},
      {reaction_line({"a", "\U0001F44D", true, mine, AT}),
       "[14:03] (reacted \U0001F44D to You: \u201chow are you?\u201d)"},
      {reaction_line({"a", "\U0001F44D", false, mine, AT}),
       "[14:03] (took back \U0001F44D on You: \u201chow are you?\u201d)"},
      {receipt_line({"a", "delivered", mine, AT}), "[14:03] (delivered: You: \u201chow are you?\u201d)"},
      {receipt_line({"a", "seen", mine, AT}), "[14:03] (seen: You: \u201chow are you?\u201d)"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(line, expected);
  // Kolkata is 5 h 30 min ahead of UTC, so 14:03 reads 19:33. SetUp puts UTC back before another
  // test of this fixture.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(clock_time(AT), "19:33") << "the local clock";
}

TEST_F(HumanLines, ProgressBarsOnlyOnATerminalAndOutOfTheWayOfEveryLine) {
  // Half of the bytes fills 10 of 20 cells. Sizes divide by 1048576: 5000000 gives 4.8, 10000000
  // gives 9.5 and the rate of 2000000 gives 1.9. The 2.5 seconds left are shown as 3.
  FileProgress progress{"f", "notes.txt", true, 5000000, 10000000, 2000000, 2.5};
  EXPECT_EQ(progress_line(progress),
            "\u2191 notes.txt \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2591\u2591\u2591\u2591"
            "\u2591\u2591\u2591\u2591\u2591\u2591 50% 4.8 MB of 9.5 MB, 1.9 MB/s, 3 s left");
  HumanOutput pipe(out, err, HumanOptions{false, false, false});
  pipe.file_progress(progress);
  EXPECT_EQ(err.str(), "");
  // On a terminal the bar redraws in place, and leaves its line to whatever is written next, to
  // either stream, to be drawn again below it.
  std::ostringstream terminal, shown;
  HumanOutput person(shown, terminal, HumanOptions{false, false, true});
  person.file_progress(progress);
  person.message({"a", "hi", std::nullopt, 0, AT});
  person.file_progress(progress);
  person.notice("next");
  // The carriage return goes to the start of the line and the escape sequence erases it, so a
  // redraw leaves nothing of the old bar.
  const std::string bar = "\r\x1b[2K" + progress_line(progress);
  // The second erase comes from the message, although its text goes to the other stream: both may
  // show on one screen.
  EXPECT_EQ(terminal.str(), bar + "\r\x1b[2K" + bar + "\r\x1b[2Knext\n");
  EXPECT_EQ(shown.str(), "[14:03] hi\n");
}

}  // namespace
}  // namespace korvel::cli
