/*
 * Parses one typed line into a TypedLine without carrying anything out. read_line first separates
 * plain text from commands, then matches the command name, and hands the rest to words_of only for
 * /send. Bad input comes back as an error line with its explanation, so a mistyped command is
 * never sent to the other person as a message.
 */
#include "commands.hpp"

#include <optional>

namespace korvel::cli {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The words of a command's arguments as a shell would split them, or nothing when a quote is
// left open or the line ends in a lone backslash.
std::optional<std::vector<std::string>> words_of(std::string_view rest) {
  // in_word is kept apart from the word's content so that an empty pair of quotes still yields an
  // empty word, while a run of spaces yields none. Quoted and bare parts that touch join up: 'a
  // b'c is the single word a bc.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_space(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      // Nothing is special inside single quotes, a backslash included, so the next single quote
      // ends the part.
      auto end = rest.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(rest.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < rest.size() && rest[j] != '"'; ++j) {
        // Inside double quotes a backslash is dropped only before a quote or another backslash;
        // before any other character it stays in the word.
        if (rest[j] == '\\' && j + 1 < rest.size() && (rest[j + 1] == '"' || rest[j + 1] == '\\')) ++j;
        word.push_back(rest[j]);
      }
      if (j >= rest.size()) return std::nullopt;
      // The outer loop's own increment then steps past the closing quote.
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= rest.size()) return std::nullopt;
      word.push_back(rest[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

TypedLine error(std::string text) { return {LineKind::error, std::move(text), {}}; }

}  // namespace

TypedLine read_line(std::string_view line, std::string_view home) {
  if (line.empty() || line.front() != '/') return {LineKind::text, std::string(line), {}};
  // Dropping one slash turns //bye into the text /bye. This has to come before the command name is
  // read, or the line would be an unknown command.
  if (line.starts_with("//")) return {LineKind::text, std::string(line.substr(1)), {}};
  std::size_t end = 1;
  while (end < line.size() && !is_space(line[end])) ++end;
  std::string_view name = line.substr(1, end - 1);
  std::string_view rest = line.substr(end);
  // Trailing blanks after a command are accepted: /code followed by spaces still counts as bare.
  bool bare = rest.find_first_not_of(" \t") == std::string_view::npos;
  struct Plain {
    std::string_view name;
    LineKind kind;
  };
  for (const Plain& plain :
       {Plain{"code", LineKind::code}, Plain{"verify", LineKind::verify}, Plain{"mismatch", LineKind::mismatch},
        Plain{"cancel", LineKind::cancel}, Plain{"bye", LineKind::bye}, Plain{"help", LineKind::help}}) {
    if (name != plain.name) continue;
    // Extra words are refused instead of ignored, so /bye now doesn't end the chat by surprise.
    if (!bare) return error("/" + std::string(name) + " takes nothing after it; nothing was sent.");
    return {plain.kind, {}, {}};
  }
  if (name == "send") {
    auto words = words_of(rest);
    if (!words) return error("A quote in /send is not closed; nothing was sent.");
    if (words->empty()) return error("/send needs the files to send: /send FILE\u2026");
    for (std::string& word : *words) {
      // With home as /home/a, ~/notes.txt becomes /home/a/notes.txt and a lone ~ becomes /home/a.
      // A name such as ~b/notes.txt is left as it is.
      if (!home.empty() && (word == "~" || word.starts_with("~/"))) word = std::string(home) + word.substr(1);
    }
    return {LineKind::send, {}, std::move(*words)};
  }
  return error("Unknown command /" + std::string(name) +
               "; nothing was sent. /help lists the commands, and a line that starts with \u201c//\u201d "
               "goes as text with one \u201c/\u201d fewer.");
}

std::string commands_help() {
  return "/send FILE\u2026   send files, one after another\n"
         "/code          show the verification code again\n"
         "/verify        confirm that the other person sees the same code\n"
         "/mismatch      the codes differ: end the chat for both as a warning\n"
         "/cancel        stop the files on their way, either way\n"
         "/bye           end the chat\n"
         "//TEXT         send a line that starts with \u201c/\u201d\n";
}

}  // namespace korvel::cli
