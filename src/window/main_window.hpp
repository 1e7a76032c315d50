#pragma once
// The one window: borderless, titled "Korvel", 820 × 700 at first and never smaller than
// 520 × 520, holding the page. Its size, position and maximized state are remembered in
// .window-state.json.
#include "window/window_state.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>

namespace korvel {

struct WindowEvents {
  // The system (or the page's close button) asked the window to close; it never closes itself.
  std::function<void()> close_requested;
  std::function<void(bool focused)> focus_changed;
  // Maximized, minimized or restored, or the size changed.
  std::function<void(bool maximized, bool minimized)> resized;
};

class MainWindow {
 public:
  // Created hidden.
  MainWindow(GtkWidget* content, std::filesystem::path state_file, WindowEvents events);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }

  // Un-minimize, make visible, give focus.
  void show();
  void hide();
  void minimize();
  // Restores a maximized window, maximizes any other.
  void toggle_maximize();
  bool focused() const;
  // The taskbar button asks for the person's attention until the window is next focused.
  void request_attention();
  // A move by the pointer held down on the page's title bar, if the primary button is still down.
  void begin_move();

  // Writes the remembered state now instead of after the next pause in changes.
  void save_state();

 private:
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_save_timer(gpointer self);
  void restore_position();
  void schedule_save();

  GtkWindow* window_;
  std::filesystem::path state_file_;
  WindowState state_;
  WindowState saved_;
  WindowEvents events_;
  guint save_timer_ = 0;
  int width_ = 0;
  int height_ = 0;
  // The last primary press inside the window, where a move by the title bar starts from.
  struct Press {
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
  } press_;
};

}  // namespace korvel
