#pragma once
// Start-up of the desktop program: the single instance first, then the set-up routine, then the
// event loop until the program ends.
#include "page/page_view.hpp"
#include "updates/update_check.hpp"

#include <functional>
#include <optional>
#include <string>

namespace korvel {

// What a variant of the program (a measuring harness, say) may add; the program itself adds
// nothing.
struct ApplicationHooks {
  PageEvents page;
  // Another version, update key or manifest address than the built ones: for the tests of
  // updating, which build the program as two versions signed with their own key.
  std::optional<UpdateSource> updates;
  // Another signaling server than the one the program was built for: for test harnesses, which
  // start their own on a free port.
  std::optional<std::string> server_origin;
  // Run at the end of the set-up routine, on the main thread: a harness's own steps, which may
  // fail as any step of start-up may (by throwing).
  std::function<void()> set_up_finished;
};

// Runs the program; the process's exit status. A second start hands its arguments to the
// running program and returns at once.
int run_application(int argc, char** argv, ApplicationHooks hooks = {});

}  // namespace korvel
