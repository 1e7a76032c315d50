/*
 * Strips variables with one name prefix from the process's own environment: webview2_variables
 * collects the names, and remove_webview2_variables unsets them one by one. The environment is
 * shared by the whole process, so no other thread may use it meanwhile.
 */
#include "app/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace korvel {

bool is_webview2_variable(std::string_view name) {
  constexpr std::string_view prefix = "WEBVIEW2_";
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::vector<std::string> webview2_variables(const char* const* environment) {
  std::vector<std::string> names;
  for (auto entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // An entry without "=" counts as a name in full, since substr accepts npos as its length.
    const std::string_view name = text.substr(0, text.find('='));
    if (is_webview2_variable(name)) names.emplace_back(name);
  }
  return names;
}

Result<void> remove_webview2_variables() {
  // Names are collected first: removing while walking would change what is being walked.
  for (const auto& name : webview2_variables(environ)) {
    // Stops at the first failure; names already removed stay removed.
    if (::unsetenv(name.c_str()) != 0) {
      return Failure{"cannot remove the environment variable " + name + ": " + std::strerror(errno)};
    }
  }
  return {};
}

}  // namespace korvel
