#include "app/application.hpp"

#include "app/clipboard.hpp"
#include "app/desktop_commands.hpp"
#include "app/launch_arguments.hpp"
#include "bridge/command_bridge.hpp"
#include "bridge/raw_commands.hpp"
#include "config/build_config.hpp"
#include "glib/gobject_ptr.hpp"
#include "invites/invite_state.hpp"
#include "notifications/notifications.hpp"
#include "page/app_scheme.hpp"
#include "page/embedded_files.hpp"
#include "page/page_bootstrap.hpp"
#include "page/page_scripts.hpp"
#include "rtc/rtc_service.hpp"
#include "settings/settings_state.hpp"
#include "settings/system_settings.hpp"
#include "tray/launcher_badge.hpp"
#include "tray/tray_host.hpp"
#include "tray/tray_icon.hpp"
#include "tray/unread.hpp"
#include "updates/restart.hpp"
#include "updates/update_commands.hpp"
#include "updates/updater.hpp"
#include "window/main_window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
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

// The program's icon at one of the sizes carried inside it; null when it is missing.
GObjectPtr<GdkPixbuf> embedded_icon(int size) {
  const auto* file = find_embedded_file("/icons/korvel-" + std::to_string(size) + ".png");
  if (file == nullptr) return GObjectPtr<GdkPixbuf>(nullptr);
  const auto bytes = decompress(*file);
  if (!bytes) return GObjectPtr<GdkPixbuf>(nullptr);
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return GObjectPtr<GdkPixbuf>(nullptr);
  const bool read =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  return GObjectPtr<GdkPixbuf>(image != nullptr ? GDK_PIXBUF(g_object_ref(image)) : nullptr);
}

// The pixels of an 8-bit RGB or RGBA image as tightly packed RGBA.
RgbaImage rgba_of(GdkPixbuf* image) {
  RgbaImage rgba;
  if (image == nullptr || gdk_pixbuf_get_bits_per_sample(image) != 8) return rgba;
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  if (channels < 3) return rgba;
  rgba.width = static_cast<std::uint32_t>(width);
  rgba.height = static_cast<std::uint32_t>(height);
  rgba.pixels.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* pixel = pixels + y * stride + x * channels;
      rgba.pixels.insert(rgba.pixels.end(), {pixel[0], pixel[1], pixel[2], channels == 4 ? pixel[3] : guchar{255}});
    }
  }
  return rgba;
}

// The web view keeps the page's preferences (local storage) in its usual folders and nothing of a
// chat: the page cache is off, saved logins are off, and messages, files and keys live in the
// page's memory only, so they go when the page does.
void keep_chats_off_disk(WebKitWebContext* context) {
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_website_data_manager_set_persistent_credential_storage_enabled(
      webkit_web_context_get_website_data_manager(context), FALSE);
}

// Everything the running program keeps until it ends.
class Shell : private DesktopActions {
 public:
  Shell(GApplication* application, const ApplicationHooks& hooks)
      : application_(application),
        server_origin_(hooks.server_origin.value_or(std::string(build::server_origin))),
        policy_(app_content_security_policy(server_origin_)),
        hooks_(hooks.page) {}

