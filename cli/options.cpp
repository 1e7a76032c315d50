/*
 * Turns the command line into an Options in one pass from left to right, and also holds the help
 * text and the wiping of link secrets. The default server is checked first, then each argument
 * goes through an ordered chain of branches, and what the chosen command still needs is checked
 * last. Mistakes come back as a Failure. The Options owns copies of its strings, so
 * hide_link_secrets can run over the same arguments after parsing without spoiling the link, but
 * not before.
 */
#include "options.hpp"

#include "protocol/invite.hpp"

#include <cstring>

namespace korvel::cli {

namespace {

// The message names --server, so parse_options replaces it when the built-in default is what
// fails: the person typed no such option then.
Result<std::string> server_origin(std::string_view value) {
  auto origin = protocol::http_origin(value);
  if (!origin) return Failure{"--server needs an http:// or https:// address, such as https://chat.example"};
  return *origin;
}

}  // namespace

// The default address is inserted exactly as passed in, not in the form server_origin gives.
// Option names are matched separately in parse_options, so a change to one needs the other.
std::string usage_text(std::string_view default_server) {
  return "Usage: korvel-cli COMMAND [OPTIONS]\n"
         "A private chat for two from a terminal, a script or a server, with anyone who has a browser.\n"
         "\n"
         "Commands:\n"
         "  create            start a chat: prints the invite link (and its QR Code) for the other person\n"
         "  join LINK         join the chat of an invite link (its server is the link's own)\n"
         "  send FILE...      start a chat, wait for the other person, send the files, and end the\n"
         "                    chat once every file has arrived\n"
         "  receive LINK --save-dir DIR\n"
         "                    join the chat of an invite link and save the files that come into DIR,\n"
         "                    until the other person ends the chat\n"
         "\n"
         "Once the chat is open, each line typed (or piped) in is sent, and each of the other person's\n"
         "messages is printed on a line of its own with its time; their replies show what they answer,\n"
         "and their edits, deletions and reactions are told as they come. The end of the input ends the\n"
         "chat once the files on their way have arrived; Ctrl+C ends it at once. A line that starts with\n"
         "\"/\" is a command: /send FILE... sends files, /code shows the verification code again, /verify\n"
         "confirms it matches, /mismatch ends the chat when it doesn't, /cancel stops the files on their\n"
         "way, /bye ends the chat, /help lists them; \"//\" at the start sends the line with one \"/\"\n"
         "fewer. Files from the other person are saved only with --save-dir, never over an existing\n"
         "file. The send and receive commands read no input.\n"
         "\n"
         "Options:\n"
         "  --server URL      the Korvel server to meet at (default " +
         std::string(default_server) +
         ")\n"
         "  --ca-file FILE    trust the certificates in FILE as well as the system's\n"
         "  --no-qr           print the invite link without its QR Code\n"
         "  --receipts        tell when your messages were delivered and seen, and let the other\n"
         "                    person see which of theirs were shown here (read receipts)\n"
         "  --typing          tell when the other person is typing\n"
         "  --json            for programs: one JSON event a line on standard output, JSON commands\n"
         "                    a line on standard input (see korvel-cli(1))\n"
         "  --save-dir DIR    save the files the other person sends in DIR\n"
         "  --help            show this text\n"
         "  --version         show the version\n"
         "\n"
         "Exit status: 0 when this side ended the chat (for send: after every file arrived; for\n"
         "receive: also when the other person ended it and nothing was left half-received),\n"
         "1 when it ended otherwise (the reason is printed), 2 for a bad command line.\n";
}

// A later --server, --ca-file or --save-dir replaces an earlier one, while files add up. Switches
// may stand on either side of the command: `--json send a.txt` and `send --json a.txt` give the
// same result.
Result<Options> parse_options(std::span<const std::string_view> arguments, std::string_view default_server) {
  Options options;
  bool have_command = false;
  auto server = server_origin(default_server);
  if (!server) return Failure{"the built-in server address is not an http(s) origin"};
  options.server = *server;
  // Help and version keep only the server read so far and return at once, so nothing after them is
  // looked at, yet a mistake before them is still reported.
  auto only = [&](Command command) {
    Options alone;
    alone.command = command;
    alone.server = options.server;
    return alone;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // "--name=value" and "--name value" both.
    std::string_view name = argument.substr(0, argument.find('='));
    // Unset and empty differ: `--ca-file` leaves this unset, while `--ca-file=` sets it to an
    // empty text, which value() returns instead of taking the next argument.
    std::optional<std::string_view> inline_value;
    if (name.size() < argument.size()) inline_value = argument.substr(name.size() + 1);
    // Moves `i` on when the value is the next argument, so a branch must call it no more than
    // once. That argument is taken as it stands, even when it starts with "-".
    auto value = [&]() -> Result<std::string_view> {
      if (inline_value) return *inline_value;
      if (i + 1 >= arguments.size()) return Failure{std::string(name) + " needs a value"};
      return arguments[++i];
    };
    if (name == "--help" || name == "-h") {
      return only(Command::help);
    } else if (name == "--version") {
      return only(Command::version);
    } else if (name == "--server") {
      auto text = value();
      if (!text) return Failure{text.error()};
      auto origin = server_origin(*text);
      if (!origin) return Failure{origin.error()};
      options.server = *origin;
    } else if (name == "--ca-file") {
      auto text = value();
      if (!text) return Failure{text.error()};
      if (text->empty()) return Failure{"--ca-file needs a file"};
      options.ca_file = std::string(*text);
    } else if (name == "--no-qr" && !inline_value) {
      // A switch given a value, such as `--no-qr=1`, fails the test of its branch and falls
      // through to the unknown option error.
      options.qr = false;
    } else if (name == "--receipts" && !inline_value) {
      options.receipts = true;
    } else if (name == "--typing" && !inline_value) {
      options.typing = true;
    } else if (name == "--json" && !inline_value) {
      options.json = true;
    } else if (name == "--save-dir") {
      auto text = value();
      if (!text) return Failure{text.error()};
      if (text->empty()) return Failure{"--save-dir needs a directory"};
      options.save_dir = std::string(*text);
    } else if (argument == "--" && options.command == Command::send) {
      // Everything after it is a file, even a name that starts with "-".
      for (++i; i < arguments.size(); ++i) options.files.emplace_back(arguments[i]);
    } else if (options.command == Command::send && !argument.starts_with("-")) {
      // This branch comes before the command words, so after `send` a file called `join` is a
      // file, not a second command. The whole argument is used because `name` stops at the first
      // "=": `a=b.txt` would become `a`.
      options.files.emplace_back(argument);
    } else if (argument == "send" && !have_command) {
      options.command = Command::send;
      have_command = true;
    } else if (argument == "receive" && !have_command) {
      // The link is taken together with its command word, so no option can stand between the two.
      if (i + 1 >= arguments.size()) return Failure{"receive needs an invite link"};
      options.command = Command::receive;
      options.link = std::string(arguments[++i]);
      have_command = true;
    } else if (argument == "create" && !have_command) {
      options.command = Command::create;
      have_command = true;
    } else if (argument == "join" && !have_command) {
      if (i + 1 >= arguments.size()) return Failure{"join needs an invite link"};
      options.command = Command::join;
      options.link = std::string(arguments[++i]);
      have_command = true;
    } else if (argument.starts_with("-")) {
      return Failure{"unknown option " + std::string(name)};
    } else {
      return Failure{have_command ? "unexpected argument " + std::string(argument)
                                  : "unknown command " + std::string(argument)};
    }
  }
  if (!have_command) return Failure{"a command is needed"};
  // Checked only after the loop, since the files or --save-dir may come after other options.
  if (options.command == Command::send && options.files.empty()) return Failure{"send needs the files to send"};
  if (options.command == Command::receive && options.save_dir.empty()) {
    return Failure{"receive needs --save-dir DIR, the directory to save the files in"};
  }
  return options;
}

int hide_link_secrets(std::span<char*> arguments) {
  int hidden = 0;
  for (char* argument : arguments) {
    char* fragment = argument != nullptr ? std::strchr(argument, '#') : nullptr;
    if (fragment == nullptr || fragment[1] == '\0') continue;
    for (char* at = fragment + 1; *at != '\0'; ++at) *at = 'x';
    ++hidden;
  }
  return hidden;
}

}  // namespace korvel::cli
