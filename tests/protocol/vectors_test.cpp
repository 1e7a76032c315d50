// The C++ protocol library against the known answers in tests/vectors/protocol.json, which the
// page's modules made and check themselves against too: both implementations give these bytes.
#include "protocol/connection.hpp"
#include "protocol/invite.hpp"
#include "protocol/messages.hpp"
#include "protocol/secure_channel.hpp"
#include "protocol/transfer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace korvel::protocol {
namespace {

using Json = nlohmann::json;

// Read on the first call and kept for the whole run, so references into it stay good. If the file
// is missing or malformed, parse throws and the test that asked fails; the static then stays
// unset, and the next test tries again.
const Json& vectors() {
  static const Json loaded = [] {
    std::ifstream file(KORVEL_VECTORS_DIR "/protocol.json");
    return Json::parse(file);
  }();
  return loaded;
}

// Bad hex is recorded as a failure but doesn't stop the test, which goes on with whatever was
// decoded.
Bytes bytes(const Json& hex) {
  Bytes out;
  EXPECT_TRUE(from_hex(hex.get<std::string>(), out)) << hex;
  return out;
}

// With recorded keys instead of fresh ones the handshake gives the same bytes on every run, and
// that is what lets frames be compared with the file.
EcdhKeyPair key_pair(const Json& side) {
  auto pair = EcdhKeyPair::from_raw(bytes(side["privateKey"]), bytes(side["publicKey"]));
  EXPECT_TRUE(pair.ok()) << pair.error();
  return std::move(*pair);
}

Fingerprints fingerprints(const Json& vector) {
  return {vector["fingerprints"]["creator"].get<std::string>(), vector["fingerprints"]["joiner"].get<std::string>()};
}

// Label and transcript hash are joined with nothing between them. A separator or a length would
// change all keys derived with it.
Bytes info(std::string_view label, const Json& transcript) {
  Bytes out = bytes_of(label);
  append(out, bytes(transcript));
  return out;
}

// A decoded message as the vectors write it: the page's field names, bytes as hex.
Json plain(const Message& message) {
  Json out{{"type", static_cast<int>(type_of(message))}};
  // A missing reply is written as null, whereas missing features further down are left out of the
  // object. Both forms matter, because the objects are compared whole.
  auto optional_id = [](const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); };
  // Verified matches no branch and keeps just its type. Any new message type would pass through in
  // the same silent way, so it needs a branch here for its fields to be compared.
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Text>) {
          out.update(
              {{"id", m.id}, {"text", m.text}, {"replyTo", optional_id(m.reply_to)}, {"expiresIn", m.expires_in}});
        } else if constexpr (std::is_same_v<T, Receipt> || std::is_same_v<T, FileCancel> || std::is_same_v<T, Delete> ||
                             std::is_same_v<T, Seen>) {
          out["id"] = m.id;
        } else if constexpr (std::is_same_v<T, Typing>) {
          out["typing"] = m.typing;
        } else if constexpr (std::is_same_v<T, Bye>) {
          out["reason"] = m.reason;
        } else if constexpr (std::is_same_v<T, FileOffer>) {
          out.update({{"id", m.id},
                      {"name", m.name},
                      {"size", m.size},
                      {"mime", m.mime},
                      {"kind", m.kind},
                      {"caption", m.caption},
                      {"expiresIn", m.expires_in}});
        } else if constexpr (std::is_same_v<T, FileChunk>) {
          out.update({{"id", m.id}, {"index", m.index}, {"data", to_hex(m.data)}});
        } else if constexpr (std::is_same_v<T, Reaction>) {
          out.update({{"id", m.id}, {"emoji", m.emoji}, {"on", m.on}});
        } else if constexpr (std::is_same_v<T, Settings>) {
          out.update({{"disappearAfter", m.disappear_after}, {"version", m.version}});
          // Written when present, even if empty, so a missing list and an empty one stay
          // different.
          if (m.features) out["features"] = *m.features;
        } else if constexpr (std::is_same_v<T, Call>) {
          out.update({{"action", m.action}, {"video", m.video}});
        } else if constexpr (std::is_same_v<T, Rtc>) {
          out["description"] = {{"type", m.description_type}, {"sdp", m.sdp}};
        } else if constexpr (std::is_same_v<T, Edit>) {
          out.update({{"id", m.id}, {"text", m.text}});
        } else if constexpr (std::is_same_v<T, Prefs>) {
          out["readReceipts"] = m.read_receipts;
        }
      },
      message);
  return out;
}

