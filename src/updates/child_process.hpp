#pragma once
// Runs another program from an argument vector (never through a shell) and waits for it, within a
// time limit, keeping what it wrote to standard output up to a limit.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

struct ChildResult {
  std::optional<int> exit_status;  // none when it could not start, was killed or ran out of time
  std::string output;              // its standard output, up to the limit
  bool output_cut = false;         // more than the limit was written
};

// `argv[0]` is looked up in PATH when it holds no slash. Standard input is empty, standard error
// is dropped, and no descriptor of this process but those reaches the child.
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::seconds time_limit,
                      std::size_t output_limit = 1024 * 1024);

}  // namespace korvel
