/*
 * Runs two SecureChannel ends against each other in memory: a frame that one end returns in `send`
 * is handed to the other end's receive() by the test itself. run() takes a fresh Pair through the
 * order of calls that leaves both ends ready, and tests that need an open channel start from it.
 * The refusal tests instead bring one channel to a chosen state, give it a bad frame and check the
 * error text, which must then stay. Nothing is shared between cases, because a channel keeps its
 * handshake state and record counters and can't be used over.
 */
#include "protocol/secure_channel.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvel::protocol {
namespace {

const std::string ROOM = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
const Fingerprints FINGERPRINTS{"sha-256 AB:CD:EF:01", "sha-256 10:32:54:76"};

// Sixteen consecutive bytes, a0 to af by default. Another first byte shifts all of them, so
// secret(0xa1) is a1 to b0 and differs from the default at every position.
Bytes secret(std::uint8_t first = 0xa0) {
  Bytes bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<std::uint8_t>(first + i));
  return bytes;
}

// Both ends get the same room, secret and fingerprints, which the handshake needs to succeed.
// Every test or case makes its own Pair, since the ends can't go back to "new".
struct Pair {
  SecureChannel creator{Role::creator, ROOM, secret(), FINGERPRINTS};
  SecureChannel joiner{Role::joiner, ROOM, secret(), FINGERPRINTS};
};

// Every frame of a handshake, in wire order, with the sides' results on the way.
struct Handshake {
  Bytes hello, key, reveal, creator_ready, joiner_ready;
  std::optional<std::string> joiner_sas, creator_sas;
};

// EXPECT_ is used here because ASSERT_ returns without a value and doesn't compile in a function
// that returns one. at() throws on an empty `send`, so a missing frame ends the test instead of
// reading out of bounds.
Handshake run(Pair& pair) {
  Handshake h;
  auto start = pair.creator.start();
  EXPECT_TRUE(start.ok());
  EXPECT_EQ(start->send.size(), 1u);
  h.hello = start->send.at(0);
  // The joiner has nothing to say first: its start() succeeds with an empty `send`, and its key
  // goes out as the answer to the hello.
  auto joiner_start = pair.joiner.start();
  EXPECT_TRUE(joiner_start.ok() && joiner_start->send.empty());
  auto key = pair.joiner.receive(h.hello);
  EXPECT_TRUE(key.ok()) << key.error();
  h.key = key->send.at(0);
  auto reveal = pair.creator.receive(h.key);
  EXPECT_TRUE(reveal.ok()) << reveal.error();
  // The key is answered with two frames at once, the reveal and the creator's ready record. They
  // must be delivered in this order, because the joiner can't open a record before the reveal has
  // given it the creator's key.
  EXPECT_EQ(reveal->send.size(), 2u);
  h.reveal = reveal->send.at(0);
  h.creator_ready = reveal->send.at(1);
  auto joiner_ready = pair.joiner.receive(h.reveal);
  EXPECT_TRUE(joiner_ready.ok()) << joiner_ready.error();
  h.joiner_ready = joiner_ready->send.at(0);
  // The code arrives with the call that opens the other end's ready record, not with the call that
  // sends one's own. So the joiner has its code here, one step before the creator.
  auto opened = pair.joiner.receive(h.creator_ready);
  EXPECT_TRUE(opened.ok()) << opened.error();
  h.joiner_sas = opened->ready_sas;
  auto creator_opened = pair.creator.receive(h.joiner_ready);
  EXPECT_TRUE(creator_opened.ok()) << creator_opened.error();
  h.creator_sas = creator_opened->ready_sas;
  return h;
}