// Null stands for a skipped message and also for a failed decode, but the latter has already been
// recorded as a failure with its text.
Json decoded_plain(ByteView input) {
  auto decoded = decode(input);
  EXPECT_TRUE(decoded.ok()) << decoded.error();
  return decoded.ok() && decoded->has_value() ? plain(**decoded) : Json(nullptr);
}

TEST(Vectors, HandshakesGiveTheirFramesCodeAndRecords) {
  for (const Json& vector : vectors()["handshakes"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    Bytes secret = bytes(vector["secret"]);
    std::string room = vector["roomId"];
    SecureChannel creator(Role::creator, room, secret, fingerprints(vector));
    SecureChannel joiner(Role::joiner, room, secret, fingerprints(vector));
    const Json& frames = vector["frames"];
    // Given key pairs replace the ones start() would otherwise make. Both ends need theirs, since
    // both public keys go into the transcript.
    auto hello = creator.start(key_pair(vector["creator"]));
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(to_hex(hello->send.at(0)), frames["hello"]);
    ASSERT_TRUE(joiner.start(key_pair(vector["joiner"])).ok());
    auto key = joiner.receive(hello->send.at(0));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(to_hex(key->send.at(0)), frames["key"]);
    auto reveal = creator.receive(key->send.at(0));
    ASSERT_TRUE(reveal.ok());
    EXPECT_EQ(to_hex(reveal->send.at(0)), frames["reveal"]);
    EXPECT_EQ(to_hex(reveal->send.at(1)), frames["creatorReady"]);
    auto joiner_ready = joiner.receive(reveal->send.at(0));
    ASSERT_TRUE(joiner_ready.ok());
    EXPECT_EQ(to_hex(joiner_ready->send.at(0)), frames["joinerReady"]);
    // The two codes are compared with the recorded one and not with each other, so an error shared
    // by both ends would show too.
    EXPECT_EQ(joiner.receive(reveal->send.at(1))->ready_sas, vector["sas"].get<std::string>());
    EXPECT_EQ(creator.receive(joiner_ready->send.at(0))->ready_sas, vector["sas"].get<std::string>());
    // Records must be taken in file order and without leaving any out, because the counter goes
    // into the nonce. The ready records have used number 0 in both directions, so a side's first
    // record here has number 1.
    for (const Json& record : vector["records"]) {
      bool from_creator = record["from"] == "creator";
      SecureChannel& sender = from_creator ? creator : joiner;
      SecureChannel& receiver = from_creator ? joiner : creator;
      auto frame = sender.seal(bytes(record["plaintext"]));
      ASSERT_TRUE(frame.ok());
      EXPECT_EQ(to_hex(*frame), record["frame"]);
      // The recorded frame is given to the receiver, not the one just sealed. So opening is
      // checked against the page's bytes in its own right.
      auto opened = receiver.receive(bytes(record["frame"]));
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(to_hex(*opened->message), record["plaintext"]);
    }
  }
}

TEST(Vectors, TheConnectionSpeaksThePagesBytes) {
  const Json& vector = vectors()["handshakes"][0];
  const Json& frames = vector["frames"];
  // The creator is the one live end; the joiner's part is played from recorded frames. That works
  // because the creator's key pair is the recorded one and its frames therefore match.
  Connection creator(Role::creator, vector["roomId"], bytes(vector["secret"]), 0);
  auto opened = creator.channel_opened(fingerprints(vector), key_pair(vector["creator"]), 100);
  ASSERT_EQ(opened.send.size(), 1u);
  EXPECT_EQ(to_hex(opened.send[0]), frames["hello"]);
  auto reveal = creator.frame(bytes(frames["key"]));
  ASSERT_EQ(reveal.send.size(), 2u);
  EXPECT_EQ(to_hex(reveal.send[0]), frames["reveal"]);
  EXPECT_EQ(to_hex(reveal.send[1]), frames["creatorReady"]);
  auto ready = creator.frame(bytes(frames["joinerReady"]));
  EXPECT_TRUE(ready.opened);
  EXPECT_EQ(creator.sas(), vector["sas"].get<std::string>());

  // The creator's first record, then what the joiner sent: a padded TYPING and a padded RECEIPT.
  const Json& records = vector["records"];
  // This has to be the first thing the connection sends after its ready record, or the counter and
  // with it the whole frame would differ.
  auto sent = creator.send(bytes(records[0]["plaintext"]));
  ASSERT_EQ(sent.send.size(), 1u);
  EXPECT_EQ(to_hex(sent.send[0]), records[0]["frame"]);
  std::vector<Message> received;
  // In this order, since both come from the joiner and the second opens only with the next count.
  // Messages are gathered across the two calls because effects are returned per frame.
  for (int i : {1, 2}) {
    auto effects = creator.frame(bytes(records[i]["frame"]));
    EXPECT_FALSE(effects.closed) << i;
    for (Message& m : effects.messages) received.push_back(std::move(m));
  }
  // What arrives is decoded and free of its padding, so plain values can be compared.
  EXPECT_EQ(received, (std::vector<Message>{Typing{true}, Receipt{"00112233445566778899aabbccddeeff"}}));
}

TEST(Vectors, KeysAndTranscriptAreDerivedAsThePageDerivesThem) {
  for (const Json& vector : vectors()["handshakes"]) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    // The values in between are checked one by one here. When the handshake test fails, this shows
    // whether the transcript, the shared secret or one of the derived keys went wrong first.
    Bytes creator_key = bytes(vector["creator"]["publicKey"]);
    Bytes joiner_key = bytes(vector["joiner"]["publicKey"]);
    EXPECT_EQ(
        to_hex(transcript_hash(vector["roomId"].get<std::string>(), creator_key, joiner_key, fingerprints(vector))),
        vector["transcript"]);
    // Derived from both sides, a private key with the other's public key, and both results must
    // equal the same recorded value.
    auto shared = key_pair(vector["creator"]).derive(joiner_key);
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(to_hex(shared->view()), vector["sharedSecret"]);
    auto shared_back = key_pair(vector["joiner"]).derive(creator_key);
    EXPECT_EQ(to_hex(shared_back->view()), vector["sharedSecret"]);
    Bytes secret = bytes(vector["secret"]);
    // The first text goes into the derivation, the second is the field in the file. Each direction
    // has a label of its own and so a key of its own, which keeps the same counter value in both
    // directions from reusing a key and nonce.
    const std::pair<const char*, const char*> labels[] = {{"creator to joiner", "creatorToJoiner"},
                                                          {"joiner to creator", "joinerToCreator"}};
    for (const auto& [label, name] : labels) {
      auto key = hkdf_sha256(shared->view(), secret, info(label, vector["transcript"]), 32);
      EXPECT_EQ(to_hex(key->view()), vector[name]);
    }
    // The same input under a third label gives 4 bytes for the code, so the code is independent of
    // the record keys.
    auto code = hkdf_sha256(shared->view(), secret, info("verification code", vector["transcript"]), 4);
    EXPECT_EQ(to_hex(code->view()), vector["verificationBits"]);
  }
}

