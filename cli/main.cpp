// korvel-cli: a command-line peer of Korvel's chat. For now it makes a room and gives its invite
// link, as text and as a QR Code; carrying the chat itself comes with the native peer connection.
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
#include <iostream>
#include <vector>

namespace {

using namespace korvel;

// Exit statuses: 0 done, 1 the chat ended for a reason it names, 2 a bad command line, 3 what this
// version can't do yet.
constexpr int EXIT_ENDED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NOT_YET = 3;

int create(const cli::Options& options) {
  auto secret = protocol::random_bytes(protocol::SECRET_LENGTH);
  if (!secret) {
    std::cerr << "korvel-cli: " << secret.error() << "\n";
    return EXIT_ENDED;
  }
  boost::asio::io_context io;
  cli::CreatorFlow flow(options.server, *secret);
  protocol::SignalingOptions signaling_options;
  signaling_options.extra_ca_file = options.ca_file;
  signaling_options.user_agent = "korvel-cli/" KORVEL_VERSION;
  int status = 0;
  std::unique_ptr<protocol::SignalingClient> client;
  boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);

  auto finish = [&](int code) {
    status = code;
    stop_signals.cancel();
    if (client) client->close();
    io.stop();
  };
  auto take = [&](const cli::CreatorStep& step) {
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
      std::cerr << "Someone opened the invite, but this version of korvel-cli can\u2019t carry the chat yet, so it "
                   "ends here."
                << std::endl;
      finish(EXIT_NOT_YET);
    }
    if (step.ended) {
      cli::EndText text = cli::end_text(*step.ended);
      std::cerr << text.title << ": " << text.text << std::endl;
      finish(EXIT_ENDED);
    }
  };
  client = std::make_unique<protocol::SignalingClient>(
      io, protocol::socket_url(options.server),
      protocol::SignalingCallbacks{[&](protocol::SignalingMessage message) { take(flow.handle(message)); },
                                   [&] { take(flow.socket_closed()); }},
      signaling_options);
  client->send(protocol::create_message(false));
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

int run(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto options = cli::parse_options(arguments, KORVEL_SERVER_ORIGIN);
  if (!options) {
    std::cerr << "korvel-cli: " << options.error() << "\nTry 'korvel-cli --help'.\n";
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
  }
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "korvel-cli: error: " << error.what() << "\n";
    return EXIT_ENDED;
  }
}
