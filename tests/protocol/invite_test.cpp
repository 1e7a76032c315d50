#include "protocol/invite.hpp"

#include <gtest/gtest.h>

namespace korvel::protocol {
namespace {

constexpr std::string_view ROOM = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
constexpr std::string_view SECRET_TEXT = "AAECAwQFBgcICQoLDA0ODw";  // the bytes 0 to 15
constexpr std::string_view ORIGIN = "https://chat.example";

TEST(Base64Url, EncodesWithoutPaddingOrStandardCharacters) {
  Bytes secret;
  for (int i = 0; i < 16; ++i) secret.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(encode_base64url(secret), SECRET_TEXT);
  EXPECT_EQ(encode_base64url(Bytes(16, 0xff)), "_____________________w");
  EXPECT_EQ(encode_base64url(Bytes{0xfb, 0xef}), "--8");
  EXPECT_EQ(encode_base64url(Bytes{}), "");
  for (std::size_t length = 0; length < 40; ++length) {
    Bytes bytes(length, static_cast<std::uint8_t>(0xfa + length));
    auto back = decode_base64url(encode_base64url(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes) << length;
  }
}

TEST(Base64Url, RefusesWhatTheAlphabetAndLengthRulesRefuse) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"", Bytes{}},
      {"AA", Bytes{0}},
      {"AB", Bytes{0}},
      {"AAA", Bytes{0, 0}},
      {"AA==", std::nullopt},
      {"AAAA ", std::nullopt},
      {"AAAAA", std::nullopt},
      {"A", std::nullopt},
      {"AA+A", std::nullopt},
      {"AA/A", std::nullopt},
      {"-_-_", Bytes{0xfb, 0xff, 0xbf}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.text), c.bytes) << c.text;
}

TEST(Base64Url, SecretTextsThatDifferInTheIgnoredBitsAreOneSecret) {
  auto a = decode_base64url("AAECAwQFBgcICQoLDA0ODw");
  auto b = decode_base64url("AAECAwQFBgcICQoLDA0ODz");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(*a, *b);
}

TEST(Invite, RoomIdsAreLowerCaseVersionFourUuids) {
  const std::pair<std::string_view, bool> cases[] = {
      {ROOM, true},
      {"3F2B8C1E-9D4A-4B7E-A1C2-5E6F7A8B9C0D", false},
      {"3f2b8c1e-9d4a-3b7e-a1c2-5e6f7a8b9c0d", false},
      {"3f2b8c1e-9d4a-4b7e-c1c2-5e6f7a8b9c0d", false},
      {"3f2b8c1e-9d4a-4b7e-b1c2-5e6f7a8b9c0d", true},
      {"3f2b8c1e9d4a-4b7e-a1c2-5e6f7a8b9c0d-", false},
      {"3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_room_id(text), valid) << text;
}

TEST(Invite, ParsesOnlyAWholeValidFragment) {
  std::string good = "#" + std::string(ROOM) + "." + std::string(SECRET_TEXT);
  auto invite = parse_invite(good);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->room_id, ROOM);
  EXPECT_EQ(encode_base64url(invite->secret), SECRET_TEXT);
  const std::string refused[] = {
      good.substr(1),
      good + "A",
      good.substr(0, good.size() - 1),
      "#3F2B8C1E-9D4A-4B7E-A1C2-5E6F7A8B9C0D." + std::string(SECRET_TEXT),
      "#3f2b8c1e-9d4a-5b7e-a1c2-5e6f7a8b9c0d." + std::string(SECRET_TEXT),
      "#3f2b8c1e-9d4a-4b7e-71c2-5e6f7a8b9c0d." + std::string(SECRET_TEXT),
      "#" + std::string(ROOM) + "." + std::string(SECRET_TEXT.substr(0, 21)) + "=",
      " " + good,
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_invite(text)) << text;
}

TEST(Invite, LinksCarryTheSecretOnlyInTheFragment) {
  Bytes secret = *decode_base64url(SECRET_TEXT);
  std::string fragment = "#" + std::string(ROOM) + "." + std::string(SECRET_TEXT);
  EXPECT_EQ(invite_fragment_of(ROOM, secret), fragment);
  EXPECT_EQ(invite_fragment_of(ROOM, secret).size(), 60u);
  EXPECT_EQ(invite_link(ORIGIN, ROOM, secret), std::string(ORIGIN) + "/" + fragment);
  EXPECT_EQ(app_link(ROOM, secret), "korvel://join" + fragment);
}

TEST(Invite, OriginsAreWrittenAsTheUrlStandardWritesThem) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://Chat.Example:443/some/path?q#f", "https://chat.example"},
      {"HTTP://localhost:3000", "http://localhost:3000"},
      {"http://localhost:80/", "http://localhost"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"http://[::1]:3000/x", "http://[::1]:3000"},
      {"https://user:pass@chat.example/", "https://chat.example"},
      {"  https://chat.example\n", "https://chat.example"},
      {"https://chat.example:", "https://chat.example"},
      {"wss://chat.example", std::nullopt},
      {"ftp://chat.example", std::nullopt},
      {"chat.example", std::nullopt},
      {"https://", std::nullopt},
      {"https://chat.example:99999", std::nullopt},
      {"https://chat.example:12a", std::nullopt},
      {"https://ch%61t.example", std::nullopt},
      {"https://0x7f.1", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(http_origin(url), origin) << url;
}

TEST(Invite, SocketUrlKeepsHostAndPort) {
  EXPECT_EQ(socket_url("http://localhost:8080"), "ws://localhost:8080/ws");
  EXPECT_EQ(socket_url("https://chat.example"), "wss://chat.example/ws");
  EXPECT_EQ(socket_url("null"), "null/ws");
}

TEST(Invite, RecognisesPastedInvitesForThisServerOnly) {
  std::string body = std::string(ROOM) + "." + std::string(SECRET_TEXT);
  std::string fragment = "#" + body;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {body, fragment},
      {fragment, fragment},
      {"  \t" + fragment + "\n\xe3\x80\x80", fragment},
      {std::string(ORIGIN) + "/" + fragment, fragment},
      {std::string(ORIGIN) + "/any/path?q=1" + fragment, fragment},
      {"https://CHAT.example:443/" + fragment, fragment},
      {"https://other.example/" + fragment, std::nullopt},
      {"https://chat.example:8443/" + fragment, std::nullopt},
      {"http://chat.example/" + fragment, std::nullopt},
      {std::string(ORIGIN) + "/", std::nullopt},
      {"korvel://join" + fragment, std::nullopt},
      {std::string(ORIGIN) + "/#" + fragment, std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(invite_fragment(link, ORIGIN), expected) << link;
}

}  // namespace
}  // namespace korvel::protocol
