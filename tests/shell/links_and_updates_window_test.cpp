// Invite links and updates in the real program, in a private X session with its own session bus:
// links given at start and by later starts reach the page once it has loaded (only the latest,
// and again after a reload), and an installed per-user bundle finds a signed update on a local
// korvel-server, installs it and runs the new version, or installs nothing when the download or
// the signature fails or the version is not newer.
//
// The program runs the link-check page (tests/shell/link-page), which reports every callback
// and its own loads to a file. A load can be held open: the page asks the test's HTTP server
// synchronously while it loads, and the server answers when the test says so.
#include "test_http_server.hpp"
#include "virtual_session.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string program = KORVEL_LINK_CHECK_PROGRAM;

constexpr std::string_view room_id = "3f2c9a4e-8b1d-4c7e-9f0a-1b2c3d4e5f60";

// An invite fragment whose secret text starts with `word`, which tells the page what to do after
// it (see link-check.js); `number` tells invites with the same word apart.
std::string fragment(const std::string& word, int number) {
  std::string secret = word + std::to_string(number);
  secret.resize(22, '_');
  return std::string(room_id) + "." + secret;
}

std::string link(const std::string& word, int number) { return "korvel://join#" + fragment(word, number); }

std::string in_quotes(const fs::path& path) { return "'" + path.string() + "'"; }

// A command of the test's own (paths it made itself, no outside input); its exit status.
int shell(const std::string& command) { return std::system((command + " </dev/null").c_str()); }

std::string base64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.find('\0'));
  return text;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready()) GTEST_FAIL() << session_.problem();
    if (server_.origin().empty()) GTEST_FAIL() << "the test's HTTP server could not listen";
    reports_ = session_.root() / "reports.jsonl";
    tray_host_ = session_.start_tray_host();  // so that the page's close hides the window to the tray
  }

  Process start(const std::vector<std::string>& argv, std::vector<std::string> extra = {}) {
    extra.push_back("KORVEL_TEST_REPORTS=" + reports_.string());
    extra.push_back("KORVEL_TEST_SERVER=" + server_.origin());
    return session_.start(argv, extra);
  }

  // A later start of the program: it hands its arguments to the running one and ends.
  void start_again(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {started_program_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Process second = start(argv, extra_);
    EXPECT_EQ(second.wait_for_exit(30s), 0) << second.output();
  }

  // What the page reported so far, in order.
  std::vector<Json> reports() {
    std::vector<Json> found;
    std::istringstream lines(read_file(reports_));
    for (std::string line; std::getline(lines, line);) found.push_back(Json::parse(line, nullptr, false));
    return found;
  }

  std::vector<Json> events(const std::string& name) {
    auto found = reports();
    std::erase_if(found, [&name](const Json& report) { return !report.is_object() || report["event"] != name; });
    return found;
  }

  std::vector<Json> wait_for_events(const std::string& name, size_t count, std::chrono::milliseconds limit = 60s) {
    std::vector<Json> found;
    wait_until([&] { return (found = events(name)).size() >= count; }, limit);
    return found;
  }

  // The invites the page was handed, in order.
  std::vector<std::string> invites() {
    std::vector<std::string> found;
    for (const auto& report : events("invite")) found.push_back(report["invite"].get<std::string>());
    return found;
  }

  bool window_shows(std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return session_.visible_windows_named("Korvel").size() == 1; }, limit);
  }

  bool window_hidden(std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return session_.visible_windows_named("Korvel").empty(); }, limit);
  }

  VirtualSession session_;
  Process tray_host_;
  TestHttpServer server_;
  fs::path reports_;
  std::string started_program_ = program;
  std::vector<std::string> extra_;
};

