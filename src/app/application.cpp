#include "app/application.hpp"

#include "app/app_scheme.hpp"
#include "app/build_config.hpp"
#include "app/gobject_ptr.hpp"
#include "app/launch_arguments.hpp"
#include "app/main_window.hpp"
#include "app/notifications.hpp"
#include "app/page_bootstrap.hpp"
#include "bridge/command_bridge.hpp"
#include "settings/settings_state.hpp"
#include "settings/system_settings.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

namespace {

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int count = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &count);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.emplace_back(argv[i]);  // not the program's own name
  g_strfreev(argv);
  return arguments;
}

// Everything the running program keeps until it ends.
class Shell {
 public:
  Shell(GApplication* application, const PageEvents& hooks)
      : application_(application), policy_(app_content_security_policy(build::server_origin)), hooks_(hooks) {}

  ~Shell() {
    if (window_) window_->save_state();
    window_.reset();
    page_.reset();
  }

  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The set-up routine, once, before the event loop dispatches anything.
  void set_up(const std::vector<std::string>& arguments) {
    notifications_ = std::make_unique<Notifications>(std::string(build::product_name).c_str());
    const auto settings_file = settings_file_path(std::filesystem::path(g_get_user_config_dir()));
    settings_ = std::make_unique<SettingsState>(settings_file, load_settings(settings_file));
    const bool for_login = started_for_login(arguments);

    context_.reset(webkit_web_context_new());
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_app_scheme(context_.get(), policy_);
    grant_notifications_to_app_origin(context_.get());
    page_ =
        std::make_unique<PageView>(context_.get(), bridge_, *notifications_,
                                   page_globals_script(build::server_origin, build::os_name, build::version), hooks_);

    window_ = std::make_unique<MainWindow>(page_->widget(), window_state_path(settings_file), [this] { close(); });
    // Content protection comes from the loaded settings before the window is first shown.
    set_content_protection(window_->window(), settings_->current().blockScreenshots);
    if (!for_login) window_->show();
    system_ = std::make_unique<SystemSettings>(window_->window(), user_launch_at_login());
    add_settings_commands(bridge_, *settings_, [this](const Settings& now) { system_->apply(now); });
    page_->load_app_page();
    system_->apply(settings_->current());
  }

  // A later start of the program handed its arguments over: the window comes to the front.
  void second_start(const std::vector<std::string>&) { window_->show(); }

 private:
  void close() {
    window_->save_state();
    g_application_quit(application_);
  }

  GApplication* application_;
  const std::string policy_;
  PageEvents hooks_;
  std::unique_ptr<SettingsState> settings_;
  CommandBridge bridge_;
  std::unique_ptr<Notifications> notifications_;
  GObjectPtr<WebKitWebContext> context_;
  std::unique_ptr<PageView> page_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<SystemSettings> system_;
};

struct Program {
  ApplicationHooks hooks;
  std::unique_ptr<Shell> shell;
  std::optional<std::string> fatal;
};

void on_startup(GApplication*, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  if (!gtk_init_check(nullptr, nullptr)) program.fatal = "cannot open the display";
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  const auto arguments = arguments_of(command_line);
  if (program.shell) {
    program.shell->second_start(arguments);
    return 0;
  }
  if (program.fatal) {
    g_application_quit(application);
    return 1;
  }
  program.shell = std::make_unique<Shell>(application, program.hooks.page);
  program.shell->set_up(arguments);
  g_application_hold(application);  // the program runs on with its window hidden
  return 0;
}

gboolean on_stop_signal(gpointer application) {
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_application(int argc, char** argv, ApplicationHooks hooks) {
  Program program{std::move(hooks), nullptr, std::nullopt};
  GObjectPtr<GApplication> application(
      g_application_new(std::string(build::application_id).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(application.get(), "startup", G_CALLBACK(on_startup), &program);
  g_signal_connect(application.get(), "command-line", G_CALLBACK(on_command_line), &program);

  // The single instance comes first: a second start hands its arguments over here and ends
  // before anything else is set up.
  GError* raw_error = nullptr;
  if (!g_application_register(application.get(), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    std::cerr << "error while running Korvel: " << (error ? error->message : "cannot register") << '\n';
    return 1;
  }
  guint stop_sources[2] = {0, 0};
  if (!g_application_get_is_remote(application.get())) {
    stop_sources[0] = g_unix_signal_add(SIGTERM, on_stop_signal, application.get());
    stop_sources[1] = g_unix_signal_add(SIGINT, on_stop_signal, application.get());
  }
  const int status = g_application_run(application.get(), argc, argv);
  for (const guint source : stop_sources) {
    if (source != 0) g_source_remove(source);
  }
  program.shell.reset();
  if (program.fatal) {
    std::cerr << "error while running Korvel: " << *program.fatal << '\n';
    return 1;
  }
  return status;
}

}  // namespace korvel
