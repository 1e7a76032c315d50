#include "protocol/messages.hpp"

#include <gtest/gtest.h>

namespace korvel::protocol {
namespace {

const std::string ID = "00112233445566778899aabbccddeeff";

Bytes json_message(MessageType type, std::string_view json) {
  Bytes bytes{static_cast<std::uint8_t>(type)};
  append(bytes, view_of(json));
  return bytes;
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// "ok", "skipped", or the failure's text.
std::string outcome(ByteView bytes) {
  auto decoded = decode(bytes);
  if (!decoded) return decoded.error();
  return decoded->has_value() ? "ok" : "skipped";
}

TEST(Messages, EncodesCompactJsonInItsFieldOrderAndLeavesOutEmptyOptionals) {
  const std::pair<Message, std::string> cases[] = {
      {Text{ID, "hi", std::nullopt, 0}, "\x01{\"id\":\"" + ID + "\",\"text\":\"hi\"}"},
      {Text{ID, "a\"\n\u00e9", ID, 30},
       "\x01{\"id\":\"" + ID + "\",\"text\":\"a\\\"\\n\u00e9\",\"replyTo\":\"" + ID + "\",\"expiresIn\":30}"},
      {FileOffer{ID, "a.png", 3, "image/png", "image", "", 0},
       "\x06{\"id\":\"" + ID +
           "\",\"name\":\"a.png\",\"size\":3,\"mime\":\"image/png\",\"kind\":\"image\",\"caption\":\"\"}"},
      {Settings{300, 7, std::vector<std::string>{"edit", "pad"}},
       "\x0b{\"disappearAfter\":300,\"version\":7,\"features\":[\"edit\",\"pad\"]}"},
      {Settings{0, 0, std::nullopt}, "\x0b{\"disappearAfter\":0,\"version\":0}"},
      {Rtc{"offer", "v=0\r\n"}, "\x0d{\"description\":{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}}"},
      {Reaction{ID, "\U0001F44D", true}, "\x09{\"id\":\"" + ID + "\",\"emoji\":\"\U0001F44D\",\"on\":true}"},
      {Prefs{false}, "\x0f{\"readReceipts\":false}"},
      {Typing{true}, std::string("\x03\x01", 2)},
      {Verified{}, "\x04"},
  };
  for (const auto& [message, expected] : cases) {
    auto bytes = encode(message);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(text_of(*bytes), expected);
    auto back = decode(*bytes);
    ASSERT_TRUE(back.ok() && back->has_value()) << expected;
    EXPECT_EQ(**back, message) << expected;
  }
}

TEST(Messages, PadsIntoTheSmallestBlock) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{1, 256},     {251, 256},   {252, 1024}, {1019, 1024},
                                                       {1020, 4096}, {4091, 4096}, {4092, 4092}};
  for (const auto& [length, padded] : sizes) {
    Bytes message(length, 0x41);
    message[0] = 1;
    Bytes block = pad(message);
    EXPECT_EQ(block.size(), padded) << length;
  }
  Bytes typing = pad(encode_typing(true));
  ASSERT_EQ(typing.size(), 256u);
  Bytes head(typing.begin(), typing.begin() + 7);
  EXPECT_EQ(head, (Bytes{0x11, 0, 0, 0, 2, 3, 1}));
  EXPECT_TRUE(std::all_of(typing.begin() + 7, typing.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(**decode(typing), Message(Typing{true}));
  EXPECT_EQ(pad(typing), typing);
}

TEST(Messages, PaddedBlocksAreChecked) {
  auto block = [](std::uint32_t length, Bytes inner, std::size_t size) {
    Bytes bytes{0x11};
    append_u32(bytes, length);
    append(bytes, inner);
    bytes.resize(size, 0);
    return bytes;
  };
  EXPECT_EQ(outcome(block(0, {}, 256)), "Invalid message");
  EXPECT_EQ(outcome(block(252, {3, 1}, 256)), "Invalid message");
  EXPECT_EQ(outcome(block(251, {3, 1}, 256)), "Invalid message");  // a TYPING of 251 bytes
  EXPECT_EQ(outcome(block(2, {0x11, 0}, 256)), "Invalid message");
  EXPECT_EQ(outcome(block(1, {18}, 256)), "skipped");
  EXPECT_EQ(outcome(Bytes{0x11, 0, 0, 0}), "Invalid message");
  EXPECT_EQ(outcome(block(2, {3, 0}, 7)), "ok");
}

TEST(Messages, DecodingChecksEveryField) {
  const std::string text_of_10000 = repeated("a", 10000);
  const std::string emoji_5000 = repeated("\U0001F600", 5000);
  const std::string offer = "{\"id\":\"" + ID + "\",\"name\":\"a\",\"mime\":\"\",\"kind\":\"file\",";
  struct Case {
    MessageType type;
    std::string json;
    const char* outcome;
  };
  const Case cases[] = {
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"" + text_of_10000 + "\"}", "ok"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"" + text_of_10000 + "a\"}", "Invalid message"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"" + emoji_5000 + "\"}", "ok"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"" + emoji_5000 + "a\"}", "Invalid message"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"\"}", "Invalid message"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"x\",\"replyTo\":null}", "Invalid message"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"x\",\"expiresIn\":60}", "Invalid message"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"x\",\"expiresIn\":3600}", "ok"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"x\",\"expiresIn\":3.6e3}", "ok"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"x\",\"expiresIn\":\"30\"}", "Invalid message"},
      {MessageType::TEXT, "{\"id\":\"00112233445566778899AABBCCDDEEFF\",\"text\":\"x\"}", "Invalid message"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "0\",\"text\":\"x\"}", "Invalid message"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":7}", "Invalid message"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"\\ud800\"}", "ok"},
      {MessageType::TEXT, "\xef\xbb\xbf{\"id\":\"" + ID + "\",\"text\":\"x\"}", "ok"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"\xff\"}", "Malformed message"},
      {MessageType::TEXT, "{\"id\":\"" + ID + "\",\"text\":\"\xed\xa0\x80\"}", "Malformed message"},
      {MessageType::TEXT, "{\"id\":", "Malformed message"},
      {MessageType::TEXT, "", "Malformed message"},
      {MessageType::TEXT, "[]", "Invalid message"},
      {MessageType::TEXT, "\"text\"", "Invalid message"},
      {MessageType::TEXT, "null", "Invalid message"},
      {MessageType::FILE_OFFER, offer + "\"size\":104857600,\"caption\":\"\"}", "ok"},
      {MessageType::FILE_OFFER, offer + "\"size\":104857601,\"caption\":\"\"}", "Invalid message"},
      {MessageType::FILE_OFFER, offer + "\"size\":1.5,\"caption\":\"\"}", "Invalid message"},
      {MessageType::FILE_OFFER, offer + "\"size\":-1,\"caption\":\"\"}", "Invalid message"},
      {MessageType::FILE_OFFER, offer + "\"size\":1}", "Invalid message"},
      {MessageType::REACTION, "{\"id\":\"" + ID + "\",\"emoji\":\"\u2764\",\"on\":true}", "Invalid message"},
      {MessageType::REACTION, "{\"id\":\"" + ID + "\",\"emoji\":\"\u2764\uFE0F\",\"on\":true}", "ok"},
      {MessageType::REACTION, "{\"id\":\"" + ID + "\",\"emoji\":\"\u2764\uFE0F\",\"on\":1}", "Invalid message"},
      {MessageType::SETTINGS, "{\"disappearAfter\":0,\"version\":1000000000,\"features\":[]}", "ok"},
      {MessageType::SETTINGS, "{\"disappearAfter\":0,\"version\":1000000001}", "Invalid message"},
      {MessageType::SETTINGS, "{\"disappearAfter\":0,\"version\":0,\"features\":null}", "Invalid message"},
      {MessageType::SETTINGS, "{\"disappearAfter\":0,\"version\":0,\"features\":[\"" + repeated("a", 33) + "\"]}",
       "Invalid message"},
      {MessageType::SETTINGS, "{\"disappearAfter\":0,\"version\":0,\"features\":[" + repeated("\"a\",", 32) + "\"a\"]}",
       "Invalid message"},
      {MessageType::SETTINGS, "{\"disappearAfter\":0,\"version\":0,\"features\":[\"\"]}", "Invalid message"},
      {MessageType::CALL, "{\"action\":\"screen-on\",\"video\":false}", "ok"},
      {MessageType::CALL, "{\"action\":\"ring\",\"video\":false}", "Invalid message"},
      {MessageType::RTC, "{\"description\":{\"type\":\"answer\",\"sdp\":\"" + repeated("a", 32768) + "\"}}", "ok"},
      {MessageType::RTC, "{\"description\":{\"type\":\"answer\",\"sdp\":\"" + repeated("a", 32769) + "\"}}",
       "Invalid message"},
      {MessageType::RTC, "{\"description\":{\"type\":\"pranswer\",\"sdp\":\"v=0\"}}", "Invalid message"},
      {MessageType::RTC, "{\"description\":[]}", "Invalid message"},
      {MessageType::BYE, "{\"reason\":\"mismatch\"}", "ok"},
      {MessageType::BYE, "{\"reason\":\"left\"}", "Invalid message"},
      {MessageType::PREFS, "{\"readReceipts\":null}", "Invalid message"},
      {MessageType::SEEN, "{\"id\":\"" + ID + "\",\"other\":[1,2,{}]}", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(json_message(c.type, c.json)), c.outcome)
        << static_cast<int>(c.type) << " " << c.json.substr(0, 120);
  }
}

TEST(Messages, DecodedSettingsKeepKnownFeaturesInTheirOrder) {
  auto decoded = decode(json_message(
      MessageType::SETTINGS, "{\"disappearAfter\":30,\"version\":2,\"features\":[\"pad\",\"x\",\"edit\",\"pad\"]}"));
  ASSERT_TRUE(decoded.ok() && decoded->has_value());
  const auto& settings = std::get<Settings>(**decoded);
  EXPECT_EQ(settings.features, (std::vector<std::string>{"edit", "pad"}));
  auto without = decode(json_message(MessageType::SETTINGS, "{\"disappearAfter\":30,\"version\":2}"));
  EXPECT_FALSE(std::get<Settings>(**without).features.has_value());
}

TEST(Messages, BinaryMessagesHaveExactSizes) {
  Bytes chunk = *encode_chunk(ID, 0x01020304, Bytes(CHUNK_SIZE, 7));
  EXPECT_EQ(chunk.size(), 61461u);
  EXPECT_EQ(to_hex(ByteView(chunk).subspan(0, 21)), "07" + ID + "01020304");
  auto decoded = decode(chunk);
  ASSERT_TRUE(decoded.ok());
  const auto& read = std::get<FileChunk>(**decoded);
  EXPECT_EQ(read.id, ID);
  EXPECT_EQ(read.index, 0x01020304u);
  EXPECT_EQ(read.data.size(), CHUNK_SIZE);
  chunk.push_back(7);
  EXPECT_EQ(outcome(chunk), "Invalid message");
  chunk.resize(21);
  EXPECT_EQ(outcome(chunk), "Invalid message");
  chunk.push_back(0);
  EXPECT_EQ(outcome(chunk), "ok");
  EXPECT_FALSE(encode_chunk("not an id", 0, Bytes{1}).ok());

  const std::pair<Bytes, const char*> cases[] = {
      {{3, 0}, "ok"},           {{3, 1}, "ok"},     {{3, 2}, "Invalid message"}, {{3, 1, 0}, "Invalid message"},
      {{3}, "Invalid message"}, {{4}, "ok"},        {{4, 0}, "Invalid message"}, {{0}, "skipped"},
      {{18, 1}, "skipped"},     {{255}, "skipped"}, {{}, "Invalid message"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(outcome(bytes), expected) << to_hex(bytes);
}

TEST(Messages, IdsAreThirtyTwoLowerCaseHexDigits) {
  auto id = random_id();
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(is_message_id(*id));
  EXPECT_NE(*id, *random_id());
  EXPECT_FALSE(is_message_id(ID.substr(1)));
  EXPECT_FALSE(is_message_id("0011223344556677889900aabbccddeG"));
}

}  // namespace
}  // namespace korvel::protocol
