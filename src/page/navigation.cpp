/*
 * Sorts URLs by scheme alone into those that stay in the window, those for the default browser and
 * those that are dropped. Text without a valid scheme gives an empty one, which matches nothing
 * and so is cancelled.
 */
#include "page/navigation.hpp"

#include "page/page_bootstrap.hpp"

namespace korvel {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_web(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return {};
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

Navigation decide_navigation(std::string_view url) {
  const std::string scheme = url_scheme(url);
  if (scheme == app_scheme || scheme == "blob" || scheme == "about") return Navigation::allow;
  if (is_web(scheme)) return Navigation::open_in_browser;
  return Navigation::cancel;
}

Navigation decide_new_window(std::string_view url) {
  return is_web(url_scheme(url)) ? Navigation::open_in_browser : Navigation::cancel;
}

}  // namespace korvel
