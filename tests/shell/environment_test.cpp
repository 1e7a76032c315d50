#include "app/environment.hpp"
#include "app/launch_arguments.hpp"
#include "result_checks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvel {
namespace {

TEST(Environment, FindsWebView2VariablesInAnyLetterCase) {
  const char* environment[] = {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=/x",
                               "webview2_browser_executable_folder=/y",
                               "WebView2_Additional=1",
                               "WEBVIEW2_=",
                               "XWEBVIEW2_BROWSER=kept",
                               "WEBVIEW2=kept",
                               "WEBVIEW_2_=kept",
                               "HOME=/root",
                               "PATH_WEBVIEW2_=kept",
                               "NOVALUE",
                               nullptr};
  EXPECT_EQ(webview2_variables(environment),
            (std::vector<std::string>{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "webview2_browser_executable_folder",
                                      "WebView2_Additional", "WEBVIEW2_"}));
}

TEST(Environment, RemovesThemFromTheProcess) {
  ::setenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "C:\\x", 1);
  ::setenv("webview2_additional_browser_arguments", "--x", 1);
  ::setenv("XWEBVIEW2_STAYS", "1", 1);
  EXPECT_EQ(failure_of(remove_webview2_variables()), std::nullopt);
  EXPECT_EQ(::getenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"), nullptr);
  EXPECT_EQ(::getenv("webview2_additional_browser_arguments"), nullptr);
  EXPECT_STREQ(::getenv("XWEBVIEW2_STAYS"), "1");
  ::unsetenv("XWEBVIEW2_STAYS");
}

struct ArgumentsCase {
  std::vector<std::string> arguments;
  bool for_login;
};

TEST(LaunchArguments, OnlyTheExactAutostartArgumentCounts) {
  const ArgumentsCase cases[] = {
      {{}, false},
      {{"--autostart"}, true},
      {{"korvel://join#x", "--autostart"}, true},
      {{"--autostart", "--autostart"}, true},
      {{"--AUTOSTART"}, false},
      {{"--Autostart"}, false},
      {{"--autostart=1"}, false},
      {{"--autostart "}, false},
      {{"-autostart"}, false},
      {{"autostart"}, false},
  };
  for (const auto& [arguments, for_login] : cases) {
    EXPECT_EQ(started_for_login(arguments), for_login) << (arguments.empty() ? "(none)" : arguments.front());
  }
}

}  // namespace
}  // namespace korvel
