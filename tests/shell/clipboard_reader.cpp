// What another program finds on the desktop's clipboard (the one Ctrl+V pastes): one JSON line
// with the targets offered, the text, and the value of the secret hint that clipboard managers
// read, for tests in a session of their own.
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <iostream>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "clipboard reader: no display\n";
    return 1;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  nlohmann::json found = {{"targets", nlohmann::json::array()}, {"text", nullptr}, {"hint", nullptr}};
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(targets[i]);
      found["targets"].push_back(name);
      g_free(name);
    }
    g_free(targets);
  }
  if (gchar* text = gtk_clipboard_wait_for_text(clipboard)) {
    found["text"] = text;
    g_free(text);
  }
  if (GtkSelectionData* hint =
          gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("x-kde-passwordManagerHint"))) {
    gint length = 0;
    const guchar* data = gtk_selection_data_get_data_with_length(hint, &length);
    if (data != nullptr && length >= 0) found["hint"] = std::string(reinterpret_cast<const char*>(data), length);
    gtk_selection_data_free(hint);
  }
  std::cout << found.dump() << '\n';
  return 0;
}
