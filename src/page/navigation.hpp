#pragma once
// Where the page may go. The app origin, blob: and about: stay in the window; any other web
// address goes to the default browser; everything else goes nowhere.
#include <string>
#include <string_view>

namespace korvel {

enum class Navigation { allow, open_in_browser, cancel };

// The URL's scheme, lower-cased; empty when the text has none.
std::string url_scheme(std::string_view url);

Navigation decide_navigation(std::string_view url);

// A request for a new window never gets one: web addresses go to the default browser.
Navigation decide_new_window(std::string_view url);

}  // namespace korvel