TEST(SecureChannel, HandshakeFramesHaveTheirSizesAndBothEndsTheSameCode) {
  Pair pair;
  EXPECT_STREQ(pair.creator.state(), "new");
  Handshake h = run(pair);
  // The sizes add up from their parts. A hello is 3 leading bytes and a 32-byte commitment, 35. A
  // key or reveal is 2 leading bytes and a 65-byte uncompressed point, 67. A ready record is 1
  // type byte, 33 bytes of plaintext (a zero and the 32-byte transcript hash) and a 16-byte tag,
  // 50.
  EXPECT_EQ(h.hello.size(), 35u);
  EXPECT_EQ((Bytes{h.hello[0], h.hello[1], h.hello[2]}), (Bytes{1, 1, 2}));
  EXPECT_EQ(h.key.size(), 67u);
  EXPECT_EQ(h.reveal.size(), 67u);
  EXPECT_EQ(h.creator_ready.size(), 50u);
  EXPECT_EQ(h.joiner_ready.size(), 50u);
  ASSERT_TRUE(h.joiner_sas && h.creator_sas);
  EXPECT_EQ(*h.joiner_sas, *h.creator_sas);
  EXPECT_EQ(h.joiner_sas->size(), 6u);
  EXPECT_EQ(pair.creator.sas(), *h.creator_sas);
  EXPECT_STREQ(pair.creator.state(), "ready");
  EXPECT_STREQ(pair.joiner.state(), "ready");
}

TEST(SecureChannel, RecordsOpenInOrderInBothDirections) {
  Pair pair;
  run(pair);
  for (int i = 0; i < 3; ++i) {
    // The first byte must not be 0: an open channel refuses such a plaintext, as it does an empty
    // one.
    Bytes text{1, static_cast<std::uint8_t>('a' + i)};
    auto sealed = pair.creator.seal(text);
    ASSERT_TRUE(sealed.ok());
    // One type byte in front and a 16-byte tag, so these 2 bytes become 19. The frame has no room
    // for a record number.
    EXPECT_EQ(sealed->size(), 1 + text.size() + 16);
    auto opened = pair.joiner.receive(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->message, text);
    auto back = pair.joiner.seal(Bytes{3, 1});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(pair.creator.receive(*back)->message, (Bytes{3, 1}));
  }
}

// Since a record doesn't carry its number, the receiver opens it with the count it expects next. A
// gap, a swap or a repeat therefore shows up as a record that fails to open.
TEST(SecureChannel, ASwappedDroppedReplayedOrChangedRecordFailsAndEverythingAfter) {
  struct Case {
    const char* name;
    std::vector<int> order;  // which of the three sealed records arrive, in this order
    bool change_first;       // one bit of the first delivered record flipped
    // A position in `order`, not a record number. In "replayed" the deliveries are 0, 0, 1, 2:
    // position 0 opens, and the repeat at position 1 fails along with all that follows.
    std::size_t first_failing;
  };
  const Case cases[] = {
      {"swapped", {1, 0, 2}, false, 0},
      {"dropped", {1, 2}, false, 0},
      {"replayed", {0, 0, 1, 2}, false, 1},
      {"changed", {0, 1, 2}, true, 0},
  };
  for (const auto& c : cases) {
    Pair pair;
    run(pair);
    std::vector<Bytes> records;
    // All three are sealed before any is delivered, so the sender's count is right whatever the
    // order of arrival. `i` is a std::uint8_t because an int inside Bytes{1, i} would be a
    // narrowing error.
    for (std::uint8_t i = 1; i <= 3; ++i) records.push_back(*pair.creator.seal(Bytes{1, i}));
    std::optional<std::string> error;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      Bytes frame = records[c.order[i]];
      // Byte 5 is past the type byte of the 19-byte frame, so the frame is still taken for a
      // record and it is the opening that fails. `frame` is a copy, which leaves `records` as
      // sealed.
      if (i == 0 && c.change_first) frame[5] ^= 1;
      auto result = pair.joiner.receive(frame);
      EXPECT_EQ(result.ok(), i < c.first_failing) << c.name << " " << i;
      if (!result.ok()) {
        // The first error is kept, and each later delivery must repeat it word for word, even
        // where the record itself is intact.
        if (!error) error = result.error();
        EXPECT_EQ(result.error(), *error) << c.name;
      }
    }
    EXPECT_TRUE(pair.joiner.failed()) << c.name;
  }
}

