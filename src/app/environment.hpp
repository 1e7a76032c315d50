#pragma once
// Variables meant for another platform's web view must not reach ours or anything else we start.
#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Whether the name, with ASCII letters upper-cased, begins with WEBVIEW2_.
bool is_webview2_variable(std::string_view name);

// The names of such variables among "NAME=value" entries.
std::vector<std::string> webview2_variables(const char* const* environment);

// Removes them from this process's environment; fails with a message naming the variable and the
// system error when one could not be removed.
Result<void> remove_webview2_variables();

}  // namespace korvel
