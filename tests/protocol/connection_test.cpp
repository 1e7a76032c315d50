#include "protocol/connection.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace korvel::protocol {
namespace {

const std::string ROOM = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
const Bytes SECRET(16, 0x5a);
const Fingerprints FINGERPRINTS{"sha-256 AB:CD", "sha-256 EF:01"};
const std::string ID = "00112233445566778899aabbccddeeff";
const std::string SDP_OF_CREATOR = "v=0\r\na=fingerprint:SHA-256 ab:cd\r\n";

// One end as its caller sees it: what it was asked to do, collected.
struct End {
  Connection connection;
  std::deque<Bytes> outbox;
  std::vector<Message> messages;
  std::vector<Rtc> descriptions;
  std::vector<std::string> states;
  int opens = 0;
  std::vector<std::string> closes;

  End(Role role, double now) : connection(role, ROOM, SECRET, now) {}

  void take(ConnectionEffects effects) {
    for (Bytes& frame : effects.send) outbox.push_back(std::move(frame));
    opens += effects.opened;
    for (Message& m : effects.messages) messages.push_back(std::move(m));
    for (Rtc& d : effects.descriptions) descriptions.push_back(std::move(d));
    if (effects.state_change) states.push_back(*effects.state_change);
    if (effects.closed) closes.push_back(*effects.closed);
  }
};

// Delivers every frame either end has to send until neither has any.
void pump(End& a, End& b) {
  while (!a.outbox.empty() || !b.outbox.empty()) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      while (!from->outbox.empty()) {
        Bytes frame = std::move(from->outbox.front());
        from->outbox.pop_front();
        to->take(to->connection.frame(frame));
      }
    }
  }
}

struct Chat {
  End creator{Role::creator, 0};
  End joiner{Role::joiner, 0};

  void open(double now = 1000) {
    creator.take(creator.connection.channel_opened(FINGERPRINTS, now));
    joiner.take(joiner.connection.channel_opened(FINGERPRINTS, now));
    pump(creator, joiner);
  }
};

Bytes encoded(const Message& message) { return *encode(message); }

TEST(Connection, OpensWithOneCodeAndCarriesMessagesInOrder) {
  Chat chat;
  EXPECT_STREQ(chat.creator.connection.state(), "connecting");
  chat.open();
  EXPECT_EQ(chat.creator.opens, 1);
  EXPECT_EQ(chat.joiner.opens, 1);
  EXPECT_STREQ(chat.joiner.connection.state(), "open");
  EXPECT_EQ(chat.creator.connection.sas(), chat.joiner.connection.sas());
  EXPECT_EQ(chat.creator.connection.sas().size(), 6u);
  EXPECT_EQ(chat.creator.connection.remote_fingerprint(), FINGERPRINTS.joiner);
  EXPECT_EQ(chat.joiner.connection.remote_fingerprint(), FINGERPRINTS.creator);
  EXPECT_FALSE(chat.creator.connection.deadline());

  const std::vector<Message> sent = {Text{ID, "A", std::nullopt, 0}, Typing{true}, Text{ID, "C", ID, 30}};
  for (const Message& m : sent) chat.creator.take(chat.creator.connection.send(encoded(m)));
  chat.creator.take(chat.creator.connection.send(Bytes{200, 1}));  // a type from a later version
  pump(chat.creator, chat.joiner);
  EXPECT_EQ(chat.joiner.messages, sent);
  EXPECT_TRUE(chat.joiner.closes.empty());
}

TEST(Connection, PaddingPutsShortMessagesInBlocks) {
  Chat chat;
  chat.open();
  chat.creator.connection.use_padding(true);
  chat.creator.take(chat.creator.connection.send(encode_typing(true)));
  ASSERT_EQ(chat.creator.outbox.size(), 1u);
  EXPECT_EQ(chat.creator.outbox.front().size(), 273u);
  pump(chat.creator, chat.joiner);
  EXPECT_EQ(chat.joiner.messages, (std::vector<Message>{Typing{true}}));
}