TEST(SecureChannel, RefusalsHaveTheirTexts) {
  struct Case {
    const char* name;
    Role role;
    // Brings the channel to the state under test and gives the frame that it refuses.
    std::function<Bytes(SecureChannel& self, Pair& other)> prepare;
    const char* error;
  };
  auto started = [](SecureChannel& self) { EXPECT_TRUE(self.start().ok()); };
  // Comes from a creator with the same room and secret, so the hello is a good one except for what
  // a case changes in it.
  auto hello_of = [](Pair& other) { return other.creator.start()->send.at(0); };
  const Case cases[] = {
      {"a frame of one byte", Role::joiner,
       [&](SecureChannel& s, Pair&) {
         started(s);
         return Bytes{1};
       },
       "Bad frame size"},
      {"a frame of 65537 bytes", Role::joiner,
       [&](SecureChannel& s, Pair&) {
         started(s);
         // One byte over the limit. The next case, at exactly 65536, passes the size check and is
         // refused for its first byte, 3, which is neither the 1 of a handshake frame nor the 2 of
         // a record.
         return Bytes(65537, 1);
       },
       "Bad frame size"},
      {"a frame of 65536 bytes is looked at", Role::joiner,
       [&](SecureChannel& s, Pair&) {
         started(s);
         return Bytes(65536, 3);
       },
       "Unknown frame"},
      {"hello of version 1", Role::joiner,
       [&](SecureChannel& s, Pair& o) {
         started(s);
         Bytes hello = hello_of(o);
         hello[2] = 1;
         return hello;
       },
       "Unsupported version"},
      {"hello of 32 bytes", Role::joiner,
       [&](SecureChannel& s, Pair& o) {
         started(s);
         Bytes hello = hello_of(o);
         // The name counts what follows the first two bytes: 35 - 1 - 2 = 32. A hello of the wrong
         // length gets the same text as one of the wrong version.
         hello.pop_back();
         return hello;
       },
       "Unsupported version"},
      {"hello of 34 bytes", Role::joiner,
       [&](SecureChannel& s, Pair& o) {
         started(s);
         Bytes hello = hello_of(o);
         hello.push_back(0);
         return hello;
       },
       "Unsupported version"},
      {"a second hello", Role::joiner,
       [&](SecureChannel& s, Pair& o) {
         started(s);
         Bytes hello = hello_of(o);
         // The first one has to succeed, so that the refusal comes from the channel's state and
         // not from the frame.
         EXPECT_TRUE(s.receive(hello).ok());
         return hello;
       },
       "Unexpected handshake message"},
      {"hello to a creator", Role::creator,
       [&](SecureChannel& s, Pair& o) {
         started(s);
         return hello_of(o);
       },
       "Unexpected handshake message"},
      {"a key of 64 bytes", Role::creator,
       [&](SecureChannel& s, Pair& o) {
         started(s);
         EXPECT_TRUE(o.joiner.start().ok());
         EXPECT_TRUE(o.joiner.receive(o.creator.start()->send.at(0)).ok());
         Bytes key{1, 2};
         // Two leading bytes and 64 more, one short of a point. The length is refused with a text
         // of its own, different from that of a 65-byte value that isn't on the curve.
         key.resize(66, 4);
         return key;
       },
       "Bad public key"},
      {"a key that is no point", Role::creator,
       [&](SecureChannel& s, Pair&) {
         started(s);
         // The length is right and 4 marks an uncompressed point, so only the check of the
         // coordinates can refuse it.
         Bytes key{1, 2, 4};
         key.resize(67, 0x11);
         return key;
       },
       "Invalid public key point"},
      {"a reveal that doesn't match the commitment", Role::joiner,
       [&](SecureChannel& s, Pair& o) {
         started(s);
         EXPECT_TRUE(s.receive(hello_of(o)).ok());
         // A valid key, but another one than the creator committed to.
         Pair stranger;
         EXPECT_TRUE(stranger.joiner.start().ok());
         Bytes key = stranger.joiner.receive(stranger.creator.start()->send.at(0))->send.at(0);
         // Key and reveal frames have the same layout and differ in this byte, so a stranger's key
         // frame becomes a well-formed reveal.
         key[1] = REVEAL;
         return key;
       },
       "Key does not match its commitment"},
      {"a record before the handshake", Role::joiner,
       [&](SecureChannel& s, Pair&) {
         started(s);
         return Bytes(50, 2);
       },
       "Record before handshake"},
  };
  for (const auto& c : cases) {
    SecureChannel channel(c.role, ROOM, secret(), FINGERPRINTS);
    Pair other;
    Bytes frame = c.prepare(channel, other);
    auto result = channel.receive(frame);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // Poisoned for good: the next frame fails alike without being looked at.
    auto again = channel.receive(Bytes{1, 1});
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error(), c.error) << c.name;
  }
}

