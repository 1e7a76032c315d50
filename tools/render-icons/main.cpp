// korvel-render-icons SVG FOLDER SIZE...
// Renders the program's icon at each size into FOLDER/<size>x<size>/apps/korvel.png, the layout of
// an icon theme, so the same files serve the window, the tray and the installed packages.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: korvel-render-icons SVG FOLDER SIZE...\n";
    return 2;
  }
  const std::filesystem::path folder = argv[2];
  // Each size is checked and rendered in turn, so icons for earlier sizes stay on disk when a
  // later one fails; exit code 2 means bad arguments, 1 a failed load or save.
  for (int i = 3; i < argc; ++i) {
    const std::string_view text = argv[i];
    int size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    // Parsing stops at the first non-digit, so "48px" gives 48 with end short of the text;
    // comparing end rejects it.
    if (error != std::errc() || end != text.data() + text.size() || size < 1 || size > 1024) {
      std::cerr << "korvel-render-icons: not a size: " << text << '\n';
      return 2;
    }
    GError* problem = nullptr;
    // FALSE drops the aspect ratio, so a non-square drawing is stretched to exactly size by size,
    // matching the folder name.
    GdkPixbuf* image = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, FALSE, &problem);
    if (image == nullptr) {
      std::cerr << "korvel-render-icons: cannot render " << argv[1] << ": " << (problem ? problem->message : "?")
                << '\n';
      if (problem) g_error_free(problem);
      return 1;
    }
    const auto name = std::to_string(size) + "x" + std::to_string(size);
    const auto target = folder / name / "apps" / "korvel.png";
    std::filesystem::create_directories(target.parent_path());
    const gboolean saved = gdk_pixbuf_save(image, target.c_str(), "png", &problem, nullptr);
    // Released before the result is checked, so both outcomes free the image.
    g_object_unref(image);
    if (!saved) {
      std::cerr << "korvel-render-icons: cannot write " << target << ": " << (problem ? problem->message : "?") << '\n';
      if (problem) g_error_free(problem);
      return 1;
    }
  }
  return 0;
}
