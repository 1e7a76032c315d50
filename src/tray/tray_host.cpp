#include "tray/tray_host.hpp"

#include "glib/gobject_ptr.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <string>

namespace korvel {

namespace {

constexpr int bus_question_limit_ms = 1000;

bool status_notifier_host_registered() {
  GError* raw_error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  GErrorPtr bus_error(raw_error);
  if (!bus) return false;
  raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, bus_question_limit_ms, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

bool xembed_tray_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x_display = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x_display));
  return XGetSelectionOwner(x_display, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
#else
  return false;
#endif
}

}  // namespace

bool tray_host_present() { return status_notifier_host_registered() || xembed_tray_present(); }

}  // namespace korvel
