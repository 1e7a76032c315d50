// korvel-cli: a command-line peer of Korvel's chat. `create` makes a room and gives its invite
// link, as text and as a QR Code; `join` takes a link. Once the other side is there, the chat
// runs over the native peer connection: lines typed (or piped) in go out as messages, the other
// side's messages come out one a line, and the end of the input says goodbye.
#include "chat_output.hpp"
#include "creator_flow.hpp"
#include "json_io.hpp"
#include "line_chat.hpp"
#include "options.hpp"
#include "save_dir.hpp"

#include "protocol/crypto.hpp"
#include "protocol/invite.hpp"
#include "protocol/signaling_client.hpp"
#include "rtc/webrtc_peer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <glib-unix.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using namespace korvel;

// Exit statuses: 0 this side ended the chat, 1 the chat ended for another reason, which it names,
// 2 a bad command line.
constexpr int EXIT_ENDED = 1;
constexpr int EXIT_USAGE = 2;
constexpr guint POLL_MS = 5;
constexpr guint TICK_MS = 100;

// Whatever the server writes, a `type` that isn't text is no signal (and no reason to throw).
bool is_signal(const protocol::SignalingMessage& message) {
  auto type = message.find("type");
  return type != message.end() && *type == "signal";
}

// Tells how the chat ended; the exit status it gives.
int report_end(cli::ChatOutput& output, const std::string& reason, std::optional<int> status = std::nullopt) {
  if (!status) status = reason == "you-ended" ? 0 : EXIT_ENDED;
  output.ended(reason, *status);
  return *status;
}

struct MainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// One chat from the first signaling message to its end. The GLib main loop runs it all: the
// native peer connection, the Asio loop of the signaling socket (polled), the person's input and
// the connection's time-outs.
class Session {
 public:
  Session(const cli::Options& options, cli::ChatOutput& output, protocol::Role role, protocol::ByteView secret)
      : options_(options),
        output_(output),
        // A program is told of every delivery; a person only when they asked.
        conversation_options_{options.receipts || options.json, options.receipts, options.typing},
        role_(role),
        secret_(secret) {}