TEST(SecureChannel, SealBeforeReadyAndUnexpectedRecords) {
  Pair pair;
  ASSERT_TRUE(pair.creator.start().ok());
  // Sealing too early is an error for the caller alone. Unlike a refused frame it doesn't poison
  // the channel, which failed() confirms below.
  auto early = pair.creator.seal(Bytes{1});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "Channel is not ready");
  EXPECT_FALSE(pair.creator.failed());

  // seal() accepts both plaintexts; it is the receiving end that refuses them. A leading 0 belongs
  // to the ready record, which is expected once, during the handshake.
  for (const Bytes& plaintext : {Bytes{}, Bytes{0, 1, 2}}) {
    Pair open;
    run(open);
    // Sealed through the record layer as a chat message would be, bypassing seal()'s caller.
    auto sealed = open.creator.seal(plaintext);
    ASSERT_TRUE(sealed.ok());
    auto result = open.joiner.receive(*sealed);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Unexpected record");
  }
}

TEST(SecureChannel, EndsThatDifferInWhatTheyBindNeverOpenTheirReadyRecords) {
  struct Case {
    const char* name;
    std::string room;
    Bytes secret;
    Fingerprints fingerprints;
  };
  const Case cases[] = {
      {"room id", "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0e", secret(), FINGERPRINTS},
      {"secret", ROOM, secret(0xa1), FINGERPRINTS},
      {"creator fingerprint", ROOM, secret(), {"sha-256 AB:CD:EF:02", FINGERPRINTS.joiner}},
      {"joiner fingerprint", ROOM, secret(), {FINGERPRINTS.creator, ""}},
  };
  for (const auto& c : cases) {
    SecureChannel creator(Role::creator, ROOM, secret(), FINGERPRINTS);
    SecureChannel joiner(Role::joiner, c.room, c.secret, c.fingerprints);
    ASSERT_TRUE(joiner.start().ok());
    auto key = joiner.receive(creator.start()->send.at(0));
    auto reveal = creator.receive(key->send.at(0));
    // The handshake frames up to here don't show the difference. It goes into the derived keys, so
    // it first comes out when the ready records are opened, and both ends must then fail.
    ASSERT_TRUE(reveal.ok()) << c.name;
    auto joiner_ready = joiner.receive(reveal->send.at(0));
    ASSERT_TRUE(joiner_ready.ok()) << c.name;
    EXPECT_FALSE(joiner.receive(reveal->send.at(1)).ok()) << c.name;
    EXPECT_FALSE(creator.receive(joiner_ready->send.at(0)).ok()) << c.name;
    // No code may be left to compare at either end after such a failure.
    EXPECT_EQ(creator.sas(), "") << c.name;
    EXPECT_EQ(joiner.sas(), "") << c.name;
  }
}

// Twelve bytes: four zeros, then the counter as eight bytes with the highest first. The last value
// needs more than 32 bits, so a counter cut to 32 bits would give ...00000002 and fail here.
TEST(SecureChannel, NoncesAreTheCounterAfterFourZeroBytes) {
  EXPECT_EQ(to_hex(record_nonce(0)), "000000000000000000000000");
  EXPECT_EQ(to_hex(record_nonce(1)), "000000000000000000000001");
  EXPECT_EQ(to_hex(record_nonce(0x1'0000'0002ull)), "000000000000000100000002");
}

}  // namespace
}  // namespace korvel::protocol
