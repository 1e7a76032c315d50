#include "tray/tray_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <system_error>

namespace korvel {

namespace {

constexpr const char* indicator_id = "korvel";
constexpr const char* plain_icon = "korvel-tray";
constexpr const char* unread_icon = "korvel-tray-unread";

bool write_png(const RgbaImage& image, const std::filesystem::path& file) {
  if (image.width == 0 || image.height == 0) return false;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                               static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

std::filesystem::path private_folder() {
  std::string pattern = (std::filesystem::path(g_get_user_runtime_dir()) / "korvel-tray-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

struct TrayIcon::Parts {
  TrayActions actions;
  std::filesystem::path folder;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* show_item = nullptr;
};

TrayIcon::TrayIcon(const RgbaImage& plain, TrayActions actions) : parts_(std::make_unique<Parts>()) {
  parts_->actions = std::move(actions);
  parts_->folder = private_folder();
  if (!parts_->folder.empty()) {
    write_png(plain, parts_->folder / (std::string(plain_icon) + ".png"));
    write_png(unread_image(plain), parts_->folder / (std::string(unread_icon) + ".png"));
  }

  parts_->menu = gtk_menu_new();
  g_object_ref_sink(parts_->menu);
  const auto add_item = [this](const char* label, std::function<void()> TrayActions::*action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                            const auto& run = *static_cast<std::function<void()>*>(data);
                            if (run) run();
                          }),
                          &(parts_->actions.*action), nullptr, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(parts_->menu), item);
    return item;
  };
  parts_->show_item = add_item("Show Korvel", &TrayActions::show);
  add_item("Settings", &TrayActions::settings);
  gtk_menu_shell_append(GTK_MENU_SHELL(parts_->menu), gtk_separator_menu_item_new());
  add_item("Quit", &TrayActions::quit);
  gtk_widget_show_all(parts_->menu);

  parts_->indicator = app_indicator_new_with_path(indicator_id, plain_icon, APP_INDICATOR_CATEGORY_COMMUNICATIONS,
                                                  parts_->folder.c_str());
  app_indicator_set_title(parts_->indicator, unread_title(0).c_str());
  app_indicator_set_menu(parts_->indicator, GTK_MENU(parts_->menu));
  app_indicator_set_secondary_activate_target(parts_->indicator, parts_->show_item);
  app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIcon::~TrayIcon() {
  if (parts_->indicator != nullptr) {
    app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(parts_->indicator);
  }
  gtk_widget_destroy(parts_->menu);
  g_object_unref(parts_->menu);
  if (!parts_->folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(parts_->folder, ignored);
  }
}

void TrayIcon::show_unread(std::uint32_t count) {
  const std::string title = unread_title(count);
  app_indicator_set_icon_full(parts_->indicator, count > 0 ? unread_icon : plain_icon, title.c_str());
  app_indicator_set_title(parts_->indicator, title.c_str());
}

}  // namespace korvel
