#include "app/desktop_commands.hpp"
#include "page/page_scripts.hpp"
#include "tray/unread.hpp"
#include "updates/update_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

// Records what the commands asked the window for.
class RecordedActions : public DesktopActions {
 public:
  void minimize() override { done.push_back("minimize"); }
  void toggle_maximize() override { done.push_back("toggle-maximize"); }
  void request_close() override { done.push_back("close"); }
  Result<void> copy_text(const std::string& text) override {
    copied.push_back(text.size());
    if (clipboard_error) return Failure{*clipboard_error};
    return {};
  }
  void show_unread(const UnreadChange& change) override { changes.push_back(change); }
  void quit() override { done.push_back("quit"); }

  std::vector<std::string> done;
  std::vector<std::size_t> copied;
  std::vector<UnreadChange> changes;
  std::optional<std::string> clipboard_error;
};

class DesktopCommands : public ::testing::Test {
 protected:
  DesktopCommands() {
    add_desktop_commands(bridge_, actions_, unread_);
    add_update_commands(bridge_, pending_, [this](FoundUpdate update, Responder responder) {
      installing_.push_back(update.version);
      responder.reject("the signature does not verify");
    });
  }

  std::vector<Json> call(const std::string& command, const Json& args = Json::object()) {
    std::vector<Json> replies;
    bridge_.dispatch(Json{{"command", command}, {"args", args}}.dump(),
                     [&replies](std::string reply) { replies.push_back(Json::parse(reply)); });
    return replies;
  }

  static std::vector<Json> result(const Json& value) { return {Json{{"result", value}}}; }
  static std::vector<Json> error(const std::string& text) { return {Json{{"error", text}}}; }

  CommandBridge bridge_;
  RecordedActions actions_;
  UnreadCount unread_;
  PendingUpdate pending_;
  std::vector<std::string> installing_;
};

