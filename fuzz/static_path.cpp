// The website's path resolver on a real folder tree with traps in it: a hidden file, a link out
// of the site, a folder link out of the site, a secret beside the site. Whatever request target
// comes in, an answer is a regular file inside the folder its prefix names, never hidden. And
// each of the site's own files, however its path is percent-encoded and whatever query follows,
// is found.
#include "check.hpp"
#include "static_files.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using korvel::fuzz::require;
using korvel::server::SiteFolders;

struct Site {
  fs::path root;
  SiteFolders folders;
};

void write(const fs::path& file) {
  fs::create_directories(file.parent_path());
  // Parent folders are made as needed, and each file holds just its own name.
  std::ofstream(file) << file.filename().string();
}

Site make_site() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char name[] = "/tmp/korvel-fuzz-site-XXXXXX";
  require(mkdtemp(name) != nullptr, "a scratch folder can be made");
  // Canonical, since /tmp may itself be a link and the paths compared later are resolved ones.
  Site site{fs::canonical(name), {}};
  site.folders = {site.root / "public", site.root / "vendor", site.root / "downloads"};
  for (auto file : {"public/index.html", "public/about.html", "public/download.html", "public/modules/ui.js",
                    "public/icons/a b.svg", "public/.hidden", "vendor/qrcode.mjs", "downloads/korvel.deb", "secret.txt",
                    "outside/also-secret.txt"}) {
    write(site.root / file);
  }
  // A link's target is read from the folder that holds the link, so this one leads to secret.txt
  // in the root, just outside public.
  fs::create_symlink("../secret.txt", site.root / "public/leak.txt");
  fs::create_directory_symlink("../outside", site.root / "public/outside");
  // This link stays within public and so must be served; the answer is the file it points to,
  // modules/ui.js.
  fs::create_symlink("modules/ui.js", site.root / "public/same.js");
  return site;
}

// The tree is built on the first call and shared by all inputs, so nothing may change it between
// them.
const Site& site() {
  static const Site made = make_site();
  return made;
}

// Removes the scratch folder when the fuzzer exits normally.
struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(site().root, ignored);
  }
};

// The file must already be resolved, as the comparison only looks at the path's parts. A neighbour
// such as public-old gives "../public-old", which a plain text prefix test would let through. The
// folder itself gives "." and is refused too.
bool strictly_inside(const fs::path& folder, const fs::path& file) {
  const fs::path relative = file.lexically_relative(fs::canonical(folder));
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

bool answer_allowed(const fs::path& file) {
  const auto& folders = site().folders;
  const bool inside = strictly_inside(folders.public_dir, file) || strictly_inside(folders.vendor_dir, file) ||
                      strictly_inside(folders.downloads_dir, file);
  // The secrets are also refused by name, so the check does not rest on the folder test alone.
  return inside && fs::is_regular_file(file) && !file.filename().string().starts_with(".") &&
         file.filename() != "secret.txt" && file.filename() != "also-secret.txt";
}

struct Known {
  std::string_view path;  // as a request names it, unencoded
  std::string_view file;  // below the site's root
};

constexpr std::array<Known, 8> known{{{"/", "public/index.html"},
                                      {"/about", "public/about.html"},
                                      {"/download", "public/download.html"},
                                      {"/modules/ui.js", "public/modules/ui.js"},
                                      {"/icons/a b.svg", "public/icons/a b.svg"},
                                      {"/vendor/qrcode.mjs", "vendor/qrcode.mjs"},
                                      {"/downloads/korvel.deb", "downloads/korvel.deb"},
                                      {"/same.js", "public/modules/ui.js"}}};

// A space is encoded every time and a slash is left as it is; for other characters the input
// decides. The letter j, byte 0x6A, may come out as j, %6A or %6a. Only the second digit varies in
// case, since the first digit of an ASCII byte is at most 7.
std::string encode_some(std::string_view path, FuzzedDataProvider& in) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ' || (c != '/' && in.ConsumeBool())) {
      out += '%';
      out += hex[byte >> 4];
      out += in.ConsumeBool() ? hex[byte & 15] : static_cast<char>(std::tolower(hex[byte & 15]));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Cleanup cleanup;
  (void)site();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    const Known& wanted = known[in.ConsumeIntegralInRange<std::size_t>(0, known.size() - 1)];
    std::string target = encode_some(wanted.path, in);
    // Whatever follows the ? or # is arbitrary, yet the same file must be found.
    if (in.ConsumeBool()) target += (in.ConsumeBool() ? "?" : "#") + in.ConsumeRemainingBytesAsString();
    const auto file = korvel::server::resolve_static_file(site().folders, target);
    // The expected path is resolved as well, so the answer has to be the real file and not a link
    // to it.
    require(file && *file == fs::canonical(site().root / wanted.file), "each of the site's files is found");
    return 0;
  }

  // Raw bytes may be refused freely; only a target that does get an answer is held to the rules.
  const std::string target = in.ConsumeRemainingBytesAsString();
  if (const auto file = korvel::server::resolve_static_file(site().folders, target)) {
    require(answer_allowed(*file), "an answer is a visible regular file inside its folder");
    (void)korvel::server::mime_type(*file);
  }
  if (const auto decoded = korvel::server::percent_decode(target)) {
    require(decoded->size() <= target.size(), "decoding never lengthens");
    std::string encoded;
    // Unsigned, so that a byte such as 0xE9 shifts to 14 and 9 and becomes %e9; a negative char
    // would index outside the digits.
    for (unsigned char c : *decoded) {
      static constexpr char hex[] = "0123456789abcdef";
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
    // Both sides are optionals, so a refusal to decode the fully encoded text fails here as well.
    require(korvel::server::percent_decode(encoded) == decoded, "decoding undoes encoding");
  }
  return 0;
}