TEST(Vectors, AReadyRecordThatOpensButCarriesAnotherTranscriptIsRefused) {
  const Json& vector = vectors()["handshakes"][0];
  Bytes transcript = bytes(vector["transcript"]);
  Bytes other = transcript;
  // One bit of the last of the 32 bytes, the smallest difference there can be.
  other[31] ^= 1;
  // A good ready plaintext is a 0 followed by the transcript, 33 bytes. Each entry breaks one part
  // of that: the hash, the first byte, the missing 0, or the length.
  const std::pair<const char*, Bytes> readies[] = {
      {"another transcript",
       [&] {
         Bytes b{0};
         append(b, other);
         return b;
       }()},
      {"the wrong first byte",
       [&] {
         Bytes b{1};
         append(b, transcript);
         return b;
       }()},
      {"the transcript alone", transcript},
      {"a byte too many",
       [&] {
         Bytes b{0};
         append(b, transcript);
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& [name, plaintext] : readies) {
    // A fresh creator for each entry, since a refusal ends the channel. Start and the recorded key
    // bring it to the point where it waits for the joiner's ready record.
    SecureChannel creator(Role::creator, vector["roomId"], bytes(vector["secret"]), fingerprints(vector));
    ASSERT_TRUE(creator.start(key_pair(vector["creator"])).ok());
    ASSERT_TRUE(creator.receive(bytes(vector["frames"]["key"])).ok());
    // Sealed with the joiner's real sending key, so that the record opens and its content alone is
    // left to be refused.
    auto sealing = AesGcm::for_sealing(bytes(vector["joinerToCreator"]));
    Bytes frame{FRAME_RECORD};
    // The nonce for record 0 and the additional data must be those the channel uses itself.
    // Otherwise the opening would fail first, and the error would not be "Transcripts differ". The
    // sealed bytes go behind the type byte already in `frame`.
    ASSERT_TRUE(sealing->seal(record_nonce(0), Bytes{2, 2}, plaintext, frame).ok());
    auto result = creator.receive(frame);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), "Transcripts differ") << name;
    EXPECT_EQ(creator.sas(), "") << name;
  }
}

