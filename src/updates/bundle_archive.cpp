#include "updates/bundle_archive.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <system_error>

namespace korvel {

namespace fs = std::filesystem;

namespace {

// A C-quoted string at the start of `text` ("…" with backslash escapes); `text` moves past it.
std::optional<std::string> read_quoted(std::string_view& text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < text.size() && text[i] != '"') {
    char c = text[i++];
    if (c == '\\') {
      if (i >= text.size()) return std::nullopt;
      const char e = text[i++];
      switch (e) {
        case 'n':
          c = '\n';
          break;
        case 't':
          c = '\t';
          break;
        case 'r':
          c = '\r';
          break;
        case 'a':
          c = '\a';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'v':
          c = '\v';
          break;
        case '\\':
          c = '\\';
          break;
        case '"':
          c = '"';
          break;
        case '?':
          c = '?';
          break;
        default: {
          if (e < '0' || e > '7' || i + 1 >= text.size()) return std::nullopt;
          const std::string_view octal(text.data() + i - 1, 3);
          int value = 0;
          for (const char d : octal) {
            if (d < '0' || d > '7') return std::nullopt;
            value = value * 8 + (d - '0');
          }
          if (value > 255) return std::nullopt;
          c = static_cast<char>(value);
          i += 2;
        }
      }
    }
    out += c;
  }
  if (i >= text.size()) return std::nullopt;
  text.remove_prefix(i + 1);
  return out;
}

std::string_view next_field(std::string_view& text) {
  const auto start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const auto end = text.find(' ');
  const auto field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return field;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// A member name inside the top folder: relative, no empty, "." or ".." parts.
bool name_inside(std::string_view name, std::string_view top) {
  if (name.empty() || name.front() == '/') return false;
  const auto parts = components(name);
  if (parts.front() != top) return false;
  return std::none_of(parts.begin(), parts.end(),
                      [](std::string_view part) { return part.empty() || part == "." || part == ".."; });
}

std::string without_trailing_slash(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

Result<std::vector<ArchiveEntry>> read_tar_listing(std::string_view listing) {
  std::vector<ArchiveEntry> entries;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (line.empty()) continue;
    ArchiveEntry entry;
    const auto mode = next_field(line);
    next_field(line);  // owner/group
    const auto size = next_field(line);
    next_field(line);  // date
    next_field(line);  // time
    if (mode.size() != 10) return Failure{"the package's listing cannot be read"};
    entry.type = mode.front();
    std::from_chars(size.data(), size.data() + size.size(), entry.size);  // devices show "major,minor"
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    auto name = read_quoted(line);
    if (!name) return Failure{"the package's listing cannot be read"};
    entry.name = without_trailing_slash(std::move(*name));
    constexpr std::string_view symbolic = " -> ";
    constexpr std::string_view hard = " link to ";
    if (entry.type == 'l' || entry.type == 'h') {
      const auto marker = entry.type == 'l' ? symbolic : hard;
      if (!line.starts_with(marker)) return Failure{"the package's listing cannot be read"};
      line.remove_prefix(marker.size());
      auto target = read_quoted(line);
      if (!target) return Failure{"the package's listing cannot be read"};
      entry.link = std::move(*target);
    }
    if (!line.empty()) return Failure{"the package's listing cannot be read"};
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// The target of the link at `path` (relative to the unpacking folder), if `path` is one.
using LinkLookup = std::function<std::optional<std::string>(const std::string& path)>;

constexpr int link_expansion_limit = 40;  // as the system's own path resolution

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

// Follows `target` from the folder of the link at `link` the way the system would once the
// files are on disk: every folder on the way that is itself a link is followed too. Whether it
// ends inside `top` without ever climbing above the unpacking folder.
bool resolves_inside(std::string_view link, std::string_view target, std::string_view top, const LinkLookup& lookup) {
  std::vector<std::string> parts;
  for (const auto part : components(link)) parts.emplace_back(part);
  parts.pop_back();  // resolved from the link's own folder
  std::deque<std::string> rest;
  for (const auto part : components(target)) rest.emplace_back(part);
  if (target.empty() || target.front() == '/') return false;
  int expansions = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
    const auto next = lookup(joined(parts));
    if (!next) continue;
    if (++expansions > link_expansion_limit || next->empty() || next->front() == '/') return false;
    parts.pop_back();
    const auto inner = components(*next);
    rest.insert(rest.begin(), inner.begin(), inner.end());
  }
  return !parts.empty() && parts.front() == top;
}

}  // namespace

bool link_stays_inside(std::string_view link, std::string_view target, std::string_view top) {
  return resolves_inside(link, target, top, [](const std::string&) { return std::nullopt; });
}

Result<void> check_bundle_entries(const std::vector<ArchiveEntry>& entries, std::string_view version) {
  const std::string top = "korvel-" + std::string(version);
  if (entries.size() > bundle_entry_limit) return Failure{"the package holds too many files"};
  std::vector<std::string> links;
  std::map<std::string, std::string, std::less<>> link_targets;
  for (const auto& entry : entries) {
    if (entry.type == 'l') link_targets[entry.name] = entry.link;
  }
  const LinkLookup lookup = [&link_targets](const std::string& path) -> std::optional<std::string> {
    const auto found = link_targets.find(path);
    if (found == link_targets.end()) return std::nullopt;
    return found->second;
  };
  std::uint64_t total = 0;
  bool has_program = false;
  bool has_version = false;
  for (const auto& entry : entries) {
    if (!name_inside(entry.name, top)) return Failure{"the package holds a file outside " + top + "/: " + entry.name};
    switch (entry.type) {
      case '-':
        total += entry.size;
        has_program = has_program || entry.name == top + "/bin/korvel";
        has_version = has_version || entry.name == top + "/VERSION";
        break;
      case 'd':
        break;
      case 'l':
        // Followed through the archive's other links, not read as text alone: "s -> ." makes
        // "s/s/../../x" climb two folders where the text climbs none.
        if (!resolves_inside(entry.name, entry.link, top, lookup)) {
          return Failure{"the package holds a link that points outside it: " + entry.name};
        }
        links.push_back(entry.name + "/");
        break;
      case 'h':
        if (!name_inside(without_trailing_slash(entry.link), top)) {
          return Failure{"the package holds a link that points outside it: " + entry.name};
        }
        break;
      default:
        return Failure{"the package holds something other than files, folders and links: " + entry.name};
    }
    if (total > bundle_unpacked_limit) return Failure{"the package unpacks to more than its limit"};
  }
  // Nothing may be written through a link: its target could be reached from a place its own
  // check did not see.
  for (const auto& entry : entries) {
    for (const auto& link : links) {
      if (entry.name.starts_with(link)) return Failure{"the package writes through a link: " + entry.name};
      // A hard link to a symbolic link is a second symbolic link elsewhere, whose relative target
      // then means another place; one through a link reaches what its check did not see.
      const std::string linked = without_trailing_slash(entry.link) + "/";
      if (entry.type == 'h' && linked.starts_with(link)) {
        return Failure{"the package holds a link that points outside it: " + entry.name};
      }
    }
  }
  if (!has_program) return Failure{"the package holds no " + top + "/bin/korvel"};
  if (!has_version) return Failure{"the package holds no " + top + "/VERSION"};
  return {};
}

Result<void> check_unpacked_tree(const fs::path& folder, std::string_view top) {
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
  if (error) return Failure{"the unpacked package cannot be read: " + error.message()};
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) return Failure{"the unpacked package cannot be read: " + error.message()};
    const auto status = walk->symlink_status();
    const std::string relative = walk->path().lexically_relative(folder).generic_string();
    if (!name_inside(relative, top)) return Failure{"the unpacked package holds " + relative};
    if (fs::is_symlink(status)) {
      const auto target = fs::read_symlink(walk->path(), error);
      const LinkLookup on_disk = [&folder](const std::string& path) -> std::optional<std::string> {
        std::error_code unread;
        if (!fs::is_symlink(fs::symlink_status(folder / path, unread))) return std::nullopt;
        const auto found = fs::read_symlink(folder / path, unread);
        if (unread) return std::string("/");  // unreadable: counts as pointing outside
        return found.generic_string();
      };
      if (error || !resolves_inside(relative, target.generic_string(), top, on_disk)) {
        return Failure{"the unpacked package holds a link that points outside it: " + relative};
      }
    } else if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      return Failure{"the unpacked package holds something other than files, folders and links: " + relative};
    }
  }
  return {};
}

}  // namespace korvel
