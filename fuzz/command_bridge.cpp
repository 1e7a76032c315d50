// The command bridge as the page reaches it: any message gets exactly one answer, either
// {"result": …} or {"error": "…"}, and a command's code runs only with the arguments it
// declared, of the declared types. The program's real commands are on the bridge (with the
// screen side recorded, not carried out) beside test commands that throw, drop their answer or
// answer twice.
#include "bridge/command_bridge.hpp"
#include "app/desktop_commands.hpp"
#include "check.hpp"
#include "updates/update_commands.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using korvel::ArgumentType;
using korvel::Json;
using korvel::Responder;
using korvel::fuzz::require;

// The overrides touch nothing on the screen and share one counter, so comparing it before and
// after a dispatch tells whether some desktop action ran. Only copy_text can fail, and only
// show_unread keeps what it was given.
class RecordedActions : public korvel::DesktopActions {
 public:
  void minimize() override { ++calls; }
  void toggle_maximize() override { ++calls; }
  void request_close() override { ++calls; }
  // The limit is checked inside the action, so a longer text that reaches it aborts the run. The
  // text "refuse" opens the failure path to the fuzzer; other texts within the limit succeed.
  korvel::Result<void> copy_text(const std::string& text) override {
    ++calls;
    require(text.size() <= korvel::copy_text_limit, "copy_text never sees a text over its limit");
    if (text == "refuse") return korvel::Failure{"the clipboard is busy"};
    return {};
  }
  void show_unread(const korvel::UnreadChange& change) override {
    ++calls;
    last_unread = change.count;
  }
  void quit() override { ++calls; }

  int calls = 0;
  std::uint32_t last_unread = 0;
};

// The range is tested before the cast because converting a negative or too large double to an
// integer is undefined. 3.0 counts as whole, while 3.5 becomes 3 in the cast and no longer
// compares equal; 4294967295 passes and 4294967296 does not.
bool is_whole_uint32(const Json& value) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) return false;
  if (value.is_number_float()) return number == static_cast<double>(static_cast<std::uint64_t>(number));
  return true;
}

bool has_declared(const Json& args, const char* name, ArgumentType type) {
  // Subscripting a const Json with a missing key is undefined, so contains has to come first.
  if (!args.is_object() || !args.contains(name)) return false;
  const Json& value = args[name];
  switch (type) {
    case ArgumentType::object:
      return value.is_object();
    case ArgumentType::string:
      return value.is_string();
    case ArgumentType::uint32:
      return is_whole_uint32(value);
    case ArgumentType::boolean:
      return value.is_boolean();
  }
  return false;
}

struct Bridge {
  Bridge() {
    korvel::add_desktop_commands(bridge, actions, unread);
    pending.store({.version = "9.9.9", .notes = "notes", .url = "https://example.invalid/k.deb", .signature = "sig"});
    korvel::add_update_commands(bridge, pending, [](korvel::FoundUpdate, Responder responder) {
      responder.reject("installing is not part of this test");
    });
    bridge.add("all_types", {{"o", ArgumentType::object}, {"s", ArgumentType::string}, {"n", ArgumentType::uint32}},
               [](const Json& args, Responder responder) {
                 require(has_declared(args, "o", ArgumentType::object) &&
                             has_declared(args, "s", ArgumentType::string) &&
                             has_declared(args, "n", ArgumentType::uint32),
                         "a command runs only with its declared arguments");
                 // Echoing the arguments lets the harness compare them with the args of the
                 // message.
                 responder.resolve(args);
               });
    bridge.add("throws", {{"s", ArgumentType::string}},
               [](const Json& args, Responder) { throw std::runtime_error(args["s"].get<std::string>()); });
    // The responder is destroyed unused when the lambda returns, yet the harness still demands one
    // answer.
    bridge.add("drops", {}, [](const Json&, Responder) {});
    // If the second call got through as well, the harness would count 2 answers and abort.
    bridge.add("twice", {}, [](const Json&, Responder responder) {
      responder.resolve(1);
      responder.reject("second");
    });
  }

  korvel::CommandBridge bridge;
  RecordedActions actions;
  korvel::UnreadCount unread;
  korvel::PendingUpdate pending;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for the later ones, so its counters carry over between
  // inputs.
  static Bridge shell;
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  int answers = 0;
  std::string reply;
  // Because calls accumulates, only a rise above this snapshot shows that this message ran an
  // action.
  const int calls_before = shell.actions.calls;
  shell.bridge.dispatch(message, [&](std::string text) {
    ++answers;
    reply = std::move(text);
  });

  // The envelope points into parsed, so parsed must outlive it. It is null both for unreadable
  // text and for JSON that is no object.
  const auto parsed = korvel::read_strict_json(message);
  const Json* envelope = parsed && parsed->is_object() ? &*parsed : nullptr;
  const std::string command =
      envelope && envelope->contains("command") && (*envelope)["command"].is_string() ? (*envelope)["command"] : "";
  // quit_app gives its answer up on purpose when it runs: the program ends.
  const bool quit_ran = command == "quit_app" && shell.actions.calls > calls_before;
  require(answers == (quit_ran ? 0 : 1), "every message is answered exactly once");
  if (quit_ran) return 0;

  const auto answer = korvel::read_strict_json(reply);
  // Exactly one member rules out a reply that carries both a result and an error.
  require(answer && answer->is_object() && answer->size() == 1, "an answer is a one-member object");
  const bool resolved = answer->contains("result");
  require(resolved || (answer->contains("error") && (*answer)["error"].is_string()),
          "an answer is a result or an error text");
  if (!envelope) require(!resolved, "an unreadable message is refused");
  if (command == "set_unread" && resolved) {
    // A resolved set_unread implies count was present, which this const lookup relies on.
    // Comparing as doubles lets 3.0 in the message match a recorded 3.
    const Json& count = (*envelope)["args"]["count"];
    require(count.get<double>() == static_cast<double>(shell.actions.last_unread), "the unread count is the page's");
  }
  if (command == "all_types" && resolved) require((*answer)["result"] == (*envelope)["args"], "args reach it");
  return 0;
}