TEST(Connection, TimeOutsEndTheChatInTheirPhase) {
  End waiting(Role::creator, 500);
  EXPECT_EQ(waiting.connection.deadline(), 20500);
  waiting.take(waiting.connection.tick(20499));
  EXPECT_TRUE(waiting.closes.empty());
  waiting.take(waiting.connection.tick(20500));
  EXPECT_EQ(waiting.closes, (std::vector<std::string>{"connect-failed"}));

  End securing(Role::joiner, 0);
  securing.take(securing.connection.channel_opened(FINGERPRINTS, 15000));
  EXPECT_STREQ(securing.connection.state(), "securing");
  securing.take(securing.connection.tick(24999));
  EXPECT_TRUE(securing.closes.empty());
  securing.take(securing.connection.tick(25000));
  EXPECT_EQ(securing.closes, (std::vector<std::string>{"handshake-failed"}));
  EXPECT_FALSE(securing.connection.deadline());
}

TEST(Connection, EveryWayToEndHasItsReason) {
  struct Case {
    const char* name;
    std::function<void(Chat&)> happen;
    const char* creator_reason;
  };
  const Case cases[] = {
      {"channel closes before it opened", [](Chat& c) { c.creator.take(c.creator.connection.channel_closed()); },
       "connect-failed"},
      {"channel closes while securing",
       [](Chat& c) {
         c.creator.take(c.creator.connection.channel_opened(FINGERPRINTS, 0));
         c.creator.take(c.creator.connection.channel_closed());
       },
       "peer-left"},
      {"channel closes while open",
       [](Chat& c) {
         c.open();
         c.creator.take(c.creator.connection.channel_closed());
       },
       "peer-left"},
      {"a frame before the channel",
       [](Chat& c) {
         c.creator.take(c.creator.connection.frame(Bytes{1, 1}));
       },
       "handshake-failed"},
      {"a bad frame while securing",
       [](Chat& c) {
         c.creator.take(c.creator.connection.channel_opened(FINGERPRINTS, 0));
         c.creator.take(c.creator.connection.frame(Bytes{9, 9}));
       },
       "handshake-failed"},
      {"a record that doesn't open once open",
       [](Chat& c) {
         c.open();
         c.creator.take(c.creator.connection.frame(Bytes(40, 2)));
       },
       "tampered"},
      {"a message the codec refuses",
       [](Chat& c) {
         c.open();
         c.joiner.take(c.joiner.connection.send(Bytes{3, 7}));
         pump(c.creator, c.joiner);
       },
       "tampered"},
      {"a goodbye that says ended, then the close",
       [](Chat& c) {
         c.open();
         c.joiner.take(c.joiner.connection.send(encoded(Bye{"ended"})));
         pump(c.creator, c.joiner);
         c.creator.take(c.creator.connection.channel_closed());
       },
       "peer-ended"},
      {"a goodbye that says mismatch",
       [](Chat& c) {
         c.open();
         c.joiner.take(c.joiner.connection.send(encoded(Bye{"mismatch"})));
         pump(c.creator, c.joiner);
       },
       "peer-mismatch"},
      {"failed before open", [](Chat& c) { c.creator.take(c.creator.connection.peer_state("failed")); },
       "connect-failed"},
      {"failed once open",
       [](Chat& c) {
         c.open();
         c.creator.take(c.creator.connection.peer_state("failed"));
       },
       "network-lost"},
      {"a renegotiation with another certificate",
       [](Chat& c) {
         c.open();
         c.creator.take(c.creator.connection.send_description(Rtc{"offer", SDP_OF_CREATOR}));
         pump(c.creator, c.joiner);
         c.joiner.take(c.joiner.connection.send_description(Rtc{"answer", "v=0\r\na=fingerprint:sha-256 EF:02\r\n"}));
         pump(c.creator, c.joiner);
       },
       "tampered"},
      {"a goodbye while securing sends nothing",
       [](Chat& c) {
         c.creator.take(c.creator.connection.channel_opened(FINGERPRINTS, 0));
         c.creator.outbox.clear();
         c.creator.take(c.creator.connection.say_goodbye("ended", 0));
         EXPECT_TRUE(c.creator.outbox.empty());
       },
       "you-ended"},
  };
  for (const auto& c : cases) {
    Chat chat;
    c.happen(chat);
    EXPECT_EQ(chat.creator.closes, (std::vector<std::string>{c.creator_reason})) << c.name;
    EXPECT_TRUE(chat.creator.connection.is_closed()) << c.name;
  }
}