  // `on_message` handles what the server says until the chat exists; `on_close` an unasked close.
  int run(const std::string& server, std::string first_message,
          std::function<void(protocol::SignalingMessage)> on_message, std::function<void()> on_close) {
    // The creator waits for the other person: meanwhile GStreamer's plugins, webrtcbin and the
    // DTLS certificate get ready on a thread of their own, instead of inside the chat's opening.
    // A joiner has no such wait, and the same work on two threads at once only slows its opening
    // (bench/README.md, "korvel-cli's native link"). The end waits for that thread, before
    // anything of OpenSSL's is torn down at exit.
    std::optional<WebRtcWarmUp> warm_up;
    if (role_ == protocol::Role::creator) warm_up.emplace();
    protocol::SignalingOptions signaling;
    signaling.extra_ca_file = options_.ca_file;
    signaling.user_agent = "korvel-cli/" KORVEL_VERSION;
    client_ = std::make_unique<protocol::SignalingClient>(
        io_, protocol::socket_url(server),
        protocol::SignalingCallbacks{[this, on_message](protocol::SignalingMessage message) {
                                       // Once the chat is open the server has nothing more to say.
                                       if (!chat_ || !chat_->is_open()) on_message(std::move(message));
                                     },
                                     [this, on_close] {
                                       if (!chat_ || !chat_->is_open()) on_close();
                                     }},
        signaling);
    client_->send(std::move(first_message));
    stop_signals_.async_wait([this](const boost::system::error_code& ec, int) { interrupted(ec); });
    guint poll = g_timeout_add(POLL_MS, &Session::poll, this);
    guint tick = g_timeout_add(TICK_MS, &Session::tick, this);
    // The shortcuts for scripts read no input: what they do is on their command line.
    bool reads_input = !shortcut();
    guint input = reads_input ? g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                              &Session::input, this)
                              : 0;
    g_main_loop_run(loop_.get());
    g_source_remove(poll);
    g_source_remove(tick);
    if (reads_input && !input_done_) g_source_remove(input);
    chat_.reset();
    // What the close still has to say to the server, briefly.
    io_.run_for(std::chrono::milliseconds(300));
    return status_;
  }

  // The other side is there: the connection is built with the server's ICE list.
  void start_chat(const std::string& room_id, const protocol::SignalingMessage& ice_servers) {
    chat_ = std::make_unique<cli::LineChat>(
        role_, room_id, secret_.view(), output_, conversation_options_,
        cli::LineChatCallbacks{[this](protocol::SignalingMessage signal) {
                                 if (client_) client_->send(protocol::signal_message(signal));
                               },
                               [this](const std::string&) {
                                 // The chat no longer needs the server.
                                 if (client_) client_->close();
                                 if (options_.command == cli::Command::send) {
                                   chat_->send_files(options_.files);
                                   // Every file has arrived or stopped: the goodbye.
                                   chat_->when_files_done([this] {
                                     files_done_ = true;
                                     chat_->goodbye();
                                   });
                                 } else if (input_done_) {
                                   chat_->goodbye_when_done();
                                 }
                               },
                               [this](const std::string& reason) { chat_ended(reason); }},
        save_dir_);
    for (std::string& line : lines_) chat_->typed(std::move(line));
    lines_.clear();
    for (std::string& text : texts_) chat_->say(std::move(text));
    texts_.clear();
    if (!files_.empty()) chat_->send_files(files_);
    files_.clear();
    chat_->start(ice_servers);
  }

  void signal(const protocol::SignalingMessage& message) {
    auto signal = message.find("signal");
    if (chat_ && signal != message.end() && signal->is_object()) chat_->signal(*signal);
  }

  // Files from the other side go here; without it, they are declined.
  void save_files_in(const cli::SaveDir* save_dir) { save_dir_ = save_dir; }

  void finish(int status) {
    if (finished_) return;
    finished_ = true;
    status_ = status;
    stop_signals_.cancel();
    if (client_) client_->close();
    g_main_loop_quit(loop_.get());
  }

 private:
  static gboolean poll(gpointer self) {
    static_cast<Session*>(self)->io_.poll();
    return G_SOURCE_CONTINUE;
  }

  static gboolean tick(gpointer self) {
    auto* session = static_cast<Session*>(self);
    if (session->chat_) session->chat_->tick();
    return G_SOURCE_CONTINUE;
  }

  static gboolean input(gint fd, GIOCondition, gpointer self) {
    auto* session = static_cast<Session*>(self);
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      session->pending_.append(chunk, static_cast<std::size_t>(n));
      for (auto end = session->pending_.find('\n'); end != std::string::npos; end = session->pending_.find('\n')) {
        std::string line = session->pending_.substr(0, end);
        session->pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) session->typed(std::move(line));
      }
      return G_SOURCE_CONTINUE;
    }
    // The end of the input: the last line without its newline, then goodbye once the chat is open.
    if (!session->pending_.empty()) session->typed(std::move(session->pending_));
    session->pending_.clear();
    session->input_done_ = true;
    if (session->chat_ && session->chat_->is_open()) session->chat_->goodbye_when_done();
    return G_SOURCE_REMOVE;
  }

  void typed(std::string line) {
    if (options_.json) return command(line);
    if (chat_) {
      chat_->typed(std::move(line));
    } else {
      lines_.push_back(std::move(line));
    }
  }

  // A program's command (--json); one that can't be carried out is an error event, never the end.
  void command(const std::string& line) {
    auto parsed = cli::parse_command(line);
    if (!parsed) return output_.command_error(parsed.error());
    auto done = std::visit(
        [this](auto& command) -> Result<void> {
          using Kind = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<Kind, cli::command::Text>) {
            // Kept until the chat is open, and always a text: a program's "/bye" is no command.
            if (chat_) {
              chat_->say(std::move(command.text));
            } else {
              texts_.push_back(std::move(command.text));
            }
            return {};
          } else if constexpr (std::is_same_v<Kind, cli::command::Send>) {
            if (chat_) {
              chat_->send_files(command.files);
            } else {
              files_.insert(files_.end(), command.files.begin(), command.files.end());
            }
            return {};
          } else if constexpr (std::is_same_v<Kind, cli::command::Bye>) {
            if (!chat_) {
              finish(report_end(output_, "you-ended", status_for("you-ended")));
            } else if (!goodbye_said_) {
              goodbye_said_ = true;
              chat_->goodbye();
            }
            return {};
          } else {
            if (!chat_ || !chat_->is_open()) return Failure{"the chat isn\u2019t open"};
            if constexpr (std::is_same_v<Kind, cli::command::Reply>) return chat_->reply(command.to, command.text);
            if constexpr (std::is_same_v<Kind, cli::command::Edit>) return chat_->edit(command.id, command.text);
            if constexpr (std::is_same_v<Kind, cli::command::Delete>) return chat_->remove(command.id);
            if constexpr (std::is_same_v<Kind, cli::command::React>) {
              return chat_->react(command.id, command.emoji, command.on);
            }
            // As the line chat's own commands have it.
            if constexpr (std::is_same_v<Kind, cli::command::Verify>)
              chat_->typed(command.match ? "/verify" : "/mismatch");
            if constexpr (std::is_same_v<Kind, cli::command::Cancel>) chat_->typed("/cancel");
            return {};
          }
        },
        *parsed);
    if (!done) output_.command_error(done.error());
  }

  void interrupted(const boost::system::error_code& ec) {
    if (ec) return;
    if (chat_ && chat_->is_open() && !goodbye_said_) {
      // A goodbye first, so the other side sees the end at once; a second Ctrl+C doesn't wait.
      goodbye_said_ = true;
      chat_->goodbye();
      stop_signals_.async_wait([this](const boost::system::error_code& again, int) {
        if (!again) finish(report_end(output_, "you-ended", status_for("you-ended")));
      });
      return;
    }
    finish(report_end(output_, "you-ended", status_for("you-ended")));
  }

  bool shortcut() const { return options_.command == cli::Command::send || options_.command == cli::Command::receive; }

  // send succeeds only once every file has arrived and it said goodbye; receive also when the
  // sender ended the chat with nothing left half-way.
  int status_for(const std::string& reason) const {
    if (options_.command == cli::Command::send) {
      bool all = files_done_ && chat_ && chat_->files_undelivered() == 0;
      return all && reason == "you-ended" ? 0 : EXIT_ENDED;
    }
    if (options_.command == cli::Command::receive && reason == "peer-ended") {
      return chat_ && chat_->files_lost() == 0 ? 0 : EXIT_ENDED;
    }
    return reason == "you-ended" ? 0 : EXIT_ENDED;
  }

  void chat_ended(const std::string& reason) {
    if (options_.command == cli::Command::send && chat_ && chat_->files_undelivered() > 0) {
      unsigned undelivered = chat_->files_undelivered();
      output_.notice(undelivered == 1 ? "1 file did not arrive."
                                      : std::to_string(undelivered) + " files did not arrive.");
    }
    finish(report_end(output_, reason, status_for(reason)));
  }

  const cli::Options& options_;
  cli::ChatOutput& output_;
  cli::ConversationOptions conversation_options_;
  protocol::Role role_;
  protocol::SecretBytes secret_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  boost::asio::signal_set stop_signals_{io_, SIGINT, SIGTERM};
  std::unique_ptr<GMainLoop, MainLoopUnref> loop_{g_main_loop_new(nullptr, FALSE)};
  std::unique_ptr<protocol::SignalingClient> client_;
  std::unique_ptr<cli::LineChat> chat_;
  std::vector<std::string> lines_;
  // What a program asked for before the chat existed.
  std::vector<std::string> texts_;
  std::vector<std::string> files_;
  std::string pending_;
  bool input_done_ = false;
  bool goodbye_said_ = false;
  bool files_done_ = false;
  const cli::SaveDir* save_dir_ = nullptr;
  bool finished_ = false;
  int status_ = 0;
};

