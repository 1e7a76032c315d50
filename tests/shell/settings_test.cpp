/*
 * Checks that settings survive the trip between memory, JSON text and disk, and that the bridge
 * commands change them only when the file could be saved. The load and file tests call the
 * settings functions directly on paths inside a fresh temporary folder. The command tests send
 * JSON messages through a bridge to a state object, then compare the reply, the file, the state in
 * memory and the list of applied settings. Failed saves are provoked in two ways: by a folder
 * without write permission, tried in an unprivileged child process, and by a folder standing where
 * the file belongs.
 */
#include "settings/settings.hpp"
#include "bridge/command_bridge.hpp"
#include "result_checks.hpp"
#include "settings/atomic_file.hpp"
#include "settings/settings_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Owns a unique folder for one test and removes it with all its content at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "korvel-settings-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern has to
    // be a writable string that ends in them.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    // Resets the top folder only. A test that locks a folder further down has to unlock it itself,
    // or an unprivileged run cannot empty it. The error code overloads keep a failed cleanup from
    // throwing out of the destructor.
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the bytes unchanged, line ends included. A file that cannot be opened reads as an empty
// string, so a comparison with expected text also notices a missing file.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder, sorted.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// Starts from the defaults, so a case names just the fields that differ. The parameter is a plain
// function pointer, which means the lambdas passed here cannot capture anything.
Settings with(void (*change)(Settings&)) {
  Settings settings;
  change(settings);
  return settings;
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct LoadCase {
  const char* name;
  std::string text;
  Settings expected;
};

class SettingsLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoad, GivesTheExpectedSettings) {
  TempFolder folder;
  const fs::path file = folder.path() / "settings.json";
  write(file, GetParam().text);
  EXPECT_EQ(load_settings(file), GetParam().expected);
  EXPECT_EQ(read(file), GetParam().text) << "loading never rewrites the file";
}

const Settings defaults;
// The values follow the order closeToTray, blockScreenshots, privacyBlur, launchAtStartup,
// welcomed, trayNoticeShown. Each is the opposite of its default, so a key that loading ignored
// would show.
const Settings all_flipped{false, false, true, true, true, true};

// One fault discards the whole file, not just the faulty key: extra_key holds a readable
// closeToTray of false, yet the expected result has it true. Likewise trailing_word,
// byte_order_mark and comment carry a welcomed of true that a lenient parser would let through.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsLoad,
    ::testing::Values(LoadCase{"only_close_to_tray", R"({"closeToTray": false})",
                               with([](Settings& s) { s.closeToTray = false; })},
                      LoadCase{"all_six",
                               R"({"closeToTray":false,"blockScreenshots":false,"privacyBlur":true,)"
                               R"("launchAtStartup":true,"welcomed":true,"trayNoticeShown":true})",
                               all_flipped},
                      LoadCase{"keys_in_any_order",
                               R"({"trayNoticeShown":true,"welcomed":true,"launchAtStartup":true,)"
                               R"("privacyBlur":true,"blockScreenshots":false,"closeToTray":false})",
                               all_flipped},
                      LoadCase{"json_whitespace_around", " \t\r\n{ \"welcomed\" : true }\r\n\t ",
                               with([](Settings& s) { s.welcomed = true; })},
                      LoadCase{"empty_object", "{}", defaults}, LoadCase{"empty_file", "", defaults},
                      LoadCase{"extra_key", R"({"closeToTray": false, "theme": true})", defaults},
                      LoadCase{"number_for_boolean", R"({"closeToTray": 1})", defaults},
                      LoadCase{"null_value", R"({"welcomed": null})", defaults},
                      LoadCase{"string_value", R"({"welcomed": "true"})", defaults},
                      LoadCase{"repeated_key", R"({"welcomed": true, "welcomed": true})", defaults},
                      LoadCase{"trailing_word", R"({"welcomed": true} true)", defaults},
                      LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"welcomed\": true}", defaults},
                      LoadCase{"invalid_utf8", "{\"welcomed\": true}\xFF", defaults},
                      LoadCase{"array", R"([{"welcomed": true}])", defaults},
                      LoadCase{"syntax_error", R"({"welcomed": true,})", defaults},
                      LoadCase{"key_in_other_case", R"({"Welcomed": true})", defaults},
                      LoadCase{"comment", "/* hi */ {\"welcomed\": true}", defaults},
                      LoadCase{"non_breaking_space_around", "\xC2\xA0{\"welcomed\": true}", defaults}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempFolder folder;
  const fs::path file = folder.path() / "korvel.desktop" / "settings.json";
  const Settings loaded = load_settings(file);
  // The fields are checked one by one because a comparison with Settings{} would still pass if a
  // default itself changed.
  EXPECT_TRUE(loaded.closeToTray);
  EXPECT_TRUE(loaded.blockScreenshots);
  EXPECT_FALSE(loaded.privacyBlur || loaded.launchAtStartup || loaded.welcomed || loaded.trayNoticeShown);
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST(SettingsFile, DefaultsAreWrittenAsExactlyEightLines) {
  // The text ends at the closing brace, with no line break after it.
  EXPECT_EQ(settings_file_text(Settings{}),
            "{\n"
            "  \"closeToTray\": true,\n"
            "  \"blockScreenshots\": true,\n"
            "  \"privacyBlur\": false,\n"
            "  \"launchAtStartup\": false,\n"
            "  \"welcomed\": false,\n"
            "  \"trayNoticeShown\": false\n"
            "}");
}

