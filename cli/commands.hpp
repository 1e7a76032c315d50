#pragma once
// What a line typed in the chat asks for. A line is a text to send unless it starts with "/":
// then it is a command ("/send FILE…", "/code", "/verify", "/mismatch", "/cancel", "/bye", "/help"), and
// "//" at the start sends the rest of the line, one "/" fewer, as text. Nothing here acts; the
// chat does what the result says.
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

enum class LineKind {
  text,      // `text` goes out as a message
  send,      // `files` go out, in order
  code,      // show the verification code again
  verify,    // the person confirms that both sides show the same code
  mismatch,  // the person saw another code: the chat ends for both, as a warning
  cancel,    // stop every file on its way, either way
  bye,       // the goodbye
  help,      // list the commands
  error,     // nothing is sent; `text` says why
};

struct TypedLine {
  LineKind kind = LineKind::text;
  std::string text;
  std::vector<std::string> files;
  bool operator==(const TypedLine&) const = default;
};

// `home` stands for a leading "~" of a file name ("~/notes.txt"), when not empty. File names are
// separated by white space; quotes ('…' as written, "…" with \" and \\) and a backslash before a
// character keep spaces in a name.
TypedLine read_line(std::string_view line, std::string_view home);

// The lines /help prints.
std::string commands_help();

}  // namespace korvel::cli
