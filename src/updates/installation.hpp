#pragma once
// How this copy of the program was installed, and replacing it with a verified newer package:
// a per-user bundle under the user's data folder, or the system's .deb package.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

enum class InstallKind {
  bundle,  // DATA/korvel/versions/<version>/bin/korvel, DATA being the user's data folder
  deb,     // /usr/bin/korvel from the korvel package
  none,    // a build run from where it was built: it cannot update itself
};

struct Installation {
  InstallKind kind = InstallKind::none;
  std::filesystem::path data_home;  // ${XDG_DATA_HOME:-$HOME/.local/share}
  std::filesystem::path cache_home;
  std::filesystem::path running_folder;  // the version folder of a bundle that is running
};

// The manifest's suffix for a kind: "bundle", "deb", or "" for none.
std::string_view kind_name(InstallKind kind);

// `program` is the real path of the running program.
Installation find_installation(const std::filesystem::path& program, const std::filesystem::path& data_home,
                               const std::filesystem::path& cache_home);

// Unpacks a verified bundle of `version` into a new version folder, switches `current` to it at
// once and registers its desktop entry. The program to start next, or why nothing changed.
std::variant<std::filesystem::path, std::string> install_bundle(const std::string& package, const std::string& version,
                                                                const Installation& installation);

// Hands a verified .deb to the system's package tool (pkexec apt-get install), never writing
// into the system's folders itself. The program to start next, or why it failed.
std::variant<std::filesystem::path, std::string> install_deb(const std::string& package, const std::string& version,
                                                             const Installation& installation);

// An Exec= value naming `program` with "%u", quoted as desktop entries require.
std::string desktop_exec_line(const std::filesystem::path& program);

}  // namespace korvel
