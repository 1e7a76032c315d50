// The desktop portal's screen-cast rules: which session reads its screen how, the object paths the
// portal announces its answers on, what is asked of it, and what its answers are read as.
#include "rtc/screen_cast_rules.hpp"
#include "glib/gobject_ptr.hpp"
#include "result_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::screen_cast {
namespace {

GVariantPtr parsed(const char* text) {
  GError* raw = nullptr;
  GVariantPtr value(g_variant_parse(nullptr, text, nullptr, nullptr, &raw));
  const GErrorPtr error(raw);
  EXPECT_FALSE(error) << text << ": " << (error ? error->message : "");
  return value;
}

TEST(ScreenCastRules, TheSessionKindComesFromTheEnvironment) {
  struct Case {
    const char* display;
    const char* wayland_display;
    const char* session_type;
    SessionKind kind;
  };
  const Case cases[] = {
      {":0", nullptr, nullptr, SessionKind::x11},
      {":0", "", "x11", SessionKind::x11},
      {":0", nullptr, "tty", SessionKind::x11},
      // XWayland's display beside the compositor's is not the desktop.
      {":0", "wayland-0", "wayland", SessionKind::wayland},
      {":0", "wayland-0", nullptr, SessionKind::wayland},
      {nullptr, "wayland-1", nullptr, SessionKind::wayland},
      {nullptr, nullptr, "wayland", SessionKind::wayland},
      {nullptr, nullptr, nullptr, SessionKind::none},
      {"", "", "x11", SessionKind::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_kind(c.display, c.wayland_display, c.session_type), c.kind)
        << (c.display ? c.display : "null") << " / " << (c.wayland_display ? c.wayland_display : "null") << " / "
        << (c.session_type ? c.session_type : "null");
  }
}

TEST(ScreenCastRules, RequestsAndSessionsLiveWhereThePortalPutsThemForThisConnection) {
  struct Case {
    const char* unique_name;
    const char* element;  // null: refused
  };
  const Case cases[] = {
      {":1.42", "1_42"},
      {":1.2.3", "1_2_3"},
      {"1.42", nullptr},              // a well-known name has no colon
      {"org.example.Name", nullptr},  // and is no caller's own
      {":", nullptr},
      {"", nullptr},
      {":1-2", nullptr},  // a dash is fine in a bus name, not in a path
  };
  for (const auto& c : cases) {
    const auto element = sender_element(c.unique_name);
    if (c.element == nullptr) {
      EXPECT_FALSE(element) << c.unique_name;
      continue;
    }
    ASSERT_TRUE(element) << c.unique_name << ": " << failure_of(element).value_or("");
    EXPECT_EQ(*element, c.element);
  }

  const auto first = token(1);
  EXPECT_NE(first, token(2));
  const auto request = request_path("1_42", first);
  EXPECT_EQ(request, "/org/freedesktop/portal/desktop/request/1_42/" + first);
  EXPECT_EQ(session_path("1_42", first), "/org/freedesktop/portal/desktop/session/1_42/" + first);
  // Every token makes a valid object path, whatever the serial.
  for (const std::uint64_t serial : {0ull, 7ull, 18446744073709551615ull})
    EXPECT_TRUE(g_variant_is_object_path(request_path("1_42", token(serial)).c_str())) << serial;
}

TEST(ScreenCastRules, WhatIsAskedFollowsWhatThePortalOffers) {
  struct Case {
    const char* properties;
    bool screen;
    std::uint32_t types;
    std::optional<std::uint32_t> cursor;
  };
  const Case cases[] = {
      // A current portal with monitors, windows and virtual screens, and every cursor mode.
      {"{'version': <uint32 5>, 'AvailableSourceTypes': <uint32 7>, 'AvailableCursorModes': <uint32 7>}", true,
       source_monitor | source_window, cursor_embedded},
      // Monitors only (as wlroots' portal), the cursor hidden or embedded.
      {"{'version': <uint32 4>, 'AvailableSourceTypes': <uint32 1>, 'AvailableCursorModes': <uint32 3>}", true,
       source_monitor, cursor_embedded},
      // No embedded cursor on offer: the portal's own default.
      {"{'version': <uint32 3>, 'AvailableSourceTypes': <uint32 1>, 'AvailableCursorModes': <uint32 5>}", true,
       source_monitor, std::nullopt},
      // The first version knows no cursor modes, whatever it says.
      {"{'version': <uint32 1>, 'AvailableSourceTypes': <uint32 3>, 'AvailableCursorModes': <uint32 2>}", true,
       source_monitor | source_window, std::nullopt},
      // Windows only, or no version: no whole screen to share.
      {"{'version': <uint32 4>, 'AvailableSourceTypes': <uint32 2>}", false, source_window, std::nullopt},
      {"{'AvailableSourceTypes': <uint32 1>}", false, source_monitor, std::nullopt},
      // Properties of the wrong type count as absent.
      {"{'version': <'4'>, 'AvailableSourceTypes': <uint32 1>}", false, source_monitor, std::nullopt},
      {"@a{sv} {}", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto properties = parsed(c.properties);
    const auto offer = offer_from_properties(properties.get());
    EXPECT_EQ(offers_screen(offer), c.screen) << c.properties;
    const auto selection = choose_sources(offer);
    EXPECT_EQ(selection.types, c.types) << c.properties;
    EXPECT_EQ(selection.cursor_mode, c.cursor) << c.properties;
  }
  // No portal at all.
  EXPECT_FALSE(offers_screen(offer_from_properties(nullptr)));
  const auto not_a_dictionary = parsed("'monitor'");
  EXPECT_FALSE(offers_screen(offer_from_properties(not_a_dictionary.get())));
}

TEST(ScreenCastRules, ThePortalsAnswersAreReadOrRefused) {
  EXPECT_EQ(outcome_of(0), Outcome::granted);
  EXPECT_EQ(outcome_of(1), Outcome::refused);
  EXPECT_EQ(outcome_of(2), Outcome::failed);
  EXPECT_EQ(outcome_of(77), Outcome::failed);

  struct SessionCase {
    const char* results;
    const char* session;  // null: refused
  };
  const SessionCase sessions[] = {
      {"{'session_handle': <'/org/freedesktop/portal/desktop/session/1_42/korvel_3'>}",
       "/org/freedesktop/portal/desktop/session/1_42/korvel_3"},
      {"{'session_handle': <objectpath '/org/freedesktop/portal/desktop/session/1_42/t'>}",
       "/org/freedesktop/portal/desktop/session/1_42/t"},
      {"{'session_handle': <'not a path'>}", nullptr},
      {"{'session_handle': <uint32 3>}", nullptr},
      {"@a{sv} {}", nullptr},
      {"'/org/freedesktop/portal/desktop/session/1_42/t'", nullptr},
  };
  for (const auto& c : sessions) {
    const auto results = parsed(c.results);
    const auto session = session_handle_of(results.get());
    if (c.session == nullptr) {
      EXPECT_FALSE(session) << c.results;
      continue;
    }
    ASSERT_TRUE(session) << c.results << ": " << failure_of(session).value_or("");
    EXPECT_EQ(*session, c.session);
  }
  EXPECT_FALSE(session_handle_of(nullptr));

  struct StreamCase {
    const char* results;
    std::optional<std::uint32_t> node;  // none: refused
    std::optional<std::pair<std::int32_t, std::int32_t>> size;
    std::optional<std::uint32_t> source_type;
  };
  const StreamCase streams[] = {
      {"{'streams': <[(uint32 47, {'size': <(1024, 640)>, 'position': <(0, 0)>, 'source_type': <uint32 1>})]>}", 47,
       std::pair(1024, 640), 1u},
      // Only the first of several, and none of its properties needed.
      {"{'streams': <[(uint32 9, @a{sv} {}), (uint32 10, {'size': <(8, 8)>})]>}", 9, std::nullopt, std::nullopt},
      // A size that is no size is left out.
      {"{'streams': <[(uint32 5, {'size': <(0, 640)>, 'source_type': <'monitor'>})]>}", 5, std::nullopt, std::nullopt},
      {"{'streams': <@a(ua{sv}) []>}", std::nullopt, std::nullopt, std::nullopt},
      {"{'streams': <[uint32 47]>}", std::nullopt, std::nullopt, std::nullopt},
      {"{'restore_token': <'x'>}", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : streams) {
    const auto results = parsed(c.results);
    const auto stream = stream_of(results.get());
    if (!c.node) {
      EXPECT_FALSE(stream) << c.results;
      continue;
    }
    ASSERT_TRUE(stream) << c.results << ": " << failure_of(stream).value_or("");
    EXPECT_EQ(stream->node, *c.node) << c.results;
    EXPECT_EQ(stream->size, c.size) << c.results;
    EXPECT_EQ(stream->source_type, c.source_type) << c.results;
  }
}

}  // namespace
}  // namespace korvel::screen_cast
