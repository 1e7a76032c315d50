#pragma once
// What korvel-cli was asked to do, read from its command line.
#include "common/result.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

enum class Command { help, version, create, join, send, receive };

struct Options {
  Command command = Command::help;
  // The server's origin (http or https, no path), already in its normal form.
  std::string server;
  // A PEM file of certificates to trust besides the system's, for a server with its own CA.
  std::string ca_file;
  bool qr = true;
  // Tell deliveries and read receipts (and give read receipts), tell the other side's typing.
  bool receipts = false;
  bool typing = false;
  // One JSON event a line on stdout, JSON commands on stdin, for programs.
  bool json = false;
  // join, receive: the invite link as given; its own origin names the server.
  std::string link;
  // Where files from the other side are saved; none (empty) declines them. receive needs one.
  std::string save_dir;
  // send: the files, in order.
  std::vector<std::string> files;
};

// `arguments` without the program's name. A failure's text says what is wrong, for stderr.
Result<Options> parse_options(std::span<const std::string_view> arguments, std::string_view default_server);

std::string usage_text(std::string_view default_server);

// Overwrites with "x", in place, whatever follows the first "#" of each argument. An invite link's
// secret would otherwise stay readable by every user of the machine (ps, /proc/PID/cmdline) for as
// long as the chat lasts; only the moment before this runs is left. Returns how many arguments
// had something hidden.
int hide_link_secrets(std::span<char*> arguments);

}  // namespace korvel::cli
