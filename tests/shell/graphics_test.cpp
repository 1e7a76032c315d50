#include "page/graphics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvel {
namespace {

namespace fs = std::filesystem;

class RenderNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("korvel-dri-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(folder_);
  }
  void add(const std::string& name) { std::ofstream(folder_ / name).put('x'); }

  fs::path folder_;
};

TEST_F(RenderNodes, OnlyARenderNodeCounts) {
  struct Case {
    std::vector<std::string> entries;
    bool usable;
  };
  const Case cases[] = {
      {{}, false},
      {{"card0", "by-path"}, false},
      {{"renderD", "renderD12a", "xrenderD128", "card1"}, false},
      {{"card0", "renderD128"}, true},
      {{"renderD129"}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const auto& name : c.entries) add(name);
    EXPECT_EQ(has_usable_render_node(folder_), c.usable) << ::testing::PrintToString(c.entries);
  }
}

TEST_F(RenderNodes, NoFolderMeansNone) { EXPECT_FALSE(has_usable_render_node(folder_ / "missing")); }

TEST_F(RenderNodes, ANodeThisProcessMayNotOpenIsNotUsable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may open any file, so a refusal cannot be arranged";
  add("renderD128");
  fs::permissions(folder_ / "renderD128", fs::perms::owner_read);
  EXPECT_FALSE(has_usable_render_node(folder_));
  fs::permissions(folder_, fs::perms::none);
  EXPECT_FALSE(has_usable_render_node(folder_));
}

}  // namespace
}  // namespace korvel