TEST(Connection, AGoodbyeWaitsForTheOtherSideToHangUp) {
  for (const char* reason : {"ended", "mismatch"}) {
    std::string own = std::string(reason) == "ended" ? "you-ended" : "mismatch";
    Chat chat;
    chat.open();
    chat.creator.take(chat.creator.connection.say_goodbye(reason, 5000));
    EXPECT_EQ(chat.creator.outbox.size(), 1u);
    chat.creator.take(chat.creator.connection.say_goodbye(reason, 5000));
    EXPECT_EQ(chat.creator.outbox.size(), 1u) << "one BYE only";
    EXPECT_EQ(chat.creator.connection.deadline(), 6500);
    pump(chat.creator, chat.joiner);
    EXPECT_EQ(chat.joiner.closes,
              (std::vector<std::string>{std::string(reason) == "ended" ? "peer-ended" : "peer-mismatch"}));
    // The other side hung up: the channel closes here, and the reason is still this side's own.
    chat.creator.take(chat.creator.connection.channel_closed());
    EXPECT_EQ(chat.creator.closes, (std::vector<std::string>{own}));

    Chat silent;
    silent.open();
    silent.creator.take(silent.creator.connection.say_goodbye(reason, 5000));
    silent.creator.take(silent.creator.connection.tick(6499));
    EXPECT_TRUE(silent.creator.closes.empty());
    silent.creator.take(silent.creator.connection.tick(6500));
    EXPECT_EQ(silent.creator.closes, (std::vector<std::string>{own}));
  }
}

TEST(Connection, RenegotiationDescriptionsWithTheBoundCertificateAreHandedOn) {
  Chat chat;
  chat.open();
  chat.creator.take(chat.creator.connection.send_description(Rtc{"offer", SDP_OF_CREATOR}));
  pump(chat.creator, chat.joiner);
  EXPECT_EQ(chat.joiner.descriptions, (std::vector<Rtc>{Rtc{"offer", SDP_OF_CREATOR}}));
  EXPECT_TRUE(chat.joiner.messages.empty());
  EXPECT_TRUE(chat.joiner.closes.empty());
}

TEST(Connection, StatesAreReportedAndNothingHappensAfterTheClose) {
  Chat chat;
  chat.open();
  chat.creator.take(chat.creator.connection.peer_state("disconnected"));
  chat.creator.take(chat.creator.connection.peer_state("connected"));
  EXPECT_EQ(chat.creator.states, (std::vector<std::string>{"disconnected", "connected"}));
  chat.creator.take(chat.creator.connection.close("you-ended"));
  chat.creator.take(chat.creator.connection.close("tampered"));
  chat.creator.take(chat.creator.connection.send(encode_typing(true)));
  chat.creator.take(chat.creator.connection.frame(Bytes{2, 0, 0}));
  chat.creator.take(chat.creator.connection.peer_state("connected"));
  chat.creator.take(chat.creator.connection.tick(1e9));
  EXPECT_EQ(chat.creator.closes, (std::vector<std::string>{"you-ended"}));
  EXPECT_TRUE(chat.creator.outbox.empty());
  EXPECT_EQ(chat.creator.states.size(), 2u);
  EXPECT_STREQ(chat.creator.connection.state(), "closed");
}

TEST(Connection, FingerprintTextsOfSdp) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"v=0\r\n", ""},
      {"a=fingerprint:SHA-256 ab:cd\r\n", "sha-256 AB:CD"},
      {"a=fingerprint:sha-256 AB:CD\na=fingerprint:  SHA-1   01:02 extra\r\na=fingerprint:sha-256 ab:cd\n",
       "sha-1 01:02,sha-256 AB:CD"},
      {" a=fingerprint:sha-256 AB:CD\r\n", ""},
      {"a=fingerprint:sha-256\r\n", std::nullopt},
  };
  for (const auto& [sdp, text] : cases) {
    auto result = sdp_fingerprint(sdp);
    EXPECT_EQ(result.ok() ? std::optional(*result) : std::nullopt, text) << sdp;
  }
}

}  // namespace
}  // namespace korvel::protocol