TEST_F(LinkTest, StartedWithALinkThePageGetsTheInviteOnceItHasLoaded) {
  server_.hold();
  Process korvel = start({program, link("start", 1)});
  ASSERT_TRUE(server_.wait_for_held(60s)) << "the page's load is held: " << korvel.output();
  std::this_thread::sleep_for(1s);
  server_.release();

  const auto delivered = wait_for_events("invite", 1);
  ASSERT_EQ(delivered.size(), 1u) << korvel.output() << read_file(reports_);
  EXPECT_EQ(delivered[0]["invite"], "#" + fragment("start", 1));
  EXPECT_EQ(delivered[0]["readyState"], "complete");
  const auto loaded = events("loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_LT(loaded[0]["sequence"], delivered[0]["sequence"]) << "handed over after the page's load";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(invites().size(), 1u) << "delivered once: " << read_file(reports_);
}

TEST_F(LinkTest, ALinkBringsTheHiddenWindowToTheFrontAndALinkWithMoreArgumentsDeliversNothing) {
  Process korvel = start({program, "--autostart"});
  ASSERT_EQ(wait_for_events("loaded", 1).size(), 1u) << korvel.output();
  EXPECT_TRUE(session_.visible_windows_named("Korvel").empty()) << "started for login, hidden";

  start_again({link("plain", 1)});
  EXPECT_TRUE(window_shows()) << "a link shows the hidden window";
  EXPECT_EQ(wait_for_events("invite", 1).size(), 1u);

  // The page closes the window to the tray after this one.
  start_again({link("hide", 2)});
  const auto hidden = wait_for_events("hidden", 1);
  ASSERT_EQ(hidden.size(), 1u) << read_file(reports_);
  EXPECT_EQ(hidden[0]["result"], nullptr);
  ASSERT_TRUE(window_hidden()) << "closed to the tray";

  start_again({link("extra", 3), "--autostart"});
  EXPECT_TRUE(window_shows()) << "any later start shows the window";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(invites(), (std::vector<std::string>{"#" + fragment("plain", 1), "#" + fragment("hide", 2)}))
      << "a command line of more than one argument carries no link";
  EXPECT_EQ(session_.visible_windows_named("Korvel").size(), 1u) << "no second window";
  EXPECT_TRUE(korvel.running());
}

TEST_F(LinkTest, LinksArrivingBeforeThePageIsReadyDeliverOnlyTheLatest) {
  server_.hold();
  Process korvel = start({program, link("first", 1)});
  ASSERT_TRUE(server_.wait_for_held(60s)) << korvel.output();
  start_again({link("second", 2)});
  start_again({link("third", 3)});
  start_again({"korvel://join#not-an-invite"});
  server_.release();

  ASSERT_EQ(wait_for_events("invite", 1).size(), 1u) << korvel.output() << read_file(reports_);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(invites(), std::vector<std::string>{"#" + fragment("third", 3)});
}

TEST_F(LinkTest, AnInviteArrivingDuringAReloadIsDeliveredOnceAfterIt) {
  Process korvel = start({program});
  ASSERT_EQ(wait_for_events("loaded", 1).size(), 1u) << korvel.output();

  server_.hold();
  start_again({link("reload", 1)});  // the page reloads after this one, and its load is held
  ASSERT_TRUE(server_.wait_for_held(30s)) << read_file(reports_);
  start_again({link("during", 2)});
  std::this_thread::sleep_for(1s);
  server_.release();

  const auto delivered = wait_for_events("invite", 2);
  ASSERT_EQ(delivered.size(), 2u) << read_file(reports_);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(invites(), (std::vector<std::string>{"#" + fragment("reload", 1), "#" + fragment("during", 2)}));
  EXPECT_EQ(delivered[0]["load"], 1);
  EXPECT_EQ(delivered[1]["load"], 2) << "handed to the reloaded page";
  EXPECT_EQ(delivered[1]["readyState"], "complete") << "after the reload finished";
  const auto loaded = events("loaded");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_LT(loaded[1]["sequence"], delivered[1]["sequence"]);
}

// A step of start-up that fails ends the program with the fatal message, not an abort: what it
// threw does not cross GLib's callback edge.
TEST_F(LinkTest, AStartUpStepThatFailsEndsWithTheFatalMessage) {
  Process korvel = start({program}, {"KORVEL_TEST_SET_UP_FAILURE=the harness's own step failed"});
  const auto status = korvel.wait_for_exit(60s);
  ASSERT_TRUE(status) << "still running: " << korvel.output();
  EXPECT_EQ(*status, 1) << korvel.output();
  EXPECT_NE(korvel.output().find("error while running Korvel: the harness's own step failed\n"), std::string::npos)
      << korvel.output();
  EXPECT_EQ(korvel.output().find("terminate called"), std::string::npos) << korvel.output();
  EXPECT_TRUE(session_.visible_windows_named("Korvel").empty());
}

// An installed per-user bundle of version 0.0.1 and a korvel-server publishing updates from a
// downloads folder. The manifest's address is the test's server, which sends the program on to
// korvel-server's manifest and counts the checks.
class UpdateTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    if (HasFatalFailure()) return;
    work_ = session_.root() / "work";
    downloads_ = session_.root() / "downloads";
    fs::create_directories(work_);
    fs::create_directories(downloads_);
    // The program the bundles carry, without its debugging information.
    ASSERT_EQ(shell("strip --strip-debug -o " + in_quotes(work_ / "korvel") + " " + in_quotes(program)), 0);
    for (const char* name : {"release", "other"}) {
      const fs::path folder = work_ / name;
      fs::create_directories(folder);
      ASSERT_EQ(shell("minisign -G -W -p " + in_quotes(folder / "key.pub") + " -s " + in_quotes(folder / "key.sec") +
                      " >/dev/null"),
                0);
    }
    key_ = base64(read_file(work_ / "release" / "key.pub"));
    ASSERT_FALSE(key_.empty());

    korvel_server_ = session_.start({KORVEL_SERVER_PROGRAM, "--host", "127.0.0.1", "--port", "0", "--public-dir",
                                     KORVEL_PUBLIC_DIR, "--downloads-dir", downloads_.string()});
    const std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");
    std::smatch found;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string output = korvel_server_.output();
          if (!std::regex_search(output, found, listening)) return false;
          downloads_origin_ = found[1].str() + "/downloads";
          return true;
        },
        20s))
        << korvel_server_.output();
    server_.answer("/update.json", {Reply{Reply::Kind::redirect, 302, "", downloads_origin_ + "/update.json"}});

    // Installed the way a person installs it: the bundle's own install script.
    const fs::path first = make_bundle("0.0.1");
    Process install = session_.start({"sh", (first / "install").string()});
    ASSERT_EQ(install.wait_for_exit(60s), 0) << install.output();
    ASSERT_EQ(installed_versions(), std::set<std::string>{"0.0.1"});

    started_program_ = (session_.data() / "korvel" / "current" / "bin" / "korvel").string();
    extra_ = {"KORVEL_TEST_UPDATE_ENDPOINT=" + server_.origin() + "/update.json", "KORVEL_TEST_UPDATE_KEY=" + key_,
              "KORVEL_TEST_STALL_SECONDS=2"};
  }

  // A bundle of `version` laid out as the packages are: its top folder.
  fs::path make_bundle(const std::string& version) {
    const fs::path top = work_ / ("bundle-" + version) / ("korvel-" + version);
    fs::create_directories(top / "bin");
    fs::create_directories(top / "share" / "applications");
    fs::create_directories(top / "share" / "icons" / "hicolor" / "64x64" / "apps");
    fs::create_directories(top / "share" / "metainfo");
    fs::copy_file(work_ / "korvel", top / "bin" / "korvel", fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(KORVEL_PACKAGING_DIR) / "korvel" / "korvel.desktop.desktop",
                  top / "share" / "applications" / "korvel.desktop.desktop", fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(KORVEL_ICON_THEME) / "64x64" / "apps" / "korvel.png",
                  top / "share" / "icons" / "hicolor" / "64x64" / "apps" / "korvel.png",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(KORVEL_PACKAGING_DIR) / "korvel" / "korvel.desktop.metainfo.xml",
                  top / "share" / "metainfo" / "korvel.desktop.metainfo.xml", fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(KORVEL_PACKAGING_DIR) / "bundle" / "install", top / "install",
                  fs::copy_options::overwrite_existing);
    std::ofstream(top / "VERSION") << version << '\n';
    return top;
  }

  // Publishes `version` as a signed bundle with its manifest; the package's address is `url`
  // when given, korvel-server's copy otherwise.
  void publish(const std::string& version, const std::string& signing_key, const std::string& url = "") {
    const fs::path top = make_bundle(version);
    const std::string name = "korvel-" + version + "-linux-x86_64.tar.gz";
    const fs::path package = downloads_ / name;
    ASSERT_EQ(shell("tar -C " + in_quotes(top.parent_path()) + " -czf " + in_quotes(package) + " korvel-" + version),
              0);
    const fs::path signature = work_ / (name + ".minisig");
    ASSERT_EQ(shell("minisign -S -s " + in_quotes(work_ / signing_key / "key.sec") + " -m " + in_quotes(package) +
                    " -x " + in_quotes(signature) + " -t 'Korvel " + version + "' >/dev/null"),
              0);
    const Json manifest = {
        {"version", version},
        {"notes", "Faster start"},
        {"pub_date", "2026-12-01T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64-bundle",
           {{"url", url.empty() ? downloads_origin_ + "/" + name : url},
            {"signature", base64(read_file(signature))}}}}},
    };
    std::ofstream(downloads_ / "update.json") << manifest.dump(2);
  }

  std::set<std::string> installed_versions() {
    std::set<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(session_.data() / "korvel" / "versions", error)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  std::string current_version() {
    std::error_code error;
    return fs::read_symlink(session_.data() / "korvel" / "current", error).filename().string();
  }

  // Still the installed version alone, and no work folders left behind.
  void expect_untouched() {
    EXPECT_EQ(installed_versions(), std::set<std::string>{"0.0.1"});
    EXPECT_EQ(current_version(), "0.0.1");
    for (const auto& entry : fs::directory_iterator(session_.data() / "korvel")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
  }

  Process start_installed() { return start({started_program_}, extra_); }

  // Whether the page learns of `info`: from the shell's callback, or at load through get_update
  // when the check found it before the page had loaded (a slow start can take longer than the
  // check's first wait).
  bool page_learns_of(const Json& info) {
    return wait_until(
        [&] {
          for (const auto& report : events("update-available")) {
            if (report["info"] == info) return true;
          }
          for (const auto& report : events("update-at-load")) {
            if (report["result"] == info) return true;
          }
          return false;
        },
        60s);
  }

  fs::path work_;
  fs::path downloads_;
  std::string key_;
  std::string downloads_origin_;
  Process korvel_server_;
};

const Json offered = {{"version", "0.0.2"}, {"notes", "Faster start"}};

TEST_F(UpdateTest, ASignedNewerBundleIsInstalledAndTheNewVersionRuns) {
  if (HasFatalFailure()) return;
  publish("0.0.2", "release");
  // The page's first load is held until the check has found the update, so the page learns of it
  // at load through get_update (and from the callback the shell sent meanwhile).
  server_.hold();
  Process korvel = start_installed();
  ASSERT_TRUE(server_.wait_for_held(60s)) << korvel.output();
  ASSERT_TRUE(server_.wait_for_answered("/update.json", 1, 60s)) << korvel.output();
  std::this_thread::sleep_for(2s);  // the manifest read and compared
  server_.release();
  const auto loaded = wait_for_events("loaded", 1);
  ASSERT_EQ(loaded.size(), 1u) << korvel.output();
  EXPECT_EQ(loaded[0]["version"], "0.0.1");
  const auto at_load = wait_for_events("update-at-load", 1);
  ASSERT_EQ(at_load.size(), 1u);
  EXPECT_EQ(at_load[0]["result"], offered) << "found before the page had loaded";
  for (const auto& told : events("update-available")) EXPECT_EQ(told["info"], offered);

  start_again({link("update", 1)});
  const auto pending = wait_for_events("get-update", 1);
  ASSERT_EQ(pending.size(), 1u) << read_file(reports_);
  EXPECT_EQ(pending[0]["result"], offered);

  // The old program ends; the new one starts once it has, and its page reports its version.
  EXPECT_EQ(korvel.wait_for_exit(60s), 0) << korvel.output();
  std::vector<Json> now;
  ASSERT_TRUE(wait_until(
      [&] {
        now = events("loaded");
        return now.size() == 2;
      },
      60s))
      << read_file(reports_);
  EXPECT_EQ(now[1]["version"], "0.0.2");
  EXPECT_TRUE(events("install").empty()) << "a successful install never answers: " << read_file(reports_);
  EXPECT_TRUE(window_shows()) << "the new version shows its window";

  EXPECT_EQ(current_version(), "0.0.2");
  EXPECT_EQ(installed_versions(), (std::set<std::string>{"0.0.1", "0.0.2"})) << "the one before is kept";
  const std::string entry = read_file(session_.data() / "applications" / "korvel.desktop.desktop");
  EXPECT_NE(entry.find("\nExec=" + (session_.data() / "korvel" / "current" / "bin" / "korvel").string() + " %u\n"),
            std::string::npos)
      << entry;

  // The new version is the single instance now: a later start hands its link to it.
  start_again({link("after", 2)});
  EXPECT_EQ(wait_for_events("invite", 2).size(), 2u) << read_file(reports_);
}

TEST_F(UpdateTest, AFailedDownloadOrSignatureInstallsNothingAndTheUpdateStaysOffered) {
  if (HasFatalFailure()) return;
  // Signed with another key than the program's; each install asks the test's server, which
  // answers with a missing file, then a download that stops, then the real (wrongly signed) one.
  publish("0.0.2", "other", server_.origin() + "/package");
  server_.answer("/package",
                 {
                     Reply{Reply::Kind::redirect, 302, "", downloads_origin_ + "/missing.tar.gz"},
                     Reply{Reply::Kind::stall, 200, std::string(100, 'x'), ""},
                     Reply{Reply::Kind::redirect, 302, "", downloads_origin_ + "/korvel-0.0.2-linux-x86_64.tar.gz"},
                 });
  Process korvel = start_installed();
  ASSERT_TRUE(page_learns_of(offered)) << "the check does not look at the signature: " << korvel.output()
                                       << read_file(reports_);

  const std::vector<std::string> expected = {
      "Download request failed with status: 404",
      "Operation too slow",
      "the signature was made with another key",
  };
  for (size_t attempt = 0; attempt < expected.size(); ++attempt) {
    SCOPED_TRACE(expected[attempt]);
    start_again({link("update", static_cast<int>(attempt))});
    const auto answers = wait_for_events("install", attempt + 1);
    ASSERT_EQ(answers.size(), attempt + 1) << read_file(reports_);
    const Json& answer = answers[attempt];
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(expected[attempt])) << answer.dump();
    EXPECT_EQ(events("get-update")[attempt]["result"], offered) << "still pending";
    expect_untouched();
  }
  EXPECT_EQ(server_.answered("/package"), 3);
  EXPECT_TRUE(korvel.running());
}

TEST_F(UpdateTest, TheSameVersionIsNotOffered) {
  if (HasFatalFailure()) return;
  publish("0.0.1", "release");
  Process korvel = start_installed();
  ASSERT_EQ(wait_for_events("loaded", 1).size(), 1u) << korvel.output();
  // The check has run once the manifest was fetched; give it a moment to finish.
  ASSERT_TRUE(server_.wait_for_answered("/update.json", 1, 60s)) << korvel.output();
  std::this_thread::sleep_for(2s);

  start_again({link("update", 1)});
  const auto answers = wait_for_events("install", 1);
  ASSERT_EQ(answers.size(), 1u) << read_file(reports_);
  EXPECT_EQ(events("get-update").at(0)["result"], nullptr);
  EXPECT_EQ(answers[0]["error"], "There's no update to install");
  EXPECT_TRUE(events("update-available").empty());
  expect_untouched();
}

}  // namespace
}  // namespace korvel::testing