  ~Shell() {
    if (window_) window_->save_state();
    // The update threads first: from here on they leave the page and the window alone.
    updater_.reset();
    rtc_.reset();
    tray_.reset();
    window_.reset();
    page_.reset();
  }

  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The set-up routine, once, before the event loop dispatches anything.
  void set_up(const std::vector<std::string>& arguments, const UpdateSource& updates) {
    invites_ = std::make_unique<DeepLinks>(arguments, [this](const std::string& invite) { deliver_invite(invite); });
    notifications_ = std::make_unique<Notifications>(std::string(build::product_name).c_str());
    const auto settings_file = settings_file_path(std::filesystem::path(g_get_user_config_dir()));
    settings_ = std::make_unique<SettingsState>(settings_file, load_settings(settings_file));
    const bool for_login = started_for_login(arguments);

    context_.reset(webkit_web_context_new());
    keep_chats_off_disk(context_.get());
    register_app_scheme(context_.get(), policy_, raw_commands_);
    grant_notifications_to_app_origin(context_.get());
    // A page that reloads or leaves takes its native connections with it.
    hooks_.load_started = [this, page_started = hooks_.load_started] {
      if (rtc_) rtc_->close_all();
      if (page_started) page_started();
    };
    hooks_.drag_requested = [this](bool toggle) {
      if (!window_) return;
      if (toggle) {
        window_->toggle_maximize();
      } else {
        window_->begin_move();
      }
    };
    // Invites wait while the page loads, and go to it once its scripts have run: WebKit reports a
    // load finished before the page's modules have defined the callback that takes them.
    hooks_.load_started = [this, next = hooks_.load_started] {
      invites_->load_started();
      if (next) next();
    };
    hooks_.page_loaded = [this, next = hooks_.page_loaded] {
      if (next) next();
      invites_->load_finished();
    };
    page_ = std::make_unique<PageView>(context_.get(), bridge_, *notifications_,
                                       page_globals_script(server_origin_, build::os_name, updates.version), hooks_);
    scripts_ = page_->scripts();
    updater_ = std::make_unique<Updater>(
        updates, scripts_,
        [this](const std::filesystem::path& program, Responder responder) { restart(program, std::move(responder)); });
    rtc_ = std::make_unique<RtcService>(scripts_);
    rtc_->add_commands(bridge_, raw_commands_);
    bridge_.route_raw(raw_commands_);

    window_ = std::make_unique<MainWindow>(page_->widget(), window_state_path(settings_file),
                                           WindowEvents{
                                               .close_requested = [this] { close_requested(); },
                                               .focus_changed = [this](bool focused) { tell_focus(focused); },
                                               .resized =
                                                   [this](bool maximized, bool minimized) {
                                                     scripts_.run(maximized_class_script(maximized));
                                                     if (minimized) tell_focus(false);
                                                   },
                                           });
    set_window_icons();
    // Content protection comes from the loaded settings before the window is first shown.
    set_content_protection(window_->window(), settings_->current().blockScreenshots);
    if (!for_login) window_->show();
    tray_ = std::make_unique<TrayIcon>(rgba_of(embedded_icon(64).get()),
                                       TrayActions{
                                           .show = [this] { window_->show(); },
                                           .settings =
                                               [this] {
                                                 window_->show();
                                                 scripts_.run(page_callback_script(open_settings_callback));
                                               },
                                           .quit = [this] { request_quit(); },
                                       });
    system_ = std::make_unique<SystemSettings>(window_->window(), user_launch_at_login());
    add_settings_commands(bridge_, *settings_, [this](const Settings& now) { system_->apply(now); });
    add_desktop_commands(bridge_, *this, unread_);
    add_update_commands(bridge_, updater_->pending(), updater_->installer(), [this] { updater_->cancel_install(); });
    page_->load_app_page();
    system_->apply(settings_->current());
    updater_->start_checking();
  }

  // A later start of the program handed its arguments over: an invite link among them goes to the
  // page, and the window comes to the front either way.
  void second_start(const std::vector<std::string>& arguments) {
    invites_->second_start(arguments);
    window_->show();
  }

 private:
  void set_window_icons() {
    GList* icons = nullptr;
    std::vector<GObjectPtr<GdkPixbuf>> kept;
    for (const int size : {32, 64, 128, 256}) {
      auto icon = embedded_icon(size);
      if (!icon) continue;
      icons = g_list_append(icons, icon.get());
      kept.push_back(std::move(icon));
    }
    gtk_window_set_icon_list(window_->window(), icons);
    g_list_free(icons);
  }

  void deliver_invite(const std::string& invite) {
    window_->show();
    scripts_.run(page_callback_script(open_invite_callback, Json(invite)));
  }

  // The update is in place: the new program starts once this one has ended.
  void restart(const std::filesystem::path& program, Responder responder) {
    if (const auto started = start_after_this_process(program); !started) return responder.reject(started.error());
    responder.release();
    quit();
  }

