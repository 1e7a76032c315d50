// korvel-cli's typed commands, file names both ways and the save directory, on a real directory.
#include "commands.hpp"
#include "file_names.hpp"
#include "options.hpp"
#include "save_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

// A line is a command only when its slash comes first: with spaces before it, "  /send x" stays
// text, spaces and all. A doubled slash loses one, so "//send x" is the text "/send x". Each row
// compares kind, text and files together, so the command rows also require an empty text.
TEST(CliCommands, ReadsTextsCommandsAndFileNames) {
  struct Case {
    std::string_view line;
    TypedLine expected;
  };
  // The /send rows fix the splitting into names. Single quotes and a backslash both keep a space
  // inside a name, and inside double quotes a backslash keeps a quote mark. A tilde stands for the
  // home directory only alone or before a slash, so "a~b" is left as it is. Two quotes with
  // nothing between them still count as one name, an empty one.
  const Case cases[] = {
      {"hello", {LineKind::text, "hello", {}}},
      {"  /send x", {LineKind::text, "  /send x", {}}},
      {"//send x", {LineKind::text, "/send x", {}}},
      {"//", {LineKind::text, "/", {}}},
      {"/code", {LineKind::code, "", {}}},
      {"/verify  ", {LineKind::verify, "", {}}},
      {"/mismatch", {LineKind::mismatch, "", {}}},
      {"/bye", {LineKind::bye, "", {}}},
      {"/help", {LineKind::help, "", {}}},
      {"/cancel", {LineKind::cancel, "", {}}},
      {"/send a.txt b.pdf", {LineKind::send, "", {"a.txt", "b.pdf"}}},
      {"/send\t 'my file.txt' \"say \\\"hi\\\".txt\" back\\ slash",
       {LineKind::send, "", {"my file.txt", "say \"hi\".txt", "back slash"}}},
      {"/send ~/notes.txt ~ a~b", {LineKind::send, "", {"/home/me/notes.txt", "/home/me", "a~b"}}},
      {"/send ''", {LineKind::send, "", {""}}},
  };
  // The home directory is an argument, so the tilde rows give the same result whichever account
  // runs the test.
  for (const auto& c : cases) EXPECT_EQ(read_line(c.line, "/home/me"), c.expected) << c.line;
  // Mistakes send nothing and say what went wrong.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"/send", "/send needs the files to send"},
      {"/send   ", "/send needs the files to send"},
      {"/send 'open", "A quote in /send is not closed"},
      {"/send end\\", "A quote in /send is not closed"},
      {"/code 123", "/code takes nothing after it"},
      {"/bye now", "/bye takes nothing after it"},
      {"/Send a", "Unknown command /Send"},
      {"/sendfile a", "Unknown command /sendfile"},
      {"/", "Unknown command /;"},
      {"/ hello", "Unknown command /;"},
  };
  // Each message is looked for as a part of the text, so it may say more. "/sendfile" shows that
  // the command word is matched whole and not by its beginning, "/Send" that case counts. In the
  // last two rows the word after the slash is empty, hence the semicolon straight after it.
  for (const auto& [line, text] : errors) {
    TypedLine typed = read_line(line, "/home/me");
    EXPECT_EQ(typed.kind, LineKind::error) << line;
    // "/send end\" has already given a word when the mistake shows, yet no part of it may come
    // back as a file.
    EXPECT_TRUE(typed.files.empty()) << line;
    EXPECT_NE(typed.text.find(text), std::string::npos) << line << ": " << typed.text;
  }
  // Without a home directory there is nothing to put in place of the tilde, so the name stays as
  // typed.
  EXPECT_EQ(read_line("/send ~/x", "").files, std::vector<std::string>{"~/x"});
  EXPECT_NE(commands_help().find("//TEXT"), std::string::npos);
}

