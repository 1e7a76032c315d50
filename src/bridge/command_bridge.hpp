#pragma once
// The page's side reaches the shell through named commands. A message from the page is the JSON
// text {"command": NAME, "args": {...}}; every message is answered exactly once with the JSON
// text {"result": VALUE} or {"error": TEXT}. Unknown names and arguments that are missing or of
// the wrong type are refused here, before any command code runs.
//
// A raw command (raw_commands.hpp) that posts no body may come this way too, as
// {"command": NAME, "raw": {HEADER: TEXT, ...}}; it runs with an empty body, and an answer in bytes
// comes back as {"bytes": BASE64}.
#include "json/strict_json.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class RawCommands;

enum class ArgumentType { object, string, uint32, boolean };

struct ArgumentSpec {
  std::string name;
  ArgumentType type;
};

// Carries one answer back to the page. Move-only, and usable from any thread: the `Send` it was
// made with decides where the answer is delivered. If a command drops it unanswered, the page
// still gets an error, so no call on the page side waits forever; only `release` gives the answer
// up on purpose.
class Responder {
 public:
  using Send = std::function<void(std::string reply)>;

  explicit Responder(Send send);
  Responder(Responder&& other) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() = default;

  // The first answer counts; later ones, and answers after `release`, are not sent.
  void resolve(const Json& result);
  void reject(std::string_view error);

  // Gives the answer up without sending one: for a command whose success ends the page itself
  // (the program restarts), so the call is meant never to complete.
  void release();

 private:
  friend class CommandBridge;
  struct Reply;
  std::shared_ptr<Reply> reply_;
};

using CommandHandler = std::function<void(const Json& args, Responder responder)>;

class CommandBridge {
 public:
  void add(std::string name, std::vector<ArgumentSpec> arguments, CommandHandler handler);

  // Where raw commands that come as messages are run; without it they are unknown commands.
  // `raw` must outlive this bridge's use.
  void route_raw(const RawCommands& raw);

  // Checks and runs one message from the page; `send` receives the one reply. A command whose
  // code throws is answered with the exception's text; nothing it throws leaves this call.
  void dispatch(std::string_view message, Responder::Send send) const;

 private:
  void check_and_run(std::string_view message, Responder responder) const;
  void run_raw(const std::string& name, const Json& headers, Responder responder) const;

  struct Command {
    std::vector<ArgumentSpec> arguments;
    CommandHandler handler;
  };
  std::map<std::string, Command, std::less<>> commands_;
  const RawCommands* raw_ = nullptr;
};

std::string result_reply(const Json& result);
std::string error_reply(std::string_view error);

}  // namespace korvel
