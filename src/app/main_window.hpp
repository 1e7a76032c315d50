#pragma once
// The one window: borderless, titled "Korvel", 820 × 700 at first and never smaller than
// 520 × 520, holding the page. Its size, position and maximized state are remembered in
// .window-state.json.
#include "app/window_state.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>

namespace korvel {

class MainWindow {
 public:
  // Created hidden; `close_requested` runs when the system asks the window to close.
  MainWindow(GtkWidget* content, std::filesystem::path state_file, std::function<void()> close_requested);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }

  // Un-minimize, make visible, give focus.
  void show();

  // Writes the remembered state now instead of after the next pause in changes.
  void save_state();

 private:
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_save_timer(gpointer self);
  void restore_position();
  void schedule_save();

  GtkWindow* window_;
  std::filesystem::path state_file_;
  WindowState state_;
  WindowState saved_;
  std::function<void()> close_requested_;
  guint save_timer_ = 0;
};

}  // namespace korvel