// The decoded form as the page writes it, back into a message.
Message message_of(const Json& d) {
  // at() throws on a missing member, so an incomplete vector fails its test instead of giving a
  // message with default values.
  auto text = [&](const char* name) { return d.at(name).get<std::string>(); };
  switch (static_cast<MessageType>(d.at("type").get<int>())) {
    case MessageType::TEXT:
      return Text{text("id"), text("text"),
                  d.at("replyTo").is_null() ? std::nullopt : std::optional<std::string>(text("replyTo")),
                  d.at("expiresIn").get<int>()};
    case MessageType::RECEIPT:
      return Receipt{text("id")};
    case MessageType::TYPING:
      return Typing{d.at("typing").get<bool>()};
    case MessageType::VERIFIED:
      return Verified{};
    case MessageType::BYE:
      return Bye{text("reason")};
    case MessageType::FILE_OFFER:
      return FileOffer{text("id"),   text("name"),    d.at("size").get<std::uint64_t>(), text("mime"),
                       text("kind"), text("caption"), d.at("expiresIn").get<int>()};
    case MessageType::FILE_CHUNK:
      return FileChunk{text("id"), d.at("index").get<std::uint32_t>(), bytes(d.at("data"))};
    case MessageType::FILE_CANCEL:
      return FileCancel{text("id")};
    case MessageType::REACTION:
      return Reaction{text("id"), text("emoji"), d.at("on").get<bool>()};
    case MessageType::DELETE:
      return Delete{text("id")};
    case MessageType::SETTINGS:
      // The counterpart of plain(): no member gives no list, while an empty array gives an empty
      // list.
      return Settings{
          d.at("disappearAfter").get<int>(), d.at("version").get<std::uint32_t>(),
          d.contains("features") ? std::optional(d["features"].get<std::vector<std::string>>()) : std::nullopt};
    case MessageType::CALL:
      return Call{text("action"), d.at("video").get<bool>()};
    case MessageType::RTC:
      return Rtc{d.at("description").at("type").get<std::string>(), d.at("description").at("sdp").get<std::string>()};
    case MessageType::EDIT:
      return Edit{text("id"), text("text")};
    case MessageType::PREFS:
      return Prefs{d.at("readReceipts").get<bool>()};
    // Reached by the Seen type, but also by any number without a case of its own. A new message
    // type must get a case above, or it would be read as Seen.
    default:
      return Seen{text("id")};
  }
}

