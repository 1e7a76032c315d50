/*
 * Checks how korvel links turn into invites and when the page receives them. choose_invite picks
 * an invite from URLs, command_line_url and invite_from_event cover the two ways links arrive, and
 * DeepLinks holds an invite until the page can take it. Its state follows load_started and
 * load_finished: between them an invite waits, and afterwards it is delivered at once.
 */
#include "invites/deep_links.hpp"
#include "invites/invite_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

// The constants below are built from one another and are initialised in the order written, so this
// order has to stay.
const std::string room = "0f8e2c1a-3b4d-4e5f-8a6b-7c8d9e0f1a2b";
// Exactly 22 characters, including both "_" and "-". The cases below cut or extend it to miss that
// length by one.
const std::string secret = "AbCdEfGhIjKlMnOpQr_-09";
const std::string fragment = room + "." + secret;
const std::string invite = "#" + fragment;
const std::string link = "korvel://join#" + fragment;

TEST(InviteChoice, TakesTheFirstUrlCarryingAnInvite) {
  // Unfit URLs are skipped, not fatal: in the list of four, the first has a bad fragment and the
  // second another scheme, so the third is chosen and the fourth is not used.
  const struct {
    std::vector<std::string> urls;
    std::optional<std::string> chosen;
  } cases[] = {
      {{link}, invite},
      {{"KORVEL://join#" + fragment}, invite},  // the scheme is compared lower-cased
      {{"Korvel:join#" + fragment}, invite},
      {{"korvel://elsewhere/some/path?x=1#" + fragment}, invite},  // host and path are not looked at
      {{"korvel://user@host:8080/p#" + fragment}, invite},
      {{"korvel://[::1]/#" + fragment}, invite},
      {{"https://example.com/join#" + fragment}, std::nullopt},  // another scheme
      {{"korvelx://join#" + fragment}, std::nullopt},
      {{"korvel://join?" + fragment}, std::nullopt},  // in the query, not the fragment
      {{"korvel://join"}, std::nullopt},
      {{"korvel://join#"}, std::nullopt},
      {{"korvel://join#" + room}, std::nullopt},
      {{"korvel://join#0F8E2C1A-3b4d-4e5f-8a6b-7c8d9e0f1a2b." + secret}, std::nullopt},  // upper-case hex
      {{"korvel://join#" + room + "." + secret.substr(1)}, std::nullopt},                // 21 characters
      {{"korvel://join#" + room + "." + secret + "A"}, std::nullopt},                    // 23 characters
      {{"korvel://join#" + fragment + ".more"}, std::nullopt},                           // a second dot
      {{"korvel://join#" + room + "%2E" + secret}, std::nullopt},                        // an escaped dot stays escaped
      {{"korvel://join#" + room + "." + secret.substr(0, 20) + "%41"}, std::nullopt},
      {{"korvel://join#" + room + "." + secret.substr(0, 21) + "="}, std::nullopt},  // not base64url
      {{"korvel://jo in#" + fragment}, std::nullopt},                                // not a URL
      {{"korvel://jo<in#" + fragment}, std::nullopt},
      {{"korvel://join:99999#" + fragment}, std::nullopt},
      {{"korvel://join#" + fragment + "\n"}, std::nullopt},
      {{"#" + fragment}, std::nullopt},  // no scheme
      {{"1korvel://join#" + fragment}, std::nullopt},
      {{"korvel://join#x", "https://a/#" + fragment, link, "korvel://other#" + room + ".BBBBBBBBBBBBBBBBBBBBBB"},
       invite},
      {{}, std::nullopt},
  };
  for (const auto& test : cases) {
    // front on an empty vector is undefined, and the last case has no URLs.
    SCOPED_TRACE(test.urls.empty() ? "(none)" : test.urls.front());
    EXPECT_EQ(choose_invite(test.urls), test.chosen);
  }
}

TEST(InviteChoice, OnlyACommandLineOfOneKorvelUrlCounts) {
  // The URL must be the sole argument, since even a known flag beside it cancels it. It comes back
  // as written, with its upper-case scheme, and nobody checks for an invite at this step.
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> url;
  } cases[] = {
      {{link}, link},
      {{"KORVEL://x"}, "KORVEL://x"},  // counts, though it carries no invite
      {{}, std::nullopt},
      {{"--autostart"}, std::nullopt},
      {{link, "--autostart"}, std::nullopt},
      {{"--autostart", link}, std::nullopt},
      {{link, link}, std::nullopt},
      {{"https://example.com/#" + fragment}, std::nullopt},
      {{"--after-pid=12"}, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.arguments));
    EXPECT_EQ(command_line_url(test.arguments), test.url);
  }
}

