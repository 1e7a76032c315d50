/*
 * Works out how the running program was installed and replaces it with a newer package of the same
 * kind. Both installers check the kind and the version, work in a private folder and try to remove
 * it whatever the outcome. A bundle is listed, checked, unpacked, checked again and renamed into
 * the versions folder, and only then is the `current` link moved, so an earlier failure leaves
 * that link as it was. A .deb has its control fields compared and then goes to the privileged
 * helper together with its digest.
 */
#include "updates/installation.hpp"

#include "updates/bundle_archive.hpp"
#include "updates/child_process.hpp"
#include "updates/semantic_version.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace korvel {

namespace fs = std::filesystem;

namespace {

// The bundle's entry, the copy in the user's applications folder and the name given to xdg-mime
// must all agree, so they share this constant.
constexpr const char* desktop_file_name = "korvel.desktop.desktop";

// A folder that is new and ours alone, named PREFIX plus random letters, inside `parent`.
std::optional<fs::path> make_private_folder(const fs::path& parent, const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so they must end the name and the string must be
  // writable.
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

// Fails if anything already has this name, a link included, because of O_EXCL. A failure midway
// leaves the partial file for the caller to remove.
bool write_new_file(const fs::path& file, const std::string& bytes, mode_t mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The result is worked out before the close so that the descriptor is closed even after a failed
  // write, and a failing close still counts as failure.
  const bool ok = written == bytes.size() && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Written beside and renamed over, so the file is either the old one or the whole new one.
bool replace_file(const fs::path& file, const std::string& text) {
  // The temporary file lies in the same folder because a rename cannot cross file systems. A
  // leftover of the same name is removed first, since write_new_file refuses to overwrite.
  const fs::path temporary = file.string() + ".new-" + std::to_string(::getpid());
  std::error_code ignored;
  fs::remove(temporary, ignored);
  if (!write_new_file(temporary, text, 0644)) {
    fs::remove(temporary, ignored);
    return false;
  }
  std::error_code error;
  fs::rename(temporary, file, error);
  if (error) fs::remove(temporary, ignored);
  return !error;
}

// Makes a name for the temporary `current-` link. It need not be secret: creating the link fails
// if the name is taken.
std::string random_suffix() {
  std::random_device random;
  return std::to_string(random()) + std::to_string(::getpid());
}

// A file that is missing or unreadable gives an empty string, so a bundle without VERSION later
// fails the version comparison instead of needing a check of its own.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two lower-case digits for each byte, high half first: 0x0a becomes "0a", and the 32 bytes give
// 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

// Both answers hold a slash, so run_child does not search PATH for tar.
const char* tar_program() { return ::access("/usr/bin/tar", X_OK) == 0 ? "/usr/bin/tar" : "/bin/tar"; }

// The desktop entry of the new version with its Exec (and TryExec) lines naming `program`.
std::string rewritten_entry(const std::string& entry, const fs::path& program) {
  std::istringstream lines(entry);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    // Lines are matched in every group of the entry, not just the main one, and the packaged
    // arguments are dropped: "Exec=korvel --flag" becomes the new path followed by " %u". TryExec
    // gets the bare path, without quotes or field code.
    if (line.starts_with("Exec=")) {
      line = "Exec=" + desktop_exec_line(program);
    } else if (line.starts_with("TryExec=")) {
      line = "TryExec=" + program.string();
    }
    out += line + "\n";
  }
  return out;
}

// Best effort: the scheme handler and the desktop's menu cache. Neither tool needs to exist.
void register_desktop_entry(const fs::path& applications) {
  run_child({"xdg-mime", "default", desktop_file_name, "x-scheme-handler/korvel"}, std::chrono::seconds(30));
  run_child({"update-desktop-database", applications.string()}, std::chrono::seconds(30));
}

// Runs after the switch and reports nothing: by then the new version is current, so a failure here
// must not make the update look failed.
void install_desktop_files(const fs::path& version_folder, const fs::path& program, const fs::path& data_home) {
  std::error_code ignored;
  const fs::path entry = version_folder / "share" / "applications" / desktop_file_name;
  const fs::path applications = data_home / "applications";
  if (fs::is_regular_file(entry)) {
    fs::create_directories(applications, ignored);
    replace_file(applications / desktop_file_name, rewritten_entry(read_text(entry), program));
  }
  const fs::path icons = version_folder / "share" / "icons" / "hicolor";
  if (fs::is_directory(icons)) {
    fs::create_directories(data_home / "icons" / "hicolor", ignored);
    // The user's icon folder is shared with other programs, so files are merged into it and
    // nothing there is deleted.
    fs::copy(icons, data_home / "icons" / "hicolor",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::skip_symlinks,
             ignored);
  }
  register_desktop_entry(applications);
}

// Keeps the version now current, the one before it and the one running; removes the others.
void remove_old_versions(const fs::path& versions, const std::string& current, const std::string& previous,
                         const fs::path& running) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(versions, error)) {
    const std::string name = entry.path().filename().string();
    // `previous` is empty when there was no `current` link, and then matches no folder. With 1.3.0
    // current, 1.2.0 before it and 1.1.0 still running, 1.0.0 is removed and those three stay.
    if (name == current || name == previous || name.starts_with(".")) continue;
    std::error_code same_error;
    // The running folder is compared as a file system object, not by name, so a differently
    // spelled path to it still matches.
    if (!running.empty() && fs::equivalent(entry.path(), running, same_error)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// Work folders left by an install that was cut off (the program was killed, the power went).
void remove_stale_work(const fs::path& root) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    // These prefixes must match the ones used for the work folder and the temporary link. For a
    // link, remove_all deletes the link itself and not the version it points to.
    if (name.starts_with(".update-") || name.starts_with(".current-")) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// `work` must be on the same file system as the versions folder, because the unpacked tree and any
// old copy are moved by rename. The caller removes `work`, and with it everything left there on an
// early return.
Result<fs::path> unpack_and_switch(const std::string& package, const std::string& version,
                                   const Installation& installation, const fs::path& work) {
  const fs::path root = installation.data_home / "korvel";
  const fs::path versions = root / "versions";
  const fs::path archive = work / "package.tar.gz";
  if (!write_new_file(archive, package, 0600)) return Failure{"the package could not be saved"};

  // The quoting style has to be the one read_tar_listing expects, and --force-local keeps tar from
  // taking a colon in the path for a remote host. The cap of 16 MiB is far above run_child's
  // default, leaving about 838 bytes for each of the 20000 entries allowed by bundle_entry_limit.
  const auto listed = run_child({tar_program(), "--list", "--verbose", "--gzip", "--numeric-owner", "--quoting-style=c",
                                 "--force-local", "--file", archive.string()},
                                std::chrono::seconds(120), 16 * 1024 * 1024);
  // An absent exit status also differs from 0, so a tar that could not start or was killed is
  // refused here too.
  if (listed.exit_status != 0 || listed.output_cut) return Failure{"the package is not a readable archive"};
  const auto entries = read_tar_listing(listed.output);
  if (!entries) return Failure{entries.error()};
  if (const auto checked = check_bundle_entries(*entries, version); !checked) return Failure{checked.error()};

  const fs::path unpacked = work / "unpacked";
  fs::create_directory(unpacked);
  // Files take this user's ownership and umask instead of the owner and modes recorded in the
  // archive.
  const auto extracted = run_child({tar_program(), "--extract", "--gzip", "--no-same-owner", "--no-same-permissions",
                                    "--force-local", "--file", archive.string(), "--directory", unpacked.string()},
                                   std::chrono::seconds(300));
  if (extracted.exit_status != 0) return Failure{"the package could not be unpacked"};
  const std::string top = "korvel-" + version;
  if (const auto checked = check_unpacked_tree(unpacked, top); !checked) return Failure{checked.error()};
  const fs::path fresh = unpacked / top;
  std::string named = read_text(fresh / "VERSION");
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r' || named.back() == ' ')) named.pop_back();
  // The signed package must be the version the manifest offered, or an older signed package
  // could be passed off as a newer one.
  if (named != version) return Failure{"the package holds version \"" + named + "\", not " + version};
  struct stat program {};
  // lstat does not follow links, so a link at bin/korvel is refused even when it leads to an
  // executable.
  if (::lstat((fresh / "bin" / "korvel").c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0) {
    return Failure{"the package's program is not executable"};
  }

  // Into place in one step; a folder of the same version from an earlier try goes first.
  const fs::path target = versions / version;
  std::error_code error;
  // symlink_status also sees a dangling link, which would otherwise be taken for a free name. The
  // old copy goes into `work`, so it can be put back if the next rename fails and is deleted with
  // `work` otherwise.
  if (fs::exists(fs::symlink_status(target))) fs::rename(target, work / "replaced", error);
  if (error) return Failure{"the old copy of " + version + " could not be moved aside: " + error.message()};
  fs::rename(fresh, target, error);
  if (error) {
    std::error_code ignored;
    if (fs::exists(work / "replaced")) fs::rename(work / "replaced", target, ignored);
    return Failure{"the new version could not be moved into place: " + error.message()};
  }

  // A new link under a temporary name, renamed over `current`: it always names a whole version.
  const fs::path current = root / "current";
  std::error_code unread;
  // Must be read before the link moves, or it would name the new version. A link to
  // "versions/1.2.0" gives "1.2.0"; a missing link gives an empty string.
  const std::string previous = fs::read_symlink(current, unread).filename().string();
  const fs::path link = root / (".current-" + random_suffix());
  // The target is relative to the link's own folder, so the link still works if the data folder is
  // moved.
  fs::create_symlink(fs::path("versions") / version, link, error);
  if (!error) fs::rename(link, current, error);
  if (error) {
    std::error_code ignored;
    fs::remove(link, ignored);
    return Failure{"the new version could not be made current: " + error.message()};
  }

  // This path goes through `current`, not the version folder, so the desktop entry written with it
  // stays valid after later updates remove that folder.
  const fs::path next_program = current / "bin" / "korvel";
  install_desktop_files(target, next_program, installation.data_home);
  remove_old_versions(versions, version, previous, installation.running_folder);
  return next_program;
}

}  // namespace

bool can_install(const Installation& installation) {
  switch (installation.kind) {
    case InstallKind::bundle:
      return true;
    case InstallKind::deb:
      // The empty test must come first, since front() needs an element. access does not search
      // PATH, so both programs have to be given as paths.
      return !installation.elevate.empty() && ::access(installation.elevate.front().c_str(), X_OK) == 0 &&
             ::access(installation.deb_helper.c_str(), X_OK) == 0;
    case InstallKind::none:
      break;
  }
  return false;
}

std::string_view kind_name(InstallKind kind) {
  switch (kind) {
    case InstallKind::bundle:
      return "bundle";
    case InstallKind::deb:
      return "deb";
    case InstallKind::none:
      break;
  }
  return "";
}

Installation find_installation(const fs::path& program, const fs::path& data_home, const fs::path& cache_home) {
  Installation found;
  found.data_home = data_home;
  found.cache_home = cache_home;
  std::error_code error;
  // `program` is a real path, so links in the data folder must be resolved too or the two would
  // not compare. The weak form accepts a versions folder that does not exist.
  const fs::path versions = fs::weakly_canonical(data_home / "korvel" / "versions", error);
  if (!error) {
    const fs::path relative = program.lexically_relative(versions);
    const auto first = relative.begin();
    // For versions/1.2.0/bin/korvel the relative path is "1.2.0/bin/korvel", so the first part
    // names the running folder. A program outside gives "..", the versions folder itself gives
    // ".", and a file directly inside it has only one part; none of these is a bundle.
    if (!relative.empty() && first != relative.end() && *first != ".." && *first != "." &&
        std::distance(relative.begin(), relative.end()) >= 2) {
      found.kind = InstallKind::bundle;
      found.running_folder = versions / *first;
      return found;
    }
  }
  if (program == "/usr/bin/korvel") found.kind = InstallKind::deb;
  return found;
}

fs::path stable_program(const Installation& installation, const fs::path& running) {
  switch (installation.kind) {
    case InstallKind::bundle:
      return installation.data_home / "korvel" / "current" / "bin" / "korvel";
    case InstallKind::deb:
      return "/usr/bin/korvel";
    case InstallKind::none:
      break;
  }
  return running;
}

std::string desktop_exec_line(const fs::path& program) {
  // Reserved characters put the path in double quotes, inside which " ` $ and \ are escaped;
  // a desktop entry's string escaping then doubles every backslash once more. A percent sign is
  // always written twice, or it would read as a field code.
  const std::string path = program.string();
  const bool quote = path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string out = quote ? "\"" : "";
  for (const char c : path) {
    // Two backslashes go before the character, one for the quoting and one for the string
    // escaping: "/a b/$x" is written as "/a b/\\$x" inside its quotes.
    if (quote && (c == '"' || c == '`' || c == '$')) out += "\\\\";
    // Three are added here and the character itself follows below. No test of `quote` is needed,
    // as a backslash always turns quoting on.
    if (c == '\\') out += "\\\\\\";  // four in all
    out += c == '%' ? std::string("%%") : std::string(1, c);
  }
  return out + (quote ? "\"" : "") + " %u";
}

Result<fs::path> install_bundle(const std::string& package, const std::string& version,
                                const Installation& installation) {
  if (installation.kind != InstallKind::bundle) {
    return Failure{"This copy of Korvel was not installed as a bundle, so it can't install one"};
  }
  // The version becomes a folder name and part of the expected top folder, so it is checked before
  // any path is built from it.
  if (!parse_semantic_version(version)) return Failure{"the version is not a semantic version"};
  const fs::path root = installation.data_home / "korvel";
  std::error_code error;
  fs::create_directories(root / "versions", error);
  if (error) return Failure{"the install folder could not be made: " + error.message()};
  // Has to run before the new work folder is made, because that folder carries the same prefix and
  // would be deleted.
  remove_stale_work(root);
  const auto work = make_private_folder(root, ".update-");
  if (!work) return Failure{"the install folder could not be made"};
  auto result = unpack_and_switch(package, version, installation, *work);
  std::error_code ignored;
  fs::remove_all(*work, ignored);
  return result;
}

Result<fs::path> install_deb(const std::string& package, const std::string& version, const Installation& installation) {
  if (installation.kind != InstallKind::deb) {
    return Failure{"This copy of Korvel was not installed from its .deb package, so it can't install one"};
  }
  if (!parse_semantic_version(version)) return Failure{"the version is not a semantic version"};
  std::error_code error;
  const fs::path cache = installation.cache_home / "korvel";
  fs::create_directories(cache, error);
  const auto work = make_private_folder(cache, "update-");
  if (error || !work) return Failure{"the package could not be saved"};
  const fs::path file = *work / ("korvel_" + deb_version(version) + ".deb");
  // Only the output is looked at: if dpkg-deb cannot run or prints nothing, the value is empty and
  // matches neither the package name nor the version.
  const auto field = [&file](const char* name) {
    auto value = run_child({"dpkg-deb", "--field", file.string(), name}, std::chrono::seconds(60)).output;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  };
  // Starts as success, and each failing step of the chain overwrites it, so every outcome reaches
  // the one clean-up at the end.
  Result<fs::path> result = fs::path("/usr/bin/korvel");
  if (!write_new_file(file, package, 0600)) {
    result = Failure{"the package could not be saved"};
  } else if (field("Package") != "korvel") {
    result = Failure{"the package is not Korvel's .deb"};
  } else if (const auto named = field("Version"); named != deb_version(version)) {
    // A signed older package must not pass for the newer one offered.
    result = Failure{"the package holds version \"" + named + "\", not " + deb_version(version)};
  } else {
    // Root would read the file from this user's folder, where it can be swapped after these checks:
    // the helper installs a copy of its own, and only with the bytes verified here.
    std::vector<std::string> command = installation.elevate;
    // The helper's arguments go after all the words of `elevate`, in the order file, digest,
    // version, which the helper has to share.
    command.insert(command.end(),
                   {installation.deb_helper.string(), file.string(), sha256_hex(package), deb_version(version)});
    // The time limit also covers the person answering the prompt for rights. A refusal, a time-out
    // and a failed install all give the same message.
    if (run_child(command, std::chrono::minutes(30)).exit_status != 0) {
      result = Failure{"The system's package tool did not install the update"};
    }
  }
  std::error_code ignored;
  // The file must stay until the helper has returned, since the helper reads it from here.
  fs::remove_all(*work, ignored);
  return result;
}

std::string deb_version(std::string_view version) {
  std::string text(version);
  // Only the first hyphen changes: "1.4.0-beta-2" becomes "1.4.0~beta-2", and "1.4.0" stays as it
  // is.
  if (const auto hyphen = text.find('-'); hyphen != std::string::npos) text[hyphen] = '~';
  return text;
}

}  // namespace korvel