TEST(SettingsFile, EveryCombinationSurvivesSaveAndLoad) {
  TempFolder folder;
  // Neither of the two inner folders exists yet, so the first save has to create both.
  const fs::path file = folder.path() / "deeper" / "korvel.desktop" / "settings.json";
  for (unsigned bits = 0; bits < 64; ++bits) {
    // Each bit sets one field, lowest bit first. For example 5, binary 000101, turns on
    // closeToTray and privacyBlur and leaves the other four off.
    const Settings settings{(bits & 1) != 0, (bits & 2) != 0,  (bits & 4) != 0,
                            (bits & 8) != 0, (bits & 16) != 0, (bits & 32) != 0};
    ASSERT_EQ(failure_of(save_settings(file, settings)), std::nullopt);
    ASSERT_EQ(load_settings(file), settings) << bits;
  }
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"settings.json"})
      << "each temporary file is renamed into place";
}

TEST(SettingsFile, WritersAtOnceNeverMixTheirContentOrLeaveTemporaryFiles) {
  // Two programs saving at once: each write goes through a temporary file of its own, so the file
  // always holds one writer's whole text and every rename finds its own file.
  TempFolder folder;
  const fs::path file = folder.path() / "settings.json";
  // The lengths differ widely, so a cut-off text or the tail of the long one behind the short one
  // matches neither.
  const std::string texts[2] = {settings_file_text(Settings{}), std::string(20000, 'x') + "\n"};
  std::atomic<int> failures = 0;
  std::atomic<bool> mixed = false;
  std::vector<std::thread> writers;
  for (const auto& text : texts) {
    writers.emplace_back([&, text] {
      for (int i = 0; i < 300; ++i) {
        if (!write_file_atomically(file, text)) ++failures;
        const std::string seen = read(file);
        // Either text is right here: the other thread may have replaced the file between this
        // thread's write and its read.
        if (seen != texts[0] && seen != texts[1]) mixed = true;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(mixed);
  EXPECT_EQ(entries(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFile, PathIsInTheApplicationFolderOrBare) {
  EXPECT_EQ(settings_file_path(fs::path("/home/a/.config")), fs::path("/home/a/.config/korvel.desktop/settings.json"));
  // Without a configuration folder the path is relative, so it depends on the working directory.
  EXPECT_EQ(settings_file_path(std::nullopt), fs::path("settings.json"));
}

// Runs `check` in a child process that file permissions bind, also when the tests run as root
// (the child then becomes the unprivileged user that owns `tree`). The child's exit status:
// 0 when `check` returned 0, else its value; 100 and up when the child could not be set up.
int in_unprivileged_child(const fs::path& tree, const std::function<int()>& check) {
  constexpr uid_t nobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& item : fs::recursive_directory_iterator(tree)) {
      if (::chown(item.path().c_str(), nobody, nobody) != 0) return 100;
    }
    // The recursive iterator yields what is inside the tree but not the tree itself, which needs
    // its own change of owner.
    if (::chown(tree.c_str(), nobody, nobody) != 0) return 100;
  }
  // The child works on a copy of the test's memory. What the check changes there never reaches the
  // parent, and only the exit status comes back.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. Leaving through _exit keeps the child from running the rest of the test and the
    // exit handlers inherited from the parent.
    if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(101);
    ::_exit(check());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 102;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
}

// file_ is built from folder_, so folder_ has to stay declared before it. Members are destroyed in
// reverse order, which takes the bridge down before the state its commands were registered with.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() : file_(folder_.path() / "korvel.desktop" / "settings.json") {}

  // Has to run before a test uses call or state_. The given settings play the part of loaded ones;
  // nothing is read from file_.
  void start(const Settings& loaded) {
    state_.emplace(file_, loaded);
    add_settings_commands(bridge_, *state_, [this](const Settings& now) { applied_.push_back(now); });
  }

  // Relies on dispatch answering before it returns, as the callback writes to a local variable.
  // Without an answer the reply stays empty and parsing it throws.
  Json call(const Json& message) {
    std::string reply;
    bridge_.dispatch(message.dump(), [&reply](std::string text) { reply = std::move(text); });
    return Json::parse(reply);
  }

  TempFolder folder_;
  fs::path file_;
  std::optional<SettingsState> state_;
  CommandBridge bridge_;
  std::vector<Settings> applied_;
};

TEST_F(SettingsCommands, GetReturnsAllSixKeys) {
  start(Settings{});
  EXPECT_EQ(call({{"command", "get_settings"}}),
            Json::parse(R"({"result": {"closeToTray": true, "blockScreenshots": true, "privacyBlur": false,
                            "launchAtStartup": false, "welcomed": false, "trayNoticeShown": false}})"));
  EXPECT_FALSE(fs::exists(file_)) << "reading creates no file";
}

// Setting replaces and does not merge: closeToTray starts false, is absent from the message and
// ends true, its default. The trayNoticeShown of true in the message is ignored, so the stored
// false remains.
TEST_F(SettingsCommands, SetKeepsTheTrayNoticeAndDefaultsMissingKeys) {
  start(with([](Settings& s) { s.closeToTray = false; }));
  const Json reply =
      call({{"command", "set_settings"}, {"args", {{"settings", {{"welcomed", true}, {"trayNoticeShown", true}}}}}});
  const Settings expected = with([](Settings& s) { s.welcomed = true; });
  EXPECT_EQ(reply, Json({{"result", settings_to_json(expected)}}));
  EXPECT_EQ(read(file_), settings_file_text(expected));
  EXPECT_EQ(state_->current(), expected);
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0], expected);
}

