// korvel, remote-controlled for the end-to-end tests: the real program with the chat page, whose
// page a test drives over standard input and output. The test names its own signaling server in
// KORVEL_DRIVEN_SERVER (the program's is fixed when it is built).
//
// Each input line is a JSON record {"id": N, "script": BODY}: BODY is the body of an async
// function run in the page's main frame, and its result comes back as one output line
// {"id": N, "value": JSON} or {"id": N, "error": TEXT}. The program also writes
// {"event": "load-finished"} each time the page has finished loading.
#include "app/application.hpp"
#include "app/environment.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

WebKitWebView* page = nullptr;

void write_line(const nlohmann::json& record) {
  std::cout << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

void run_script(std::uint64_t id, const std::string& body) {
  if (page == nullptr) return write_line({{"id", id}, {"error", "the page has not loaded yet"}});
  webkit_web_view_call_async_javascript_function(
      page, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        const auto id = static_cast<std::uint64_t>(GPOINTER_TO_SIZE(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          write_line({{"id", id}, {"error", error != nullptr ? error->message : "failed"}});
          if (error != nullptr) g_error_free(error);
          return;
        }
        gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        nlohmann::json parsed = json != nullptr ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
        if (parsed.is_discarded()) parsed = nullptr;
        write_line({{"id", id}, {"value", parsed}});
        g_free(json);
        g_object_unref(value);
      },
      GSIZE_TO_POINTER(static_cast<gsize>(id)));
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 && (condition & G_IO_IN) == 0) {
    // The test went away: so does the program.
    g_application_quit(g_application_get_default());
    return G_SOURCE_REMOVE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF) {
    g_application_quit(g_application_get_default());
    return G_SOURCE_REMOVE;
  }
  if (status == G_IO_STATUS_NORMAL && line != nullptr) {
    const auto command = nlohmann::json::parse(std::string(line, length), nullptr, false);
    if (command.is_object() && command.contains("id") && command["id"].is_number_unsigned() &&
        command.contains("script") && command["script"].is_string()) {
      run_script(command["id"].get<std::uint64_t>(), command["script"].get<std::string>());
    }
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto removed = korvel::remove_webview2_variables(); !removed) {
    std::cerr << removed.error() << '\n';
    return 1;
  }
  korvel::ApplicationHooks hooks;
  if (const char* server = std::getenv("KORVEL_DRIVEN_SERVER")) hooks.server_origin = server;
  hooks.page.load_finished = [](WebKitWebView* view) {
    static bool watching = false;
    page = view;
    if (!watching) {
      watching = true;
      GIOChannel* input = g_io_channel_unix_new(0);
      g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
      g_io_channel_unref(input);
    }
    write_line({{"event", "load-finished"}});
  };
  return korvel::run_application(argc, argv, hooks);
}