  void tell_focus(bool focused) { scripts_.run(page_callback_script(window_focused_callback, focused)); }

  // The window is never destroyed: closing hides it to the tray, or asks the page to quit. With
  // no tray to bring it back from, hiding it would leave only another start of the program.
  void close_requested() {
    window_->save_state();
    if (!settings_->current().closeToTray || !tray_host_present()) {
      request_quit();
      return;
    }
    window_->hide();
    tell_focus(false);
    if (settings_->record_tray_notice()) {
      notifications_->show("Korvel is still running",
                           "It's in the tray, so your chat stays open. Quit from the tray icon's menu.", "tray-notice");
    }
  }

  // The page's quit handler asks the person first when a chat would be lost; a page that cannot
  // run the request (it failed to load) would otherwise leave no way to quit, so then the program
  // ends at once.
  void request_quit() {
    window_->show();
    scripts_.run(quit_request_script(), [this](bool ran) {
      if (!ran) quit();
    });
  }

  // DesktopActions, on the main thread.
  void minimize() override { window_->minimize(); }
  void toggle_maximize() override { window_->toggle_maximize(); }
  void request_close() override { close_requested(); }
  Result<void> copy_text(const std::string& text) override { return copy_to_clipboard(text); }
  void show_unread(const UnreadChange& change) override {
    tray_->show_unread(change.count);
    show_launcher_count(change.count);
    if (change.wants_attention() && !window_->focused()) window_->request_attention();
  }
  void quit() override {
    window_->save_state();
    g_application_quit(application_);
  }

  GApplication* application_;
  const std::string server_origin_;
  const std::string policy_;
  PageEvents hooks_;
  std::unique_ptr<SettingsState> settings_;
  CommandBridge bridge_;
  RawCommands raw_commands_;
  std::unique_ptr<RtcService> rtc_;
  std::unique_ptr<Notifications> notifications_;
  GObjectPtr<WebKitWebContext> context_;
  std::unique_ptr<PageView> page_;
  PageScripts scripts_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<SystemSettings> system_;
  UnreadCount unread_;
  std::unique_ptr<DeepLinks> invites_;
  std::unique_ptr<Updater> updater_;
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
  // Nothing thrown may cross GLib's callback edge: it would abort the program.
  if (program.shell) {
    try {
      program.shell->second_start(arguments);
    } catch (const std::exception& error) {
      std::cerr << "Korvel: a later start could not be handed over: " << error.what() << '\n';
    }
    return 0;
  }
  if (!program.fatal) {
    try {
      program.shell = std::make_unique<Shell>(application, program.hooks);
      program.shell->set_up(arguments, program.hooks.updates.value_or(built_update_source()));
      if (program.hooks.set_up_finished) program.hooks.set_up_finished();
    } catch (const std::exception& error) {
      program.fatal = error.what();
    } catch (...) {
      program.fatal = "start-up failed";
    }
  }
  if (program.fatal) {
    program.shell.reset();
    g_application_quit(application);
    return 1;
  }
  g_application_hold(application);  // the program runs on with its window hidden
  return 0;
}

gboolean on_stop_signal(gpointer application) {
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_application(int argc, char** argv, ApplicationHooks hooks) {
  // Answered before anything starts: no display, no single instance, no window.
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  const std::string version = hooks.updates ? hooks.updates->version : std::string(build::version);
  if (const auto answer = informational_answer(arguments, version)) {
    std::cout << *answer << std::flush;
    return 0;
  }
  Program program{std::move(hooks), nullptr, std::nullopt};
  GObjectPtr<GApplication> application(
      g_application_new(std::string(build::application_id).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(application.get(), "startup", G_CALLBACK(on_startup), &program);
  g_signal_connect(application.get(), "command-line", G_CALLBACK(on_command_line), &program);

  // The single instance comes first: a second start hands its arguments over here and ends
  // before anything else is set up.
  wait_for_previous_instance(argc, argv, build::application_id);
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
