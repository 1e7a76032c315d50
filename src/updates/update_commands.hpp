#pragma once
// The page's commands for updates: what was found, installing it, and stopping a download.
#include "bridge/command_bridge.hpp"
#include "updates/pending_update.hpp"

#include <functional>

namespace korvel {

// Installs a found update off the main thread; answers only on failure, since success restarts.
using UpdateInstaller = std::function<void(FoundUpdate update, Responder responder)>;

// Adds get_update, install_update and cancel_update, which stops a download under way through
// `cancel` (install_update then rejects with the download's "cancelled").
void add_update_commands(CommandBridge& bridge, const PendingUpdate& pending, UpdateInstaller installer,
                         std::function<void()> cancel = nullptr);

}  // namespace korvel