TEST_F(DesktopCommands, WindowActionsAndTheirRejection) {
  const struct {
    const char* action;
    std::vector<Json> reply;
  } cases[] = {
      {"minimize", result(nullptr)},
      {"toggle-maximize", result(nullptr)},
      {"close", result(nullptr)},
      {"maximize", error("unknown window action \"maximize\"")},
      {"Minimize", error("unknown window action \"Minimize\"")},
      {"", error("unknown window action \"\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("window_action", {{"action", c.action}}), c.reply) << c.action;
  EXPECT_EQ(actions_.done, (std::vector<std::string>{"minimize", "toggle-maximize", "close"}));
  EXPECT_NE(call("window_action", {{"action", 1}})[0].count("error"), 0u);
}

TEST_F(DesktopCommands, CopyTextTakesUpToOneMebibyteOfUtf8) {
  EXPECT_EQ(call("copy_text", {{"text", std::string(copy_text_limit, 'a')}}), result(nullptr));
  EXPECT_EQ(call("copy_text", {{"text", std::string(copy_text_limit + 1, 'a')}}), error("text too long"));
  // Counted in UTF-8 bytes, not characters: 349,525 three-byte characters plus two bytes is one too many.
  std::string wide;
  for (int i = 0; i < 349525; ++i) wide += "\xE2\x82\xAC";  // €
  EXPECT_EQ(call("copy_text", {{"text", wide + "ab"}}), error("text too long"));
  EXPECT_EQ(call("copy_text", {{"text", wide + "a"}}), result(nullptr));
  EXPECT_EQ(actions_.copied, (std::vector<std::size_t>{copy_text_limit, copy_text_limit}));

  actions_.clipboard_error = "clipboard busy";
  EXPECT_EQ(call("copy_text", {{"text", "hi"}}), error("clipboard busy"));
}

TEST_F(DesktopCommands, UnreadCountsCarryTheirPreviousValue) {
  for (const std::uint32_t count : {3u, 1u, 0u, 2u, 2u, 4294967295u}) {
    EXPECT_EQ(call("set_unread", {{"count", count}}), result(nullptr)) << count;
  }
  std::vector<std::pair<std::uint32_t, bool>> seen;
  for (const auto& change : actions_.changes) seen.emplace_back(change.count, change.wants_attention());
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, bool>>{
                      {3, true}, {1, false}, {0, false}, {2, true}, {2, false}, {4294967295u, true}}));
  EXPECT_EQ(actions_.changes[1].previous, 3u);
  EXPECT_EQ(unread_.get(), 4294967295u);
  EXPECT_NE(call("set_unread", {{"count", -1}})[0].count("error"), 0u);
  EXPECT_EQ(actions_.changes.size(), 6u) << "a refused count changes nothing";
}

TEST_F(DesktopCommands, QuitEndsTheProgramWithoutAnAnswer) {
  EXPECT_TRUE(call("quit_app").empty());
  EXPECT_EQ(actions_.done, std::vector<std::string>{"quit"});
}

TEST_F(DesktopCommands, UpdatesAreOfferedAndInstalledOnlyWhenFound) {
  EXPECT_EQ(call("get_update"), result(nullptr));
  EXPECT_EQ(call("install_update"), error("There's no update to install"));
  EXPECT_TRUE(installing_.empty());

  pending_.store({"4.3.2", "Fixes", std::nullopt, "https://example.invalid/a", "sig"});
  pending_.store({"4.4.0", std::nullopt, "2026-12-01T00:00:00Z", "https://example.invalid/b", "sig"});
  EXPECT_EQ(call("get_update"), result(Json{{"version", "4.4.0"}, {"notes", nullptr}})) << "the newest check wins";
  EXPECT_EQ(call("install_update"), error("the signature does not verify"));
  EXPECT_EQ(installing_, std::vector<std::string>{"4.4.0"});
  EXPECT_EQ(call("get_update")[0]["result"]["version"], "4.4.0") << "a failed install keeps the update pending";
}

TEST(UnreadPictures, TheBadgeIsASoftDiscOfRadiusSevenAndAHalf) {
  const RgbaImage badge = badge_image();
  ASSERT_EQ(badge.width, 16u);
  ASSERT_EQ(badge.height, 16u);
  ASSERT_EQ(badge.pixels.size(), 16u * 16u * 4u);
  const auto pixel = [&](int x, int y) {
    const auto* p = &badge.pixels[(y * 16 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // Worked out by hand from the distance of each pixel's centre to (8, 8).
  const struct {
    int x, y, alpha;
  } cases[] = {{0, 0, 0}, {7, 7, 255}, {0, 7, 0}, {1, 7, 250}, {2, 3, 100}, {3, 2, 100}, {1, 4, 29}, {15, 15, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(pixel(c.x, c.y), (std::vector<int>{0xEF, 0x44, 0x44, c.alpha})) << c.x << "," << c.y;
  }
}

TEST(UnreadPictures, TheDotTouchesTheTopRightCornerAndBlendsEveryChannel) {
  const auto filled = [](std::vector<std::uint8_t> rgba) {
    RgbaImage image{10, 10, {}};
    for (int i = 0; i < 100; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
    return image;
  };
  const RgbaImage blue = unread_image(filled({0, 0, 255, 255}));
  const RgbaImage clear = unread_image(filled({0, 0, 0, 0}));
  const auto pixel = [](const RgbaImage& image, int x, int y) {
    const auto* p = &image.pixels[(y * 10 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // r = 2.2 and the centre is (7.3, 2.7); values worked out by hand.
  const struct {
    int x, y;
    std::vector<int> on_blue, on_clear;
  } cases[] = {
      {7, 2, {239, 68, 68, 255}, {239, 68, 68, 255}},  // fully covered
      {5, 2, {212, 60, 88, 255}, {212, 60, 60, 226}},  // partly
      {9, 2, {117, 33, 163, 255}, {117, 33, 33, 125}}, {6, 4, {174, 49, 118, 255}, {174, 49, 49, 186}},
      {9, 0, {0, 0, 255, 255}, {0, 0, 0, 0}},  // the corner itself lies outside the dot
      {4, 2, {0, 0, 255, 255}, {0, 0, 0, 0}},          {7, 5, {0, 0, 255, 255}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixel(blue, c.x, c.y), c.on_blue) << c.x << "," << c.y;
    EXPECT_EQ(pixel(clear, c.x, c.y), c.on_clear) << c.x << "," << c.y;
  }
  EXPECT_EQ(unread_image(RgbaImage{0, 5, {}}), (RgbaImage{0, 5, {}}));
}

TEST(UnreadPictures, TheTitleCountsMessages) {
  EXPECT_EQ(unread_title(0), "Korvel");
  EXPECT_EQ(unread_title(1), "Korvel: 1 new message");
  EXPECT_EQ(unread_title(2), "Korvel: 2 new messages");
  EXPECT_EQ(unread_title(4294967295u), "Korvel: 4294967295 new messages");
}

TEST(PageScripts, CallbacksAreCalledOptionallyWithScriptSafeJson) {
  EXPECT_EQ(page_callback_script(open_settings_callback), "window.korvelOpenSettings?.()");
  EXPECT_EQ(page_callback_script(window_focused_callback, true), "window.korvelWindowFocused?.(true)");
  EXPECT_EQ(page_callback_script(window_focused_callback, false), "window.korvelWindowFocused?.(false)");
  EXPECT_EQ(maximized_class_script(true), "document.documentElement.classList.toggle('app-maximized', true)");
  EXPECT_EQ(maximized_class_script(false), "document.documentElement.classList.toggle('app-maximized', false)");

  const std::string hostile = "\"'); alert(1); ('</script><!-- \xE2\x80\xA8\xE2\x80\xA9 & \\ \n";
  const std::string script = page_callback_script(update_available_callback, Json{{"version", hostile}});
  EXPECT_EQ(script,
            "window.korvelUpdateAvailable?.({\"version\":\"\\\"'); alert(1); ('\\u003c/script\\u003e\\u003c!-- "
            "\\u2028\\u2029 \\u0026 \\\\ \\n\"})");
  for (const unsigned char c : script) EXPECT_LT(c, 0x80) << "ASCII only";
  // What the page receives is exactly what was sent.
  const std::string argument = script.substr(script.find('(') + 1, script.size() - script.find('(') - 2);
  std::string decoded = argument;
  for (const auto& [escape, plain] : {std::pair{"\\u003c", "<"}, {"\\u003e", ">"}, {"\\u0026", "&"}}) {
    for (auto at = decoded.find(escape); at != std::string::npos; at = decoded.find(escape))
      decoded.replace(at, 6, plain);
  }
  EXPECT_EQ(Json::parse(decoded)["version"], hostile);
  EXPECT_EQ(Json::parse(argument)["version"], hostile) << "JSON reads the escapes back as the same text";
}

}  // namespace
}  // namespace korvel
