#include "tray/launcher_badge.hpp"

#include "config/build_config.hpp"

#include <gio/gio.h>

#include <string>

namespace korvel {

void show_launcher_count(std::uint32_t count) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  // The launcher entry is named after the desktop file, which carries the application's id.
  const std::string entry = "application://" + std::string(build::application_id) + ".desktop";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/korvel",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", entry.c_str(), &properties), nullptr);
  g_object_unref(bus);
}

}  // namespace korvel
