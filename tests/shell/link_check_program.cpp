// The program as the tests of invite links and updates build it: the link-check page in place of
// the chat page, its reports written to a file, and the server and update source the test names.
//
// Set by the test, all optional:
//   KORVEL_TEST_REPORTS          file the page's reports are appended to, one JSON line each
//   KORVEL_TEST_SERVER           the server origin (the page's load may be held there)
//   KORVEL_TEST_UPDATE_ENDPOINT  the update manifest's address; with it, KORVEL_TEST_UPDATE_KEY
//                                is the minisign public key and KORVEL_TEST_STALL_SECONDS the
//                                download stall time-out
// The version is the VERSION file of the bundle this copy runs from (its folder's parent), or
// 0.0.1 where there is none, so one build serves as both the installed and the newer version.
#include "app/application.hpp"
#include "app/environment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

int reports = -1;

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  // One write per line, so lines of the restarted program appended to the same file never mix.
  const std::string line = std::string(text != nullptr ? text : "") + "\n";
  g_free(text);
  if (reports >= 0 && ::write(reports, line.data(), line.size()) < 0) std::cerr << "cannot write a report\n";
}

std::string running_version() {
  std::error_code error;
  const fs::path program = fs::canonical("/proc/self/exe", error);
  std::ifstream file(program.parent_path().parent_path() / "VERSION");
  std::string version;
  if (!error && std::getline(file, version) && !version.empty()) return version;
  return "0.0.1";
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto removed = korvel::remove_webview2_variables(); !removed) {
    std::cerr << removed.error() << '\n';
    return 1;
  }
  korvel::ApplicationHooks hooks;
  if (const char* file = std::getenv("KORVEL_TEST_REPORTS")) {
    reports = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (const char* server = std::getenv("KORVEL_TEST_SERVER")) hooks.server_origin = server;
  if (const char* endpoint = std::getenv("KORVEL_TEST_UPDATE_ENDPOINT")) {
    const char* key = std::getenv("KORVEL_TEST_UPDATE_KEY");
    const char* stall = std::getenv("KORVEL_TEST_STALL_SECONDS");
    hooks.updates = korvel::UpdateSource{
        .version = running_version(),
        .endpoint = endpoint,
        .public_key = key != nullptr ? key : "",
        .stall_timeout = std::chrono::seconds(stall != nullptr ? std::atoi(stall) : 30),
    };
  }
  hooks.page.load_finished = [](WebKitWebView* view) {
    static bool listening = false;
    if (listening) return;
    listening = true;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::linkCheck", G_CALLBACK(on_report), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "linkCheck");
  };
  // A step of start-up that fails, for the test of the fatal path.
  if (const char* failure = std::getenv("KORVEL_TEST_SET_UP_FAILURE")) {
    hooks.set_up_finished = [failure = std::string(failure)] { throw std::runtime_error(failure); };
  }
  return korvel::run_application(argc, argv, std::move(hooks));
}