// Units go up by 1024, with one decimal below ten and none from ten on: 1536 / 1024 is "1.5 KB",
// while 20,000,000 / 1,048,576 is about 19.07 and shows as "19 MB". GB is the last unit, so 2048
// GB doesn't turn into a larger one.
TEST(CliFileNames, SizesAreWrittenAsThePageWritesThem) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10 * 1024, "10 KB"},
      {20'000'000, "19 MB"},
      {100ull * 1024 * 1024, "100 MB"},
      {2048ull * 1024 * 1024 * 1024, "2048 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(CliOptions, SendTakesFilesAndReceiveASaveDirectory) {
  struct Case {
    std::vector<std::string_view> arguments;
    // Empty in the rows that parse_options must refuse.
    std::optional<Command> command;
    std::vector<std::string> files = {};
    std::string save_dir = "";
  };
  // Options may stand before or after the command word. Once the command is known, a later
  // "create" is just a file name, and after "--" even "--server" is one. An empty "--save-dir=" is
  // refused like a missing value, and receive is refused without a directory although its link is
  // there.
  const Case cases[] = {
      {{"send", "a.txt", "b c.pdf"}, Command::send, {"a.txt", "b c.pdf"}},
      {{"send", "a", "--server", "https://chat.example", "create"}, Command::send, {"a", "create"}},
      {{"send", "--no-qr", "--", "-dash", "--server"}, Command::send, {"-dash", "--server"}},
      {{"send", "a", "--save-dir=in"}, Command::send, {"a"}, "in"},
      {{"receive", "https://chat.example/#x", "--save-dir", "dir"}, Command::receive, {}, "dir"},
      {{"--save-dir", "d", "join", "https://chat.example/#x"}, Command::join, {}, "d"},
      {{"create", "--save-dir", "d"}, Command::create, {}, "d"},
      {{"send"}, std::nullopt},
      {{"send", "--"}, std::nullopt},
      {{"send", "-x"}, std::nullopt},
      {{"receive", "https://chat.example/#x"}, std::nullopt},
      {{"receive"}, std::nullopt},
      {{"create", "--save-dir"}, std::nullopt},
      {{"create", "--save-dir="}, std::nullopt},
      {{"create", "a.txt"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.arguments, "http://localhost:3000");
    std::string shown;
    for (auto a : c.arguments) shown += std::string(a) + " ";
    // This has to stop the test on a mismatch: it ties success to c.command having a value, so
    // after the continue below both can be dereferenced.
    ASSERT_EQ(options.ok(), c.command.has_value()) << shown;
    if (!options) continue;
    EXPECT_EQ(options->command, *c.command) << shown;
    EXPECT_EQ(options->files, c.files) << shown;
    EXPECT_EQ(options->save_dir, c.save_dir) << shown;
  }
  EXPECT_NE(usage_text("http://localhost:3000").find("receive LINK --save-dir DIR"), std::string::npos);
}

// The type comes from the extension, whatever its case, and an extension outside the inline set,
// such as .svg or .webm, gets an empty type and the kind "file". A leading dot starts no
// extension, so ".png" is a plain file. An empty name becomes "file", and each byte that isn't
// UTF-8 becomes one U+FFFD.
TEST(CliFileNames, OffersKeepTheNameAndTypeOnlyInlineMedia) {
  const std::pair<std::string_view, OfferedFile> cases[] = {
      {"report.pdf", {"report.pdf", "", "file"}},
      {"Photo.JPG", {"Photo.JPG", "image/jpeg", "image"}},
      {"a.png", {"a.png", "image/png", "image"}},
      {"anim.gif", {"anim.gif", "image/gif", "image"}},
      {"pic.webp", {"pic.webp", "image/webp", "image"}},
      {"drawing.svg", {"drawing.svg", "", "file"}},
      {"voice.ogg", {"voice.ogg", "audio/ogg", "audio"}},
      {"voice.opus", {"voice.opus", "audio/ogg", "audio"}},
      {"memo.m4a", {"memo.m4a", "audio/mp4", "audio"}},
      {"clip.webm", {"clip.webm", "", "file"}},
      {".png", {".png", "", "file"}},
      {"noext", {"noext", "", "file"}},
      {"", {"file", "", "file"}},
      {"bad\xff\xfename.txt", {"bad\uFFFD\uFFFDname.txt", "", "file"}},
  };
  // Only a name is passed and no such file exists, so the content plays no part in the type.
  for (const auto& [name, offered] : cases) EXPECT_EQ(offered_file(name), offered) << name;
  EXPECT_EQ(too_large_text("big.iso"), "\u201cbig.iso\u201d is larger than 100 MB, so it can\u2019t be sent.");
}

// Number 0 means the name unchanged. Otherwise the number goes before the last dot only, which
// gives "archive.tar (12).gz", and an ending too long to count as an extension is treated as part
// of the name, with the number after it.
TEST(CliFileNames, FreeNamesAreNumberedBeforeTheExtensionAndFitTheFileSystem) {
  EXPECT_EQ(numbered_name("notes.txt", 0), "notes.txt");
  EXPECT_EQ(numbered_name("notes.txt", 1), "notes (1).txt");
  EXPECT_EQ(numbered_name("archive.tar.gz", 12), "archive.tar (12).gz");
  EXPECT_EQ(numbered_name("README", 2), "README (2)");
  EXPECT_EQ(numbered_name("file.averyveryverylongextension", 1), "file.averyveryverylongextension (1)");
  // 120 characters of three bytes each are 360 bytes: cut on whole characters, the extension kept.
  std::string wide;
  for (int i = 0; i < 116; ++i) wide += "\u6587";
  wide += ".pdf";
  std::string fitted = numbered_name(wide, 3);
  EXPECT_LE(fitted.size(), 255u);
  // The two endings take 8 of the 255 bytes and leave 247. 82 characters need 246 and an 83rd
  // would need 249, so the result is 254 bytes long and not 255.
  EXPECT_EQ(fitted.size(), 82u * 3 + 4 + 4);  // 82 whole characters, " (3)" and ".pdf"
  EXPECT_TRUE(fitted.ends_with(" (3).pdf"));
  EXPECT_EQ(fitted.substr(0, 3), "\u6587");
}

// Gives each test a new empty directory of its own, so that names() lists just what the test and
// SaveDir put there and exact lists can be compared.
class SaveDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-save-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer,
    // and dir_ can be set only afterwards. A failure here keeps the test body from running.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The order of a directory iterator is unspecified, hence the sort. Names that start with a dot
  // are listed too, which is how the tests see partial files.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  // A file that can't be opened reads as an empty string.
  std::string content(const std::string& name) const {
    std::ifstream file(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  fs::path dir_;
};

// Four entries of different kinds take the names numbered 0 to 3, so finish() has to pass each of
// them and settle on number 4.
TEST_F(SaveDirTest, FilesArriveHiddenAndTakeAFreeNameOnlyWhenWhole) {
  auto dir = SaveDir::open(dir_.string());
  ASSERT_TRUE(dir.ok()) << dir.error();
  std::ofstream(dir_ / "notes.txt") << "mine";
  fs::create_symlink("/etc/passwd", dir_ / "notes (1).txt");
  // This link leads nowhere, so a check that follows links would take the name for free, and
  // writing through it would create "nowhere".
  fs::create_symlink(dir_ / "nowhere", dir_ / "notes (2).txt");
  fs::create_directory(dir_ / "notes (3).txt");

  // begin() is given no name: the data is written first and finish() picks the final name, so a
  // transfer under way occupies none.
  auto file = dir->begin();
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(file->write(protocol::view_of("their ")).ok());
  ASSERT_TRUE(file->write(protocol::view_of("notes")).ok());
  // Until it is whole, it is only a hidden partial file, readable by this user alone.
  auto partial = names();
  // The four entries made above and the partial file. A dot sorts before "n", which puts the
  // partial file first.
  ASSERT_EQ(partial.size(), 5u);
  ASSERT_TRUE(partial[0].starts_with(".korvel-") && partial[0].ends_with(".part")) << partial[0];
  struct stat info {};
  ASSERT_EQ(stat((dir_ / partial[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto saved = file->finish("notes.txt");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "notes (4).txt");
  EXPECT_EQ(content("notes (4).txt"), "their notes");
  // Nothing that was there changed: the file, both links (neither followed) and the directory.
  EXPECT_EQ(content("notes.txt"), "mine");
  EXPECT_EQ(fs::read_symlink(dir_ / "notes (1).txt"), "/etc/passwd");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_TRUE(fs::is_directory(dir_ / "notes (3).txt"));
  // Five entries again: the partial file's own name is gone and the saved one has taken its place.
  EXPECT_EQ(names(), (std::vector<std::string>{"notes (1).txt", "notes (2).txt", "notes (3).txt", "notes (4).txt",
                                               "notes.txt"}));

  // A name that is a path is no name.
  for (std::string_view path : {"../escape", "a/b", "..", ".", ""}) {
    // Each name gets a file of its own, which is destroyed unfinished at the end of the round. The
    // count at the end of the test covers these as well.
    auto stray = dir->begin();
    ASSERT_TRUE(stray.ok());
    EXPECT_FALSE(stray->finish(path).ok()) << path;
  }
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));

  // A file that stops half-way leaves nothing behind, whether dropped or discarded.
  {
    // The inner block ends with data written and neither finish() nor discard() called, so the
    // clean-up is left to the destructor.
    auto dropped = dir->begin();
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(dropped->write(protocol::view_of("half")).ok());
  }
  auto discarded = dir->begin();
  ASSERT_TRUE(discarded.ok());
  discarded->discard();
  EXPECT_FALSE(discarded->write(protocol::view_of("x")).ok());
  // Counted while the discarded object is still alive, so it was discard() that removed its file
  // and not the destructor.
  EXPECT_EQ(names().size(), 5u);
}

// A link to a directory is accepted here and files land in its target, unlike a link at a file's
// own name, which counts as taken. A missing directory is an error and isn't created.
TEST_F(SaveDirTest, OnlyAWritableDirectoryWillDo) {
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_FALSE(SaveDir::open((dir_ / "plain").string()).ok());
  EXPECT_FALSE(SaveDir::open((dir_ / "missing").string()).ok());
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto linked = SaveDir::open((dir_ / "link").string());
  ASSERT_TRUE(linked.ok());
  auto file = linked->begin();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file->finish("a"), "a");
  EXPECT_TRUE(fs::exists(dir_ / "real" / "a"));
  // Root isn't held back by permission bits, so the locked directory would prove nothing there.
  if (geteuid() != 0) {
    fs::create_directory(dir_ / "locked");
    // Reading and entering stay allowed and only writing is not, so open() can't be content with
    // being able to list the directory.
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(SaveDir::open((dir_ / "locked").string()).ok());
    // Without write permission TearDown couldn't delete anything left inside.
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace korvel::cli
