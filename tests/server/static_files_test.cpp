/*
 * Checks how a request target becomes a file on disk and which content type its name gives. Each
 * StaticFilesTest case builds a small site in a temporary folder, passes targets to
 * resolve_static_file through resolved, and compares the path found, or "-" for a refusal.
 */
#include "static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

// A small site on disk: public/ with pages and a module, a vendor folder, a downloads folder,
// a secret beside them, and links that try to lead out.
class StaticFilesTest : public ::testing::Test {
 protected:
  fs::path root;
  SiteFolders folders;

  void SetUp() override {
    root = fs::temp_directory_path() / ("korvel-static-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left; create_symlink would fail
    // on a link that already exists.
    fs::remove_all(root);
    for (const char* dir : {"public/modules", "vendor", "downloads"}) fs::create_directories(root / dir);
    // The folders above must exist first, because ofstream creates files but no directories. Each
    // file holds its own relative path as text.
    for (const char* file : {"public/index.html", "public/about.html", "public/download.html", "public/modules/main.js",
                             "public/.hidden", "vendor/qrcode.mjs", "downloads/update.json", "secret.txt"})
      std::ofstream(root / file) << file;
    fs::create_symlink(root / "secret.txt", root / "public/leak.txt");
    // This link points at an ancestor, so public/up/secret.txt names the real secret through a
    // directory rather than through a file link.
    fs::create_directory_symlink(root, root / "public/up");
    fs::create_symlink(root / "public/modules/main.js", root / "public/alias.js");
    folders = {root / "public", root / "vendor", root / "downloads"};
  }
  // remove_all deletes links without following them, so the loop through public/up does no harm.
  void TearDown() override { fs::remove_all(root); }

  std::string resolved(std::string_view target) {
    // "-" stands for a refusal and matches no path in this tree. fs::relative follows links, so
    // /alias.js shows up as public/modules/main.js.
    auto file = resolve_static_file(folders, target);
    if (!file) return "-";
    return fs::relative(*file, fs::canonical(root)).string();
  }
};

TEST_F(StaticFilesTest, RoutesMapToFiles) {
  // The query is cut off before the lookup, a page name gains .html, and escapes are decoded: %6D
  // is "m", so %6Dain.js is main.js.
  struct {
    const char* target;
    const char* file;
  } cases[] = {
      {"/", "public/index.html"},
      {"/?x=1", "public/index.html"},
      {"/about", "public/about.html"},
      {"/download", "public/download.html"},
      {"/modules/main.js", "public/modules/main.js"},
      {"/modules/%6Dain.js", "public/modules/main.js"},
      {"/vendor/qrcode.mjs", "vendor/qrcode.mjs"},
      {"/downloads/update.json", "downloads/update.json"},
      {"/alias.js", "public/modules/main.js"},  // a link that stays inside is fine
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.target), c.file) << c.target;
}

TEST_F(StaticFilesTest, NothingOutsideTheFoldersIsReachable) {
  // secret.txt really exists, so a climb that got through would give "secret.txt" instead of "-".
  // Also refused are dot files, folders, empty segments, broken escapes and an encoded NUL, which
  // could cut main.js%00.txt down to an existing name.
  for (const char* target : {"/../secret.txt",
                             "/%2e%2e/secret.txt",
                             "/%2E%2E/secret.txt",
                             "/modules/../../secret.txt",
                             "/modules/%2e%2e%2f%2e%2e%2fsecret.txt",
                             "/vendor/../secret.txt",
                             "/downloads/%2e%2e/secret.txt",
                             "/leak.txt",
                             "/up/secret.txt",
                             "/modules/..%5c..%5csecret.txt",
                             "/.hidden",
                             "/modules",
                             "/nope.js",
                             "//etc/passwd",
                             "/modules//main.js",
                             "/modules/main.js%00.txt",
                             "/%zz",
                             "/%2",
                             "relative",
                             "",
                             "/vendor/",
                             "/vendor",
                             "/downloads/"})
    EXPECT_EQ(resolved(target), "-") << target;
}

TEST_F(StaticFilesTest, NoDownloadsFolderMeansNothingThere) {
  // The file is still on disk; only the setting is empty. Joining an empty path with update.json
  // would give a name relative to the working directory, so the empty case has to be refused.
  folders.downloads_dir.clear();
  EXPECT_EQ(resolved("/downloads/update.json"), "-");
}

TEST(StaticFiles, MimeTypes) {
  struct {
    const char* file;
    const char* type;
  } cases[] = {{"a.html", "text/html; charset=utf-8"},
               {"a.js", "text/javascript; charset=utf-8"},
               {"a.mjs", "text/javascript; charset=utf-8"},
               {"a.CSS", "text/css; charset=utf-8"},
               {"a.svg", "image/svg+xml"},
               {"update.json", "application/json"},
               {"manifest.webmanifest", "application/manifest+json"},
               {"icons/icon-192.png", "image/png"},
               {"korvel_0.2.0_amd64.deb", "application/vnd.debian.binary-package"},
               {"korvel-0.2.0-linux-x86_64.tar.gz", "application/gzip"},
               {"korvel-0.2.0-linux-x86_64.tar.gz.minisig", "text/plain; charset=utf-8"},
               {"a.bin", "application/octet-stream"},
               {"noext", "application/octet-stream"}};
  // The name alone decides, by its last extension in either case: .tar.gz.minisig is text, while
  // .tar.gz is gzip. Unknown or absent extensions fall back to application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.file), c.type) << c.file;
}

}  // namespace
}  // namespace korvel::server
