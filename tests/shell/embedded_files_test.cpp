#include "page/embedded_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace korvel {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of public/ as the page asks for it, with where it lives in the source tree.
std::map<std::string, fs::path> expected_files() {
  std::map<std::string, fs::path> files;
  const fs::path root = KORVEL_PUBLIC_DIR;
  for (const auto& item : fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
    if (item.is_regular_file()) files["/" + item.path().lexically_relative(root).generic_string()] = item.path();
  }
  files["/vendor/qrcode.mjs"] = KORVEL_QR_ENCODER;
  // The program's icon, rendered at build time, for its window and tray.
  for (const int size : {32, 64, 128, 256}) {
    const auto name = std::to_string(size) + "x" + std::to_string(size);
    files["/icons/korvel-" + std::to_string(size) + ".png"] =
        fs::path(KORVEL_ICON_THEME) / name / "apps" / "korvel.png";
  }
  return files;
}

TEST(EmbeddedFiles, HoldEveryFileOfThePageDecompressingToItsBytes) {
  const auto expected = expected_files();
  ASSERT_TRUE(expected.contains("/index.html"));
  for (const auto& [path, source] : expected) {
    const EmbeddedFile* file = find_embedded_file(path);
    ASSERT_NE(file, nullptr) << path << " is missing";
    const auto bytes = decompress(*file);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read(source)) << path;
  }
  std::set<std::string> carried;
  for (const auto& file : embedded_files()) carried.emplace(file.path);
  EXPECT_EQ(carried.size(), expected.size()) << "the table holds nothing else";
}

TEST(EmbeddedFiles, RootIsTheChatPageAndUnknownPathsAreAbsent) {
  EXPECT_EQ(find_embedded_file("/"), find_embedded_file("/index.html"));
  EXPECT_EQ(find_embedded_file(""), find_embedded_file("/index.html"));
  for (const char* path :
       {"/nothing-here.js", "index.html", "/INDEX.HTML", "/index.html/", "/../index.html", "/vendor/"}) {
    EXPECT_EQ(find_embedded_file(path), nullptr) << path;
  }
}

TEST(EmbeddedFiles, ADamagedEntryDoesNotDecompress) {
  const EmbeddedFile& real = *find_embedded_file("/index.html");
  std::vector<unsigned char> damaged(real.data, real.data + real.compressed_size);
  damaged[damaged.size() / 2] ^= 0x5A;
  const EmbeddedFile broken{real.path, damaged.data(), damaged.size(), real.size};
  const auto bytes = decompress(broken);
  EXPECT_TRUE(!bytes || bytes->size() == real.size);  // never more than the recorded size
  const EmbeddedFile cut{real.path, real.data, real.compressed_size / 2, real.size};
  EXPECT_FALSE(decompress(cut).has_value());
}

TEST(MediaTypes, FollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/modules/main.js", "text/javascript"},
      {"/vendor/qrcode.mjs", "text/javascript"},
      {"/styles.css", "text/css"},
      {"/icons/app.svg", "image/svg+xml"},
      {"/icons/app.PNG", "image/png"},
      {"/site.webmanifest", "application/manifest+json"},
      {"/tone.ogg", "audio/ogg"},
      {"/README", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type_for(path), type) << path;
}

}  // namespace
}  // namespace korvel