TEST(Vectors, MessagesEncodePadAndDecodeToTheirBytes) {
  for (const Json& vector : vectors()["messages"]) {
    // The first 80 hex digits, 40 bytes, are enough to find the vector and keep long file chunks
    // out of the failure text.
    SCOPED_TRACE(vector["encoded"].get<std::string>().substr(0, 80));
    auto encoded = encode(message_of(vector["decoded"]));
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(to_hex(*encoded), vector["encoded"]);
    // Padding starts from the recorded bytes and not from the result of encode, so a fault in one
    // isn't blamed on the other.
    EXPECT_EQ(to_hex(pad(bytes(vector["encoded"]))), vector["padded"]);
    EXPECT_EQ(decoded_plain(bytes(vector["encoded"])), vector["decoded"]);
    // Both forms must decode to the same message, so the padding has to be recognised and left
    // out.
    EXPECT_EQ(decoded_plain(bytes(vector["padded"])), vector["decoded"]);
  }
}

TEST(Vectors, IncomingMessagesDecodeOrFailAsTheTableSays) {
  for (const Json& vector : vectors()["decoding"]) {
    auto decoded = decode(bytes(vector["bytes"]));
    // The result is built in the shape of the vector itself and compared whole. So an error must
    // match to the letter, and a "decoded" member in the file fails the test if the message was
    // skipped or refused.
    Json outcome{{"bytes", vector["bytes"]}};
    if (!decoded) {
      outcome["outcome"] = decoded.error();
    } else if (!decoded->has_value()) {
      // Decoding can succeed without a message. Such input is passed over and must not be treated
      // as an error.
      outcome["outcome"] = "skipped";
    } else {
      outcome["outcome"] = "ok";
      outcome["decoded"] = plain(**decoded);
    }
    EXPECT_EQ(outcome, vector);
  }
}

TEST(Vectors, Base64UrlTexts) {
  // Checked in both directions, as encoding alone wouldn't show a decoder that refuses or changes
  // a text the encoder makes.
  for (const Json& vector : vectors()["base64url"]) {
    EXPECT_EQ(encode_base64url(bytes(vector["bytes"])), vector["text"]);
    auto back = decode_base64url(vector["text"].get<std::string>());
    ASSERT_TRUE(back);
    EXPECT_EQ(to_hex(*back), vector["bytes"]);
  }
}

// Turns "nothing" into the null that the vectors use for it, so refused and accepted inputs go
// through the same comparison.
Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

TEST(Vectors, OriginsInvitesAndLinks) {
  for (const Json& vector : vectors()["origins"]) {
    EXPECT_EQ(or_null(http_origin(vector["url"].get<std::string>())), vector["origin"]) << vector["url"];
  }
  for (const Json& vector : vectors()["inviteFragments"]) {
    auto fragment = invite_fragment(vector["link"].get<std::string>(), vector["origin"].get<std::string>());
    EXPECT_EQ(or_null(fragment), vector["fragment"]) << vector["link"];
  }
  for (const Json& vector : vectors()["invites"]) {
    auto invite = parse_invite(vector["fragment"].get<std::string>());
    // Room id and secret are compared together or not at all: an invite that can't be read gives
    // null, with no partial result.
    Json read = invite ? Json{{"roomId", invite->room_id}, {"secret", to_hex(invite->secret)}} : Json(nullptr);
    EXPECT_EQ(read, vector["invite"]) << vector["fragment"];
  }
}

TEST(Vectors, FileNamesTimeLeftAndFingerprints) {
  for (const Json& vector : vectors()["safeFileNames"]) {
    EXPECT_EQ(safe_file_name(vector["name"].get<std::string>()), vector["safe"]) << vector["name"];
  }
  for (const Json& vector : vectors()["genericNames"]) {
    EXPECT_EQ(generic_name(vector["base"].get<std::string>(), vector["name"].get<std::string>(),
                           vector["fallback"].get<std::string>()),
              vector["result"])
        << vector["name"];
  }
  for (const Json& vector : vectors()["timeLeft"]) {
    EXPECT_EQ(time_left(vector["seconds"].get<double>()), vector["text"]) << vector["seconds"];
  }
  for (const Json& vector : vectors()["sdpFingerprints"]) {
    auto text = sdp_fingerprint(vector["sdp"].get<std::string>());
    // The file holds null for a description that gives no fingerprint, so it is checked that this
    // fails but not with which error text.
    EXPECT_EQ(text.ok() ? Json(*text) : Json(nullptr), vector["text"]) << vector["sdp"];
  }
}

}  // namespace
}  // namespace korvel::protocol