// The opposite direction: a page sending false cannot take back a notice already recorded, in the
// reply or on disk.
TEST_F(SettingsCommands, SetKeepsATrayNoticeAlreadyShown) {
  start(with([](Settings& s) { s.trayNoticeShown = true; }));
  const Json reply = call({{"command", "set_settings"}, {"args", {{"settings", {{"trayNoticeShown", false}}}}}});
  EXPECT_EQ(reply["result"]["trayNoticeShown"], true);
  EXPECT_EQ(load_settings(file_).trayNoticeShown, true);
}

TEST_F(SettingsCommands, UnreadableArgumentChangesNothing) {
  start(Settings{});
  for (const char* settings :
       {R"({"closeToTray": 1})", R"({"closeToTray": true, "colour": true})", R"({"welcomed": null})", "[]", "true"}) {
    const Json reply = call({{"command", "set_settings"}, {"args", {{"settings", Json::parse(settings)}}}});
    EXPECT_TRUE(reply.contains("error")) << settings;
  }
  // A repeated key cannot be built with the JSON library, so the message is written by hand.
  std::string reply;
  bridge_.dispatch(R"({"command": "set_settings", "args": {"settings": {"welcomed": true, "welcomed": false}}})",
                   [&reply](std::string text) { reply = std::move(text); });
  EXPECT_TRUE(Json::parse(reply).contains("error"));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(state_->current(), Settings{});
}

TEST_F(SettingsCommands, ReadOnlyFolderRejectsAndKeepsTheOldValues) {
  start(Settings{});
  ASSERT_EQ(failure_of(save_settings(file_, Settings{})), std::nullopt);
  // Read and search permission still let the existing file be loaded, but no file can be created
  // or renamed in the folder.
  fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  // The check returns numbers instead of using EXPECT, since a failure recorded in the child's
  // memory would be lost to the parent.
  const int failed = in_unprivileged_child(folder_.path(), [this] {
    const Json reply = call({{"command", "set_settings"}, {"args", {{"settings", {{"launchAtStartup", true}}}}}});
    if (!reply.contains("error")) return 1;
    if (reply["error"].get<std::string>().find("settings.json") == std::string::npos) return 2;
    if (!(state_->current() == Settings{})) return 3;
    if (call({{"command", "get_settings"}})["result"] != settings_to_json(Settings{})) return 4;
    if (!applied_.empty()) return 5;  // launch at login is not applied after a failed save
    return 0;
  });
  // Write permission has to be back before the temporary folder is removed, otherwise
  // settings.json could not be deleted.
  fs::permissions(file_.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(failed, 0) << "1 accepted, 2 error text, 3 settings changed, 4 get_settings changed, 5 applied";
  EXPECT_EQ(read(file_), settings_file_text(Settings{}));
  EXPECT_EQ(entries(file_.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsCommands, TheTrayNoticeIsRecordedOnceAndOnlyWhenSaved) {
  Settings changed;
  changed.privacyBlur = true;
  start(changed);
  fs::create_directories(file_);  // a folder where the file should be: every save fails
  EXPECT_FALSE(state_->record_tray_notice());
  EXPECT_FALSE(state_->current().trayNoticeShown) << "a failed save records nothing";
  // This removes the folder only because it is empty, and clears the way for the next save. The
  // failed attempt must not count as the one recording.
  fs::remove(file_);
  EXPECT_TRUE(state_->record_tray_notice());
  EXPECT_FALSE(state_->record_tray_notice()) << "once per settings file";
  Settings expected = changed;
  expected.trayNoticeShown = true;
  EXPECT_EQ(state_->current(), expected);
  EXPECT_EQ(read(file_), settings_file_text(expected));
}

TEST_F(SettingsCommands, UnwritableFileRejectsAndKeepsTheOldValues) {
  // Works for root as well: a folder where the file should be cannot be replaced by a rename.
  start(Settings{});
  fs::create_directories(file_);
  const Json reply = call({{"command", "set_settings"}, {"args", {{"settings", {{"welcomed", true}}}}}});
  ASSERT_TRUE(reply.contains("error"));
  // Memory must not run ahead of the disk: after a failed save the old values stay current and
  // nothing is applied.
  EXPECT_EQ(state_->current(), Settings{});
  EXPECT_TRUE(applied_.empty());
}

}  // namespace
}  // namespace korvel
