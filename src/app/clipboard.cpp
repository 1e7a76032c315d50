#include "app/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace korvel {

namespace {

enum Target : guint { text_target, secret_hint_target };

const GtkTargetEntry targets[] = {
    {const_cast<gchar*>("UTF8_STRING"), 0, text_target},
    {const_cast<gchar*>("text/plain;charset=utf-8"), 0, text_target},
    {const_cast<gchar*>("TEXT"), 0, text_target},
    {const_cast<gchar*>("STRING"), 0, text_target},
    {const_cast<gchar*>("COMPOUND_TEXT"), 0, text_target},
    {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, secret_hint_target},
};

void give(GtkClipboard*, GtkSelectionData* selection, guint target, gpointer data) {
  const auto& text = *static_cast<const std::string*>(data);
  if (target == secret_hint_target) {
    static constexpr char secret[] = "secret";
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(secret), sizeof secret - 1);
    return;
  }
  gtk_selection_data_set_text(selection, text.data(), static_cast<gint>(text.size()));
}

// GTK calls this when another program takes the clipboard (or this one copies again); not when
// taking it failed, which leaves the text to the caller.
void let_go(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

Result<void> copy_to_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) g_usleep(20 * 1000);
    auto held = std::make_unique<std::string>(text);
    if (gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), give, let_go, held.get())) {
      held.release();  // the clipboard's now: let_go frees it
      return {};
    }
  }
  return Failure{"clipboard busy"};
}

}  // namespace korvel
