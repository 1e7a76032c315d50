/*
 * Checks how a login-start entry is written, found, repaired and removed, against real files in a
 * temporary folder. The text tests call the formatting functions directly, while the fixture tests
 * drive one facility object through bring_in_line and then look at the disk. Expected file
 * contents come from autostart_entry_text for the same program path, so its exact wording is
 * pinned in a single test.
 */
#include "settings/launch_at_login.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(AutostartEntry, StartsTheProgramForLogin) {
  EXPECT_EQ(autostart_entry_text("/usr/bin/korvel"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Korvel\n"
            "Comment=Private chat for two\n"
            "Exec=/usr/bin/korvel --autostart\n"
            "Terminal=false\n"
            "StartupNotify=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, QuotesAndEscapesTheProgramPath) {
  // Two layers of escaping add up here. Inside the quotes a dollar sign or double quote takes a
  // backslash, and the file format doubles that backslash, so $USER is written with two before it.
  // A backslash in the path becomes two, then four. A percent sign is doubled but needs no quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/korvel/korvel", "/opt/korvel/korvel"},         {"/home/a b/korvel", "\"/home/a b/korvel\""},
      {"/home/$USER/korvel", "\"/home/\\\\$USER/korvel\""}, {"/home/a\"b/korvel", "\"/home/a\\\\\"b/korvel\""},
      {"/home/a\\b/korvel", "\"/home/a\\\\\\\\b/korvel\""}, {"/home/100%/korvel", "/home/100%%/korvel"},
      {"/home/it's/korvel", "\"/home/it's/korvel\""},
  };
  for (const auto& [path, written] : cases) EXPECT_EQ(exec_argument(path), std::string(written)) << path;
  // A path with a line break yields no argument, and so no entry text either.
  EXPECT_EQ(exec_argument("/home/a\nb/korvel"), std::nullopt);
  EXPECT_EQ(autostart_entry_text("/home/a\nb/korvel"), std::nullopt);
}

fs::path make_temporary_folder() {
  // mkdtemp replaces the X's in place, so it needs a writable string of our own; the returned
  // pointer is copied into a path before that string goes.
  std::string pattern = (fs::temp_directory_path() / "korvel-autostart-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

class LaunchAtLoginFolder : public ::testing::Test {
 protected:
  ~LaunchAtLoginFolder() override { fs::remove_all(root_); }

  // Must stay declared before facility_, whose initializer reads it.
  const fs::path root_ = make_temporary_folder();
  LaunchAtLogin facility_{root_ / "autostart", "/usr/bin/korvel"};
};

TEST_F(LaunchAtLoginFolder, RegistersQueriesAndRemoves) {
  EXPECT_EQ(facility_.is_registered(), false);
  facility_.bring_in_line(true);
  EXPECT_EQ(facility_.is_registered(), true);
  std::ifstream entry(root_ / "autostart" / "Korvel.desktop");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(entry), {}), *autostart_entry_text("/usr/bin/korvel"));
  facility_.bring_in_line(false);
  EXPECT_EQ(facility_.is_registered(), false);
  EXPECT_TRUE(fs::exists(root_ / "autostart")) << "only the entry goes";
}

TEST_F(LaunchAtLoginFolder, ReRegistersAnEntryRemovedByHand) {
  facility_.bring_in_line(true);
  // Deleted behind the facility's back, so the second call has to notice the missing file although
  // the wanted setting is unchanged.
  fs::remove(facility_.entry_file());
  facility_.bring_in_line(true);
  EXPECT_EQ(facility_.is_registered(), true);
}

// An entry naming another program (a version folder an update has since removed, a copy that
// moved) would start nothing at login: it is written anew. One that starts this program is left
// as it is, with whatever the person added to it.
TEST_F(LaunchAtLoginFolder, RewritesAnEntryThatStartsAnotherProgramAndKeepsOneThatStartsThisOne) {
  const auto read_entry = [this] {
    std::ifstream entry(facility_.entry_file());
    return std::string(std::istreambuf_iterator<char>(entry), {});
  };
  // Differs from the generated text on purpose: a needless rewrite would lose the delay line and
  // fail the comparison.
  const std::string own = "[Desktop Entry]\nName=Korvel\nExec=/usr/bin/korvel --autostart\nX-GNOME-Autostart-Delay=5\n";
  const struct {
    const char* what;
    std::string entry;
    std::string after;
  } cases[] = {
      {"another path", "[Desktop Entry]\nName=Korvel\nExec=/elsewhere/korvel --autostart\n",
       *autostart_entry_text("/usr/bin/korvel")},
      {"a removed version folder",
       "[Desktop Entry]\nName=Korvel\nExec=/home/a/.local/share/korvel/versions/0.1.0/bin/korvel --autostart\n",
       *autostart_entry_text("/usr/bin/korvel")},
      {"this program without --autostart", "[Desktop Entry]\nName=Korvel\nExec=/usr/bin/korvel\n",
       *autostart_entry_text("/usr/bin/korvel")},
      {"no Exec line", "[Desktop Entry]\nName=Korvel\n", *autostart_entry_text("/usr/bin/korvel")},
      {"this program", own, own},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    fs::create_directories(facility_.entry_file().parent_path());
    // The temporary stream closes at the end of this statement, so the entry is on disk before
    // bring_in_line reads it.
    std::ofstream(facility_.entry_file()) << test.entry;
    facility_.bring_in_line(true);
    EXPECT_EQ(read_entry(), test.after);
  }
}

TEST_F(LaunchAtLoginFolder, OffWithNothingRegisteredCreatesNothing) {
  facility_.bring_in_line(false);
  EXPECT_FALSE(fs::exists(root_ / "autostart"));
}

}  // namespace
}  // namespace korvel
