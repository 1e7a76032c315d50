/*
 * Turns one message text from the page into one handler call and one reply text. dispatch wraps
 * the send function in a Responder, check_and_run parses and checks the message, and then a
 * handler from commands_ or, for a message with a "raw" member, run_raw takes over. They all
 * answer through one shared Reply, whose flag lets only the first answer out. commands_ and raw_
 * are read without a lock, so add and route_raw must not overlap a dispatch on another thread.
 */
#include "bridge/command_bridge.hpp"

#include "bridge/raw_commands.hpp"

#include <atomic>
#include <exception>
#include <limits>
#include <utility>

namespace korvel {

std::string result_reply(const Json& result) {
  // With replace, bytes that are not UTF-8 become U+FFFD; the default handler would make dump
  // throw. A result of 5 gives {"result":5}.
  return Json{{"result", result}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_reply(std::string_view error) {
  return Json{{"error", std::string(error)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What every move of one Responder shares. The last owner to let go answers a call that nobody
// answered, so dropping a Responder on any path, an exception's included, still answers once.
struct Responder::Reply {
  explicit Reply(Send to) : send(std::move(to)) {}
  ~Reply() { answer(error_reply("the command ended without an answer")); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void answer(std::string text) {
    // exchange hands back the old value, so of several threads answering at once just one sees
    // false and goes on to touch send.
    if (done.exchange(true)) return;
    // Moved out first, so whatever the function holds is freed when this call ends, even if other
    // owners keep the Reply alive.
    auto sender = std::move(send);
    send = nullptr;
    sender(std::move(text));
  }

  std::atomic<bool> done = false;
  Send send;
};

Responder::Responder(Send send) : reply_(std::make_shared<Reply>(std::move(send))) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  // Letting go of the current Reply may destroy it, which sends the generic error if its call was
  // still unanswered.
  reply_ = std::move(other.reply_);
  return *this;
}

void Responder::resolve(const Json& result) {
  // A moved-from Responder holds no Reply, so answering through it does nothing.
  if (reply_) reply_->answer(result_reply(result));
}

void Responder::reject(std::string_view error) {
  if (reply_) reply_->answer(error_reply(error));
}

void Responder::release() {
  // The destructor's answer then finds done set and sends nothing.
  if (reply_) reply_->done = true;
}

namespace {

bool has_type(const Json& value, ArgumentType type) {
  switch (type) {
    case ArgumentType::object:
      return value.is_object();
    case ArgumentType::string:
      return value.is_string();
    case ArgumentType::uint32:
      // The page's numbers arrive as JSON numbers; whole ones in range only.
      if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
      if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
      if (value.is_number_float()) {
        const double number = value.get<double>();
        // The range test comes first because converting an out-of-range double to an integer is
        // undefined. 3.0 passes; 3.5 is cut to 3 and no longer matches.
        return number >= 0 && number <= std::numeric_limits<std::uint32_t>::max() &&
               number == static_cast<double>(static_cast<std::uint64_t>(number));
      }
      return false;
    case ArgumentType::boolean:
      return value.is_boolean();
  }
  return false;
}

std::string_view type_name(ArgumentType type) {
  switch (type) {
    case ArgumentType::object:
      return "an object";
    case ArgumentType::string:
      return "a string";
    case ArgumentType::uint32:
      return "a whole number from 0 to 4294967295";
    case ArgumentType::boolean:
      return "true or false";
  }
  return "";
}

}  // namespace

void CommandBridge::add(std::string name, std::vector<ArgumentSpec> arguments, CommandHandler handler) {
  commands_.insert_or_assign(std::move(name), Command{std::move(arguments), std::move(handler)});
}

void CommandBridge::route_raw(const RawCommands& raw) { raw_ = &raw; }

void CommandBridge::dispatch(std::string_view message, Responder::Send send) const {
  Responder responder(std::move(send));
  // Kept here, so that a command which throws after taking its Responder is still answered with
  // what went wrong rather than the generic text.
  const std::shared_ptr<Responder::Reply> reply = responder.reply_;
  try {
    // While reply is held, a command that drops its Responder unanswered gets the generic error
    // only once dispatch returns.
    check_and_run(message, std::move(responder));
  } catch (const std::exception& error) {
    // Does nothing if the command had already answered or released before it threw.
    reply->answer(error_reply(error.what()));
  } catch (...) {
    reply->answer(error_reply("the command failed"));
  }
}

void CommandBridge::check_and_run(std::string_view message, Responder responder) const {
  const auto read = read_strict_json(message);
  if (!read) return responder.reject("unreadable command message: " + read.error());
  const Json& envelope = *read;
  if (!envelope.is_object()) return responder.reject("unreadable command message: not an object");
  const auto name = envelope.find("command");
  if (name == envelope.end() || !name->is_string()) return responder.reject("the command name is missing");
  // A message with "raw" is settled here and is not looked up in commands_, even if its name is
  // registered there.
  if (const auto raw = envelope.find("raw"); raw != envelope.end()) {
    return run_raw(name->get<std::string>(), *raw, std::move(responder));
  }
  const auto command = commands_.find(name->get<std::string>());
  if (command == commands_.end()) return responder.reject("unknown command \"" + name->get<std::string>() + "\"");

  const auto args = envelope.find("args");
  const Json no_args = Json::object();
  const Json& arguments = args == envelope.end() ? no_args : *args;
  const std::string& command_name = command->first;
  if (!arguments.is_object()) return responder.reject("the arguments of " + command_name + " must be an object");
  // Extra arguments are not refused; the handler sees them unchecked.
  for (const auto& wanted : command->second.arguments) {
    const auto value = arguments.find(wanted.name);
    if (value == arguments.end()) {
      return responder.reject(command_name + " is missing its argument \"" + wanted.name + "\"");
    }
    if (!has_type(*value, wanted.type)) {
      return responder.reject("the argument \"" + wanted.name + "\" of " + command_name + " must be " +
                              std::string(type_name(wanted.type)));
    }
  }
  // arguments refers to locals that end with this call, so a handler that finishes later must copy
  // what it needs. Numbers arrive unconverted: 3.0 accepted as uint32 is still a float here.
  command->second.handler(arguments, std::move(responder));
}

void CommandBridge::run_raw(const std::string& name, const Json& headers, Responder responder) const {
  if (raw_ == nullptr) return responder.reject("unknown command \"" + name + "\"");
  if (!headers.is_object()) return responder.reject("the headers of " + name + " must be an object");
  RawRequest request;
  if (const auto peer = headers.find(peer_header); peer != headers.end()) {
    if (!peer->is_string()) {
      return responder.reject("the header \"" + std::string(peer_header) + "\" of " + name + " must be text");
    }
    request.peer = peer->get<std::string>();
  }
  // The raw command answers once (or its responder does for it, if dropped); that answer is this
  // call's only one.
  raw_->dispatch(name, std::move(request),
                 [reply = responder.reply_](const RawReply& answer) { reply->answer(message_reply(answer)); });
}

}  // namespace korvel