TEST(InviteChoice, NewUrlEventsReadAJsonArrayOfUrls) {
  // The payload must be an array made up of URLs only, so a good link does not save an event that
  // also holds a number or plain words. The \xff byte is not valid UTF-8, and new_url_event still
  // has to return a payload for it.
  const struct {
    std::string payload;
    std::optional<std::string> chosen;
  } cases[] = {
      {new_url_event(link), invite},
      {"[\"korvel://a#x\", \"" + link + "\"]", invite},
      {"[\"" + link + "\", \"not a url\"]", std::nullopt},  // one bad string spoils the event
      {"[\"" + link + "\", 3]", std::nullopt},
      {"{\"url\": \"" + link + "\"}", std::nullopt},
      {"\"" + link + "\"", std::nullopt},
      {"[\"" + link + "\"", std::nullopt},
      {"[]", std::nullopt},
      {new_url_event("korvel://join#\xff"), std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.payload);
    EXPECT_EQ(invite_from_event(test.payload), test.chosen);
  }
}

// What reaches the page through a DeepLinks, in order.
struct Delivered {
  std::vector<std::string> invites;
  // The callback keeps a pointer to this object, so a test must declare its Delivered before the
  // DeepLinks that uses it.
  DeepLinks::Deliver deliver() {
    return [this](const std::string& invite) { invites.push_back(invite); };
  }
};

// Swaps the last of the 22 characters, so the link stays valid but differs from the first one: 'A'
// gives a secret ending in "_-0A".
std::string other_invite_link(char last) { return "korvel://join#" + room + "." + secret.substr(0, 21) + last; }

TEST(DeepLinksDelivery, TheStartLinkWaitsForTheFirstLoad) {
  Delivered page;
  const std::vector<std::string> start = {link};
  DeepLinks links(start, page.deliver());
  // The start of a load is not enough; the invite goes out when the load finishes, and a second
  // load does not bring it back.
  links.load_started();
  EXPECT_TRUE(page.invites.empty());
  links.load_finished();
  EXPECT_EQ(page.invites, std::vector<std::string>{invite});
  links.load_started();
  links.load_finished();
  EXPECT_EQ(page.invites.size(), 1u) << "delivered once";
}

TEST(DeepLinksDelivery, OnlyTheLatestOfTwoEarlyLinksIsDelivered) {
  Delivered page;
  DeepLinks links(std::vector<std::string>{link}, page.deliver());
  // There is room for one waiting invite: A replaces the start link, B replaces A, and the link
  // without an invite leaves B in place.
  links.second_start(std::vector<std::string>{other_invite_link('A')});
  links.second_start(std::vector<std::string>{other_invite_link('B')});
  links.second_start(std::vector<std::string>{"korvel://join#nothing"});  // no invite: the last one stays
  links.load_finished();
  EXPECT_EQ(page.invites, std::vector<std::string>{"#" + room + "." + secret.substr(0, 21) + "B"});
}

TEST(DeepLinksDelivery, ReadyPageGetsLinksAtOnceAndAReloadHoldsThemBack) {
  Delivered page;
  DeepLinks links(std::vector<std::string>{"--autostart"}, page.deliver());
  links.load_finished();
  EXPECT_TRUE(page.invites.empty());
  links.second_start(std::vector<std::string>{link});
  EXPECT_EQ(page.invites, std::vector<std::string>{invite});
  links.second_start(std::vector<std::string>{link, "--autostart"});  // two arguments: nothing
  links.second_start(std::vector<std::string>{});
  EXPECT_EQ(page.invites.size(), 1u);

  // From here the page counts as not ready again, so the next invite waits. The first
  // load_finished hands it over and the second finds nothing left.
  links.load_started();
  links.second_start(std::vector<std::string>{other_invite_link('C')});
  EXPECT_EQ(page.invites.size(), 1u) << "held during the reload";
  links.load_finished();
  links.load_finished();
  ASSERT_EQ(page.invites.size(), 2u) << "once, after the reload";
  EXPECT_EQ(page.invites.back(), "#" + room + "." + secret.substr(0, 21) + "C");
}

TEST(DeepLinksDelivery, DeliveryMayCallBackIntoTheStateWithoutDeadlock) {
  std::vector<std::string> seen;
  std::unique_ptr<DeepLinks> links;
  // The callback uses links, which is still null while the constructor runs, so construction must
  // not deliver anything. Delivery must not hold a lock that load_started also takes, or this call
  // would block itself.
  links = std::make_unique<DeepLinks>(std::vector<std::string>{link}, [&](const std::string& invite) {
    seen.push_back(invite);
    links->load_started();  // the page reloads to open it
  });
  links->load_finished();
  // The callback has just marked the page as loading, and load_finished must not undo that when it
  // returns. So this link waits, seen stays at 1, and the next load_finished makes it 2.
  links->second_start(std::vector<std::string>{link});
  EXPECT_EQ(seen.size(), 1u);
  links->load_finished();
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace korvel
