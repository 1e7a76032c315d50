#include "window/main_window.hpp"

#include <algorithm>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace korvel {

namespace {
constexpr guint save_delay_ms = 500;  // a drag or resize sends many changes; write once it rests
}

MainWindow::MainWindow(GtkWidget* content, std::filesystem::path state_file, WindowEvents events)
    : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      state_file_(std::move(state_file)),
      state_(load_window_state(state_file_)),
      saved_(state_),
      events_(std::move(events)) {
  g_object_ref_sink(window_);
  gtk_widget_set_name(GTK_WIDGET(window_), "main");
  gtk_window_set_role(window_, "main");
  gtk_window_set_title(window_, "Korvel");
  gtk_window_set_decorated(window_, FALSE);
  GdkGeometry limits{};
  limits.min_width = minimum_width;
  limits.min_height = minimum_height;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window_, state_.width, state_.height);
  restore_position();
  if (state_.maximized) gtk_window_maximize(window_);

  gtk_container_add(GTK_CONTAINER(window_), content);
  gtk_widget_show(content);

  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  // The web view takes the presses; the window hears of them first through its own handler on
  // the content, which lets them through.
  gtk_widget_add_events(content, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(content, "button-press-event", G_CALLBACK(on_press), this);
}

MainWindow::~MainWindow() {
  if (save_timer_ != 0) g_source_remove(save_timer_);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void MainWindow::restore_position() {
  // Only to a place where the window can still be reached: screens change between runs.
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    if (title_bar_visible(state_, {area.x, area.y, area.width, area.height})) {
      gtk_window_move(window_, *state_.x, *state_.y);
      return;
    }
  }
}

void MainWindow::show() {
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  guint32 timestamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A start handed over from another process brings no input event; the server's time lets
  // the window manager treat the request as current rather than as focus stealing.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) timestamp = gdk_x11_get_server_time(surface);
#endif
  gtk_window_present_with_time(window_, timestamp);
}

void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void MainWindow::minimize() { gtk_window_iconify(window_); }

void MainWindow::toggle_maximize() {
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

bool MainWindow::focused() const { return gtk_window_is_active(window_); }

void MainWindow::request_attention() { gtk_window_set_urgency_hint(window_, TRUE); }

void MainWindow::begin_move() {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (surface == nullptr) return;
  // The page decides after the press has reached it; a quick click may be over by then, and a
  // move started without the button down would follow the pointer until the next click.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  GdkModifierType state{};
  double x = 0, y = 0;
  gdk_window_get_device_position_double(surface, pointer, &x, &y, &state);
  if ((state & GDK_BUTTON1_MASK) == 0) return;
  gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, static_cast<int>(press_.x_root),
                             static_cast<int>(press_.y_root), press_.time);
}

gboolean MainWindow::on_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->button == GDK_BUTTON_PRIMARY) {
    static_cast<MainWindow*>(self)->press_ = {event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

gboolean MainWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  auto& window = *static_cast<MainWindow*>(self);
  const bool focused = event->in != 0;
  if (focused) gtk_window_set_urgency_hint(window.window_, FALSE);
  if (window.events_.focus_changed) window.events_.focus_changed(focused);
  return FALSE;
}

void MainWindow::save_state() {
  if (save_timer_ != 0) {
    g_source_remove(save_timer_);
    save_timer_ = 0;
  }
  if (state_ == saved_) return;
  // Failing to remember the window is not worth disturbing the person about.
  if (save_window_state(state_file_, state_)) saved_ = state_;
}

void MainWindow::schedule_save() {
  if (state_ == saved_ || save_timer_ != 0) return;
  save_timer_ = g_timeout_add(save_delay_ms, on_save_timer, this);
}

gboolean MainWindow::on_save_timer(gpointer self) {
  auto& window = *static_cast<MainWindow*>(self);
  window.save_timer_ = 0;
  window.save_state();
  return G_SOURCE_REMOVE;
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto& window = *static_cast<MainWindow*>(self);
  // The size and place to come back to are those of the normal, unmaximized window.
  if (!gtk_window_is_maximized(window.window_) && gtk_widget_get_visible(GTK_WIDGET(window.window_))) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window.window_, &width, &height);
    gtk_window_get_position(window.window_, &x, &y);
    window.state_.width = std::max(width, minimum_width);
    window.state_.height = std::max(height, minimum_height);
    window.state_.x = x;
    window.state_.y = y;
    window.schedule_save();
  }
  int width = 0, height = 0;
  gtk_window_get_size(window.window_, &width, &height);
  if ((width != window.width_ || height != window.height_) && window.events_.resized) {
    window.width_ = width;
    window.height_ = height;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.window_));
    const bool minimized = surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window.events_.resized(gtk_window_is_maximized(window.window_), minimized);
  }
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto& window = *static_cast<MainWindow*>(self);
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    window.state_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    window.schedule_save();
  }
  if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED)) && window.events_.resized) {
    window.events_.resized((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                           (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  }
  return FALSE;
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto& window = *static_cast<MainWindow*>(self);
  if (window.events_.close_requested) window.events_.close_requested();
  return TRUE;  // the window itself is never destroyed while the program runs
}

}  // namespace korvel
