#pragma once
// Starting the program again after an update: the new program is started with one argument,
// "--after-pid=PID", and waits until that process has ended and the single-instance name is
// free before it registers; so it becomes the running instance instead of handing itself over.
#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Starts `program` to take over once this process has ended. Fails with the error text when it could not.
Result<void> start_after_this_process(const std::filesystem::path& program);

// In a program started that way: waits (a bounded time) for the old process to end and for
// `application_id` to have no owner on the session bus. Returns at once for any other start.
void wait_for_previous_instance(int argc, char** argv, std::string_view application_id);

}  // namespace korvel
