#pragma once
// Start-up of the desktop program: the single instance first, then the set-up routine, then the
// event loop until the program ends.
#include "app/page_view.hpp"

namespace korvel {

// What a variant of the program (a measuring harness, say) may add; the program itself adds
// nothing.
struct ApplicationHooks {
  PageEvents page;
};

// Runs the program; the process's exit status. A second start hands its arguments to the
// running program and returns at once.
int run_application(int argc, char** argv, ApplicationHooks hooks = {});

}  // namespace korvel
