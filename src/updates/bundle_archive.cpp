#include "updates/bundle_archive.hpp"

#include <algorithm>
#include <charconv>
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

std::variant<std::vector<ArchiveEntry>, std::string> read_tar_listing(std::string_view listing) {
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
    if (mode.size() != 10) return std::string("the package's listing cannot be read");
    entry.type = mode.front();
    std::from_chars(size.data(), size.data() + size.size(), entry.size);  // devices show "major,minor"
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    auto name = read_quoted(line);
    if (!name) return std::string("the package's listing cannot be read");
    entry.name = without_trailing_slash(std::move(*name));
    constexpr std::string_view symbolic = " -> ";
    constexpr std::string_view hard = " link to ";
    if (entry.type == 'l' || entry.type == 'h') {
      const auto marker = entry.type == 'l' ? symbolic : hard;
      if (!line.starts_with(marker)) return std::string("the package's listing cannot be read");
      line.remove_prefix(marker.size());
      auto target = read_quoted(line);
      if (!target) return std::string("the package's listing cannot be read");
      entry.link = std::move(*target);
    }
    if (!line.empty()) return std::string("the package's listing cannot be read");
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool link_stays_inside(std::string_view link, std::string_view target, std::string_view top) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = components(link);
  parts.pop_back();  // resolved from the link's own folder
  for (const auto part : components(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return !parts.empty() && parts.front() == top;
}

std::optional<std::string> check_bundle_entries(const std::vector<ArchiveEntry>& entries, std::string_view version) {
  const std::string top = "korvel-" + std::string(version);
  if (entries.size() > bundle_entry_limit) return "the package holds too many files";
  std::vector<std::string> links;
  std::uint64_t total = 0;
  bool has_program = false;
  bool has_version = false;
  for (const auto& entry : entries) {
    if (!name_inside(entry.name, top)) return "the package holds a file outside " + top + "/: " + entry.name;
    switch (entry.type) {
      case '-':
        total += entry.size;
        has_program = has_program || entry.name == top + "/bin/korvel";
        has_version = has_version || entry.name == top + "/VERSION";
        break;
      case 'd':
        break;
      case 'l':
        if (!link_stays_inside(entry.name, entry.link, top)) {
          return "the package holds a link that points outside it: " + entry.name;
        }
        links.push_back(entry.name + "/");
        break;
      case 'h':
        if (!name_inside(without_trailing_slash(entry.link), top)) {
          return "the package holds a link that points outside it: " + entry.name;
        }
        break;
      default:
        return "the package holds something other than files, folders and links: " + entry.name;
    }
    if (total > bundle_unpacked_limit) return std::string("the package unpacks to more than its limit");
  }
  // Nothing may be written through a link: its target could be reached from a place its own
  // check did not see.
  for (const auto& entry : entries) {
    for (const auto& link : links) {
      if (entry.name.starts_with(link)) return "the package writes through a link: " + entry.name;
    }
  }
  if (!has_program) return "the package holds no " + top + "/bin/korvel";
  if (!has_version) return "the package holds no " + top + "/VERSION";
  return std::nullopt;
}

std::optional<std::string> check_unpacked_tree(const fs::path& folder, std::string_view top) {
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
  if (error) return "the unpacked package cannot be read: " + error.message();
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) return "the unpacked package cannot be read: " + error.message();
    const auto status = walk->symlink_status();
    const std::string relative = walk->path().lexically_relative(folder).generic_string();
    if (!name_inside(relative, top)) return "the unpacked package holds " + relative;
    if (fs::is_symlink(status)) {
      const auto target = fs::read_symlink(walk->path(), error);
      if (error || !link_stays_inside(relative, target.generic_string(), top)) {
        return "the unpacked package holds a link that points outside it: " + relative;
      }
    } else if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      return "the unpacked package holds something other than files, folders and links: " + relative;
    }
  }
  return std::nullopt;
}

}  // namespace korvel