int create(const cli::Options& options, cli::ChatOutput& output, const cli::SaveDir* save_dir) {
  auto random = protocol::random_bytes(protocol::SECRET_LENGTH);
  if (!random) {
    output.command_error(random.error());
    return EXIT_ENDED;
  }
  // Every copy of the secret is wiped when it goes; the link printed is the only one let out.
  const protocol::SecretBytes secret(std::move(*random));
  cli::CreatorFlow flow(options.server, secret.view());
  Session session(options, output, protocol::Role::creator, secret.view());
  session.save_files_in(save_dir);
  return session.run(
      options.server, protocol::create_message(false),
      [&](protocol::SignalingMessage message) {
        cli::CreatorStep step = flow.handle(message);
        if (step.invite_link) output.invite(*step.invite_link);
        if (step.peer_joined) {
          output.connecting(true);
          session.start_chat(flow.room_id(), flow.ice_servers());
        }
        if (step.ended) session.finish(report_end(output, *step.ended));
        if (is_signal(message)) session.signal(message);
      },
      [&] {
        cli::CreatorStep step = flow.socket_closed();
        if (step.ended) session.finish(report_end(output, *step.ended));
      });
}

int join(const cli::Options& options, cli::ChatOutput& output, const cli::SaveDir* save_dir) {
  // A room is only ever valid at the server that made it, so the link's own origin is the server.
  auto origin = protocol::http_origin(protocol::trim_white_space(options.link));
  auto fragment = origin ? protocol::invite_fragment(options.link, *origin) : std::nullopt;
  auto invite = fragment ? protocol::parse_invite(*fragment) : std::nullopt;
  if (!invite) return report_end(output, "invalid-link");
  cli::JoinerFlow flow;
  const protocol::SecretBytes secret(std::move(invite->secret));
  Session chat(options, output, protocol::Role::joiner, secret.view());
  chat.save_files_in(save_dir);
  return chat.run(
      *origin, protocol::join_message(invite->room_id, false),
      [&](protocol::SignalingMessage message) {
        cli::JoinerStep step = flow.handle(message);
        if (step.joined) {
          output.connecting(false);
          chat.start_chat(invite->room_id, flow.ice_servers());
        }
        if (step.ended) chat.finish(report_end(output, *step.ended));
        if (is_signal(message)) chat.signal(message);
      },
      [&] {
        cli::JoinerStep step = flow.socket_closed();
        if (step.ended) chat.finish(report_end(output, *step.ended));
      });
}

