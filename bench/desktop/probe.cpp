// korvel with one addition for measuring: when the page has finished loading the first time,
// it prints the wall-clock time of the page's load event (milliseconds since the epoch, as the
// page's own clock reads it) on standard output.
#include "app/application.hpp"
#include "app/environment.hpp"

#include <cstdio>
#include <iostream>

namespace {

constexpr const char* load_event_time = R"JS(
  const navigation = performance.getEntriesByType('navigation')[0];
  while (!navigation.loadEventEnd) await new Promise((resolve) => setTimeout(resolve, 5));
  return performance.timeOrigin + navigation.loadEventEnd;
)JS";

bool reported = false;

void report_load_event(WebKitWebView* view) {
  if (reported) return;
  reported = true;
  webkit_web_view_call_async_javascript_function(
      view, load_event_time, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::printf("load-event-error %s\n", error->message);
          g_error_free(error);
        } else {
          std::printf("load-event-epoch-ms %.3f\n", jsc_value_to_double(value));
          g_object_unref(value);
        }
        std::fflush(stdout);
      },
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto removed = korvel::remove_webview2_variables(); !removed) {
    std::cerr << removed.error() << '\n';
    return 1;
  }
  korvel::ApplicationHooks hooks;
  hooks.page.load_finished = report_load_event;
  return korvel::run_application(argc, argv, hooks);
}
