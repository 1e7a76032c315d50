/*
 * Connects the page's update commands to the stored update and to the install and cancel
 * callbacks. The handlers keep a reference to `pending`, so it must outlive them.
 */
#include "updates/update_commands.hpp"

namespace korvel {

void add_update_commands(CommandBridge& bridge, const PendingUpdate& pending, UpdateInstaller installer,
                         std::function<void()> cancel) {
  bridge.add("get_update", {}, [&pending](const Json&, Responder responder) {
    const auto update = pending.get();
    responder.resolve(update ? update_info(*update) : Json(nullptr));
  });
  bridge.add("install_update", {}, [&pending, installer = std::move(installer)](const Json&, Responder responder) {
    // Works on a copy, so a check that stores a newer update meanwhile doesn't change this
    // install.
    auto update = pending.get();
    if (!update || !installer) return responder.reject("There's no update to install");
    installer(std::move(*update), std::move(responder));
  });
  bridge.add("cancel_update", {}, [cancel = std::move(cancel)](const Json&, Responder responder) {
    if (cancel) cancel();
    responder.resolve(nullptr);
  });
}

}  // namespace korvel