int run(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto options = cli::parse_options(arguments, KORVEL_SERVER_ORIGIN);
  // The options hold their own copies now; the process list need not show the link's secret.
  cli::hide_link_secrets(std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (!options) {
    std::cerr << "korvel-cli: " << options.error() << "\nTry 'korvel-cli --help'.\n";
    return EXIT_USAGE;
  }
  // A certificate file that can't be read is the command line's fault, not the server's.
  if (!options->ca_file.empty() && access(options->ca_file.c_str(), R_OK) != 0) {
    std::cerr << "korvel-cli: cannot read " << options->ca_file << "\n";
    return EXIT_USAGE;
  }
  // The save directory and the files to send are the command line's: checked before any room exists.
  std::optional<cli::SaveDir> save_dir;
  if (!options->save_dir.empty()) {
    auto opened = cli::SaveDir::open(options->save_dir);
    if (!opened) {
      std::cerr << "korvel-cli: " << opened.error() << "\n";
      return EXIT_USAGE;
    }
    save_dir.emplace(std::move(*opened));
  }
  for (const std::string& file : options->files) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(file.c_str(), R_OK) != 0) {
      std::cerr << "korvel-cli: cannot read the file " << file << "\n";
      return EXIT_USAGE;
    }
    if (static_cast<std::uint64_t>(info.st_size) > protocol::MAX_FILE_SIZE) {
      std::cerr << "korvel-cli: " << cli::too_large_text(file) << "\n";
      return EXIT_USAGE;
    }
  }
  cli::HumanOutput human(std::cout, std::cerr,
                         cli::HumanOptions{options->qr, isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1});
  cli::JsonOutput json(std::cout);
  cli::ChatOutput& output = options->json ? static_cast<cli::ChatOutput&>(json) : human;
  switch (options->command) {
    case cli::Command::help:
      std::cout << cli::usage_text(KORVEL_SERVER_ORIGIN);
      return 0;
    case cli::Command::version:
      std::cout << "korvel-cli " KORVEL_VERSION "\n";
      return 0;
    case cli::Command::create:
    case cli::Command::send:
      return create(*options, output, save_dir ? &*save_dir : nullptr);
    case cli::Command::join:
    case cli::Command::receive:
      return join(*options, output, save_dir ? &*save_dir : nullptr);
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
