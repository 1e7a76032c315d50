// The real program with the real chat page, used as a person uses it, each person in a private X
// session with a session bus of its own, both chatting through a local korvel-server: started
// by an app link, copying the invite link, closing the window on a desktop without a tray.
#include "driven_page.hpp"
#include "result_checks.hpp"
#include "settings/settings.hpp"
#include "virtual_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* invite_link_script = R"JS(
  const text = document.getElementById("inviteLink")?.textContent ?? "";
  return text.includes("/#") ? text : null;)JS";

constexpr const char* opened_script = R"JS(
  if (!document.getElementById("endedScreen").hidden) return "ended: " + document.getElementById("endedTitle").textContent;
  return document.getElementById("statusText").textContent === "Not verified" ? "open" : null;)JS";

class PageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (VirtualSession* session : {&first_, &second_}) {
      if (!session->ready()) GTEST_FAIL() << session->problem();
      // The first-run welcome is done, as for anyone who has used the program once.
      Settings settings;
      settings.welcomed = true;
      ASSERT_EQ(failure_of(save_settings(session->config() / "korvel.desktop" / "settings.json", settings)),
                std::nullopt);
    }
    server_ =
        first_.start({KORVEL_SERVER_PROGRAM, "--host", "127.0.0.1", "--port", "0", "--public-dir", KORVEL_PUBLIC_DIR});
    const std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");
    std::smatch found;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string output = server_.output();
          if (!std::regex_search(output, found, listening)) return false;
          origin_ = found[1].str();
          return true;
        },
        20s))
        << server_.output();
  }

  // The invite link the page shows once the server made its room.
  std::string invite_link(DrivenPage& page) {
    const Json link = page.wait_for(invite_link_script);
    return link.is_string() ? link.get<std::string>() : std::string();
  }

  VirtualSession first_;
  VirtualSession second_;
  Process server_;
  std::string origin_;
};

TEST_F(PageWindowTest, TheCopiedLinkStartsTheOtherProgramOnItsJoinScreenAndTheChatOpens) {
  DrivenPage inviting(first_, origin_);
  const std::string link = invite_link(inviting);
  ASSERT_FALSE(link.empty()) << inviting.process().output();

  // Copying puts the link on the clipboard marked as a secret, so clipboard managers keep it out
  // of their history.
  inviting.evaluate(R"JS(document.getElementById("inviteLink").click();)JS");
  EXPECT_EQ(inviting.wait_for(
                R"JS(return document.getElementById("inviteLink").textContent === "Copied to clipboard!";)JS", 10s),
            true);
  const Json clipboard = Json::parse(first_.run({KORVEL_CLIPBOARD_READER}), nullptr, false);
  ASSERT_TRUE(clipboard.is_object()) << first_.run({KORVEL_CLIPBOARD_READER});
  EXPECT_EQ(clipboard["text"], link);
  EXPECT_EQ(clipboard["hint"], "secret") << clipboard.dump();

  // The other person opens it as an app link: a first start of the program.
  const std::string fragment = link.substr(link.find('#'));
  DrivenPage joining(second_, origin_, {"korvel://join" + fragment});
  const Json join = joining.wait_for(R"JS(
    if (document.getElementById("joinScreen").hidden) return null;
    return document.getElementById("openInAppLink").getAttribute("href");)JS",
                                     30s);
  ASSERT_EQ(join, "korvel://join" + fragment) << "the join screen of that invite: " << joining.process().output();
  EXPECT_EQ(
      joining.evaluate(R"JS(return document.getElementById("inviteLink")?.textContent?.includes("/#") ?? false;)JS"),
      false)
      << "no room of its own";

  joining.evaluate(R"JS(document.getElementById("joinButton").click();)JS");
  EXPECT_EQ(joining.wait_for(opened_script, 60s), "open") << joining.process().output();
  EXPECT_EQ(inviting.wait_for(opened_script, 60s), "open") << inviting.process().output();
}

TEST_F(PageWindowTest, WithoutATrayHostClosingAsksToQuitInsteadOfHiding) {
  // closeToTray is on (the default), but this desktop has nothing to show a tray icon in.
  DrivenPage page(first_, origin_);
  ASSERT_FALSE(invite_link(page).empty()) << page.process().output();
  ASSERT_TRUE(wait_until([&] { return first_.visible_windows_named("Korvel").size() == 1; }, 20s));

  page.evaluate(R"JS(document.querySelector('[data-window-action="close"]').click();)JS");
  const Json question = page.wait_for(R"JS(
    const dialog = document.getElementById("appConfirmDialog");
    return dialog.open ? document.getElementById("appConfirmTitle").textContent : null;)JS",
                                      20s);
  EXPECT_EQ(question, "End this chat and quit?") << "the invite out would be lost: " << page.process().output();
  EXPECT_EQ(first_.visible_windows_named("Korvel").size(), 1u) << "the window stays";
  EXPECT_FALSE(load_settings(first_.config() / "korvel.desktop" / "settings.json").trayNoticeShown)
      << "no notice about a tray that is not there";

  page.evaluate(R"JS(document.getElementById("appConfirmButton").click();)JS");
  EXPECT_EQ(page.process().wait_for_exit(30s), 0) << page.process().output();
}

}  // namespace
}  // namespace korvel::testing
