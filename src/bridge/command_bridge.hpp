#pragma once
// The page's side reaches the shell through named commands. A message from the page is the JSON
// text {"command": NAME, "args": {...}}; every message is answered exactly once with the JSON
// text {"result": VALUE} or {"error": TEXT}. Unknown names and arguments that are missing or of
// the wrong type are refused here, before any command code runs.
#include "json/strict_json.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class ArgumentType { object, string, uint32 };

struct ArgumentSpec {
  std::string name;
  ArgumentType type;
};

// Carries one answer back to the page. Move-only; if a command drops it unanswered, the page
// still gets an error, so no call on the page side waits forever.
class Responder {
 public:
  using Send = std::function<void(std::string reply)>;

  explicit Responder(Send send);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const Json& result);
  void reject(std::string_view error);

 private:
  void send(std::string reply);
  Send send_;
};

using CommandHandler = std::function<void(const Json& args, Responder responder)>;

class CommandBridge {
 public:
  void add(std::string name, std::vector<ArgumentSpec> arguments, CommandHandler handler);

  // Checks and runs one message from the page; `send` receives the one reply.
  void dispatch(std::string_view message, Responder::Send send) const;

 private:
  struct Command {
    std::vector<ArgumentSpec> arguments;
    CommandHandler handler;
  };
  std::map<std::string, Command, std::less<>> commands_;
};

std::string result_reply(const Json& result);
std::string error_reply(std::string_view error);

}  // namespace korvel
