/*
 * Turns the page's commands into calls on DesktopActions, checking their arguments first. Each
 * handler settles its Responder once: null on success, a text on refusal, or a plain release when
 * quitting. The handlers capture `actions` and `unread` by reference, so both must live as long as
 * the bridge can run a command.
 */
#include "app/desktop_commands.hpp"

namespace korvel {

void add_desktop_commands(CommandBridge& bridge, DesktopActions& actions, UnreadCount& unread) {
  bridge.add("copy_text", {{"text", ArgumentType::string}}, [&actions](const Json& args, Responder responder) {
    const auto& text = args["text"].get_ref<const std::string&>();
    if (text.size() > copy_text_limit) return responder.reject("text too long");
    if (const auto copied = actions.copy_text(text); !copied) return responder.reject(copied.error());
    responder.resolve(nullptr);
  });

  bridge.add("set_unread", {{"count", ArgumentType::uint32}},
             [&actions, &unread](const Json& args, Responder responder) {
               // A double holds every 32-bit whole number exactly, so a count such as 4294967295
               // survives the detour.
               const auto count = static_cast<std::uint32_t>(args["count"].get<double>());
               unread.set(count, [&actions](const UnreadChange& change) { actions.show_unread(change); });
               responder.resolve(nullptr);
             });

  bridge.add("window_action", {{"action", ArgumentType::string}}, [&actions](const Json& args, Responder responder) {
    const auto& action = args["action"].get_ref<const std::string&>();
    if (action == "minimize") {
      actions.minimize();
    } else if (action == "toggle-maximize") {
      actions.toggle_maximize();
    } else if (action == "close") {
      actions.request_close();
    } else {
      // Returns here so that the resolve below can't answer the same request twice.
      return responder.reject("unknown window action \"" + action + "\"");
    }
    responder.resolve(nullptr);
  });

  bridge.add("quit_app", {}, [&actions](const Json&, Responder responder) {
    // The process ends; nothing is left to answer.
    responder.release();
    actions.quit();
  });
}

}  // namespace korvel
