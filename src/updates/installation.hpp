#pragma once
// How this copy of the program was installed, and replacing it with a verified newer package:
// a per-user bundle under the user's data folder, or the system's .deb package.
#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
  // A .deb's privileged step: what runs a program as root after asking the person, and the
  // package's own helper that installs a verified package as root.
  std::vector<std::string> elevate = {"/usr/bin/pkexec"};
  std::filesystem::path deb_helper = "/usr/libexec/korvel/install-update";
};

// Whether this installation can install an update at all: a bundle can; a .deb when its
// privileged step is there; a build run from where it was built never.
bool can_install(const Installation& installation);

// The manifest's suffix for a kind: "bundle", "deb", or "" for none.
std::string_view kind_name(InstallKind kind);

// `program` is the real path of the running program.
Installation find_installation(const std::filesystem::path& program, const std::filesystem::path& data_home,
                               const std::filesystem::path& cache_home);

// The path that starts this installation from anywhere outside it (the autostart entry): the
// bundle's `current` link, which updates move on to the new version while they remove old
// version folders, or the package's /usr/bin/korvel; a build elsewhere is `running` itself.
std::filesystem::path stable_program(const Installation& installation, const std::filesystem::path& running);

// Unpacks a verified bundle of `version` into a new version folder, switches `current` to it at
// once and registers its desktop entry. The program to start next, or why nothing changed.
Result<std::filesystem::path> install_bundle(const std::string& package, const std::string& version,
                                             const Installation& installation);

// Hands a verified .deb to the system's package tool, never writing into the system's folders
// itself: once its control file names the package korvel at the offered version, the privileged
// helper (through `elevate`) installs a copy of root's own that must hold the same bytes. The
// program to start next, or why it failed.
Result<std::filesystem::path> install_deb(const std::string& package, const std::string& version,
                                          const Installation& installation);

// The Debian version of a semantic version, as the packages are built: a pre-release's hyphen
// becomes a tilde, so that it sorts before its release.
std::string deb_version(std::string_view version);

// An Exec= value naming `program` with "%u", quoted as desktop entries require.
std::string desktop_exec_line(const std::filesystem::path& program);

}  // namespace korvel
