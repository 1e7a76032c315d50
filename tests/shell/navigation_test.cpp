/*
 * Checks two decisions made from a URL's text alone: what happens when the window navigates to it,
 * and what happens when the page asks for a new window. One table drives both, and a second test
 * covers the scheme parsing by itself.
 */
#include "page/navigation.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct Case {
  const char* url;
  Navigation navigation;
  // Differs from the navigation result only for URLs allowed in place: those are cancelled here,
  // so the app never gets a second window.
  Navigation new_window;
};

TEST(NavigationPolicy, KeepsTheAppInTheWindowAndSendsTheWebToTheBrowser) {
  const Case cases[] = {
      {"korvel-app://localhost/", Navigation::allow, Navigation::cancel},
      {"korvel-app://localhost/index.html#room", Navigation::allow, Navigation::cancel},
      {"KORVEL-APP://other-host/x", Navigation::allow, Navigation::cancel},
      {"blob:korvel-app://localhost/0f6c", Navigation::allow, Navigation::cancel},
      {"about:blank", Navigation::allow, Navigation::cancel},
      {"https://chat.example.org/about.html", Navigation::open_in_browser, Navigation::open_in_browser},
      {"http://localhost:3000/", Navigation::open_in_browser, Navigation::open_in_browser},
      {"HTTPS://EXAMPLE.ORG/", Navigation::open_in_browser, Navigation::open_in_browser},
      {"korvel://join#abc.def", Navigation::cancel, Navigation::cancel},
      {"mailto:someone@example.org", Navigation::cancel, Navigation::cancel},
      {"file:///etc/passwd", Navigation::cancel, Navigation::cancel},
      {"javascript:alert(1)", Navigation::cancel, Navigation::cancel},
      {"data:text/html,hi", Navigation::cancel, Navigation::cancel},
      {"httpx://example.org/", Navigation::cancel, Navigation::cancel},
      {"korvel-app-other://localhost/", Navigation::cancel, Navigation::cancel},
      {"/relative/path", Navigation::cancel, Navigation::cancel},
      {"", Navigation::cancel, Navigation::cancel},
  };
  for (const auto& [url, navigation, new_window] : cases) {
    EXPECT_EQ(decide_navigation(url), navigation) << url;
    EXPECT_EQ(decide_new_window(url), new_window) << url;
  }
}

// Text without a valid scheme gives an empty result instead of a guess.
TEST(NavigationPolicy, ReadsTheSchemeAsUrlsDefineIt) {
  EXPECT_EQ(url_scheme("HTTPS://x"), "https");
  // A plus sign is legal after the first letter, whereas a leading digit, as in "1http", is not.
  EXPECT_EQ(url_scheme("web+chat:x"), "web+chat");
  EXPECT_EQ(url_scheme("1http://x"), "");
  EXPECT_EQ(url_scheme("ht tp://x"), "");
  EXPECT_EQ(url_scheme(":x"), "");
  EXPECT_EQ(url_scheme("no-colon"), "");
}

}  // namespace
}  // namespace korvel
