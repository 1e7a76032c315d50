// korvel-cli: a command-line peer of Korvel's chat. For now it makes a room and gives its invite
// link, as text and as a QR Code, or joins the room of a link; carrying the chat itself comes with
// the native peer connection.
#include "creator_flow.hpp"
#include "options.hpp"
#include "terminal_qr.hpp"

#include "protocol/crypto.hpp"
#include "protocol/invite.hpp"
#include "protocol/signaling_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <csignal>
#include <exception>
#include <functional>
#include <iostream>
#include <vector>

namespace {

using namespace korvel;

// Exit statuses: 0 done, 1 the chat ended for a reason it names, 2 a bad command line, 3 what this
// version can't do yet.
constexpr int EXIT_ENDED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NOT_YET = 3;

using Finish = std::function<void(int status)>;

// Prints the end reason's title and text; the status of a chat that ended.
int ended(const std::string& reason) {
  cli::EndText text = cli::end_text(reason);
  std::cerr << text.title << ": " << text.text << std::endl;
  return EXIT_ENDED;
}

void cannot_carry_the_chat_yet(const char* who) {
  std::cerr << who << ", but this version of korvel-cli can\u2019t carry the chat yet, so it ends here." << std::endl;
}

// Runs one signaling socket to `server` from its first message until a handler calls finish(),
// or Ctrl+C (or SIGTERM) ends the chat; the status it finished with.
int run_signaling(const cli::Options& options, const std::string& server, std::string first_message,
                  const std::function<void(protocol::SignalingMessage, const Finish&)>& on_message,
                  const std::function<void(const Finish&)>& on_close) {
  boost::asio::io_context io;
  protocol::SignalingOptions signaling_options;
  signaling_options.extra_ca_file = options.ca_file;
  signaling_options.user_agent = "korvel-cli/" KORVEL_VERSION;
  int status = 0;
  std::unique_ptr<protocol::SignalingClient> client;
  boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  Finish finish = [&](int code) {
    status = code;
    stop_signals.cancel();
    if (client) client->close();
    io.stop();
  };
  client = std::make_unique<protocol::SignalingClient>(
      io, protocol::socket_url(server),
      protocol::SignalingCallbacks{[&](protocol::SignalingMessage message) { on_message(std::move(message), finish); },
                                   [&] { on_close(finish); }},
      signaling_options);
  client->send(std::move(first_message));
  stop_signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::cerr << "Chat ended." << std::endl;
    finish(0);
  });
  io.run();
  // What the close still has to say to the server, briefly.
  io.restart();
  io.run_for(std::chrono::milliseconds(500));
  return status;
}

int create(const cli::Options& options) {
  auto secret = protocol::random_bytes(protocol::SECRET_LENGTH);
  if (!secret) {
    std::cerr << "korvel-cli: " << secret.error() << "\n";
    return EXIT_ENDED;
  }
  cli::CreatorFlow flow(options.server, *secret);
  auto take = [&](const cli::CreatorStep& step, const Finish& finish) {
    if (step.invite_link) {
      // The link alone on standard output, for scripts; the QR Code only for a person at a terminal.
      std::cout << *step.invite_link << std::endl;
      if (options.qr && isatty(STDOUT_FILENO)) {
        auto symbol = cli::encode_qr(*step.invite_link);
        if (symbol) {
          for (const std::string& line : cli::draw_qr(*symbol)) std::cout << line << "\n";
          std::cout.flush();
        }
      }
      std::cerr << "Waiting for the other person to open the link (Ctrl+C ends the chat)." << std::endl;
    }
    if (step.peer_joined) {
      cannot_carry_the_chat_yet("Someone opened the invite");
      finish(EXIT_NOT_YET);
    }
    if (step.ended) finish(ended(*step.ended));
  };
  return run_signaling(
      options, options.server, protocol::create_message(false),
      [&](protocol::SignalingMessage message, const Finish& finish) { take(flow.handle(message), finish); },
      [&](const Finish& finish) { take(flow.socket_closed(), finish); });
}

int join(const cli::Options& options) {
  // A room is only ever valid at the server that made it, so the link's own origin is the server.
  auto origin = protocol::http_origin(protocol::trim_white_space(options.link));
  auto fragment = origin ? protocol::invite_fragment(options.link, *origin) : std::nullopt;
  auto invite = fragment ? protocol::parse_invite(*fragment) : std::nullopt;
  if (!invite) return ended("invalid-link");
  cli::JoinerFlow flow;
  auto take = [&](const cli::JoinerStep& step, const Finish& finish) {
    if (step.joined) {
      cannot_carry_the_chat_yet("Joined the chat");
      finish(EXIT_NOT_YET);
    }
    if (step.ended) finish(ended(*step.ended));
  };
  return run_signaling(
      options, *origin, protocol::join_message(invite->room_id, false),
      [&](protocol::SignalingMessage message, const Finish& finish) { take(flow.handle(message), finish); },
      [&](const Finish& finish) { take(flow.socket_closed(), finish); });
}

int run(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto options = cli::parse_options(arguments, KORVEL_SERVER_ORIGIN);
  if (!options) {
    std::cerr << "korvel-cli: " << options.error() << "\nTry 'korvel-cli --help'.\n";
    return EXIT_USAGE;
  }
  // A certificate file that can't be read is the command line's fault, not the server's.
  if (!options->ca_file.empty() && access(options->ca_file.c_str(), R_OK) != 0) {
    std::cerr << "korvel-cli: cannot read " << options->ca_file << "\n";
    return EXIT_USAGE;
  }
  switch (options->command) {
    case cli::Command::help:
      std::cout << cli::usage_text(KORVEL_SERVER_ORIGIN);
      return 0;
    case cli::Command::version:
      std::cout << "korvel-cli " KORVEL_VERSION "\n";
      return 0;
    case cli::Command::create:
      return create(*options);
    case cli::Command::join:
      return join(*options);
  }
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that stops reading (korvel-cli create | head -1) must not kill the chat.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "korvel-cli: error: " << error.what() << "\n";
    return EXIT_ENDED;
  }
}
