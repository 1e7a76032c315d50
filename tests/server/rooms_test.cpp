/*
 * Drives RoomRegistry through whole conversations by direct calls: members are connected, their
 * JSON text goes to receive, and the returned Outgoing list is compared, often down to exact text
 * and order. The fixture makes this repeatable with counted room ids, a fake ICE list and a fixed
 * t0, so time passes only where a test hands in a later moment. Its pair helper builds on
 * create_room; tests that need other limits build a registry of their own.
 */
#include "rooms.hpp"
#include "random.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::server {
namespace {

using namespace std::chrono_literals;
using Clock = RoomRegistry::Clock;

Json parse(const std::string& text) { return Json::parse(text); }

// A registry with predictable room ids and an ICE list that says whether a relay was asked for.
class RoomsTest : public ::testing::Test {
 protected:
  // Declared before rooms, which is given this limiter when it is constructed. A burst of 100
  // keeps rate limiting out of the tests on this fixture.
  RateLimiter limiter{100, 100};
  // Becomes the last digit of the room id, so a test's first room ends in 0. A value of 10 would
  // make the id one character too long.
  int next_room = 0;
  // A room waits 600 s for a joiner, and three rooms may be open at once.
  RoomRegistry rooms{{600s, 3},
                     limiter,
                     [](bool relay) {
                       return relay ? Json::array({{{"urls", "turn:relay"}}}) : Json::array();
                     },
                     [this] { return "00000000-0000-4000-8000-00000000000" + std::to_string(next_room++); }};
  Clock::time_point t0 = Clock::now();

  std::vector<Outgoing> send(MemberId member, const std::string& text, Clock::time_point at) {
    return rooms.receive(member, text, at);
  }
  std::vector<Outgoing> send(MemberId member, const std::string& text) { return send(member, text, t0); }

  // Connects the creator itself, so callers must not do it first. An error reply has no "roomId",
  // and the lookup then throws and ends the test.
  std::string create_room(MemberId creator, bool relay = false) {
    rooms.connect(creator, "10.0.0.1");
    auto out = send(creator, std::string(R"({"type":"create","relay":)") + (relay ? "true" : "false") + "}");
    EXPECT_EQ(out.size(), 1u);
    return parse(out.at(0).text).at("roomId").get<std::string>();
  }

  // Two answers mean that the join succeeded, one for each side. ASSERT_EQ needs a void function
  // and leaves only this helper, so the calling test runs on after a failure.
  void pair(MemberId creator, MemberId joiner, bool creator_relay = false) {
    std::string room_id = create_room(creator, creator_relay);
    rooms.connect(joiner, "10.0.0.2");
    auto out = send(joiner, R"({"type":"join","roomId":")" + room_id + R"("})");
    ASSERT_EQ(out.size(), 2u);
  }
};

TEST_F(RoomsTest, CreateAnswersWithRoomIdAndIceServersWithoutARelay) {
  rooms.connect(1, "a");
  auto out = send(1, R"({"type":"create","relay":true})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, 1u);
  // The relay asked for comes only with the pairing.
  EXPECT_EQ(out[0].text, R"({"type":"created","roomId":"00000000-0000-4000-8000-000000000000","iceServers":[]})");
  // A creator counts as engaged from the moment its room exists, before anyone has joined.
  EXPECT_EQ(rooms.standing(1), Standing::engaged);
}

TEST_F(RoomsTest, JoinTellsJoinerFirstThenCreator) {
  std::string room_id = create_room(1, /*relay=*/true);
  rooms.connect(2, "b");
  auto out = send(2, R"({"type":"join","roomId":")" + room_id + R"(","relay":false})");
  ASSERT_EQ(out.size(), 2u);
  // The joiner asked for no relay and gets an empty list even though the creator wanted one: each
  // side's list follows its own request.
  EXPECT_EQ(out[0], (Outgoing{2, R"({"type":"joined","iceServers":[]})"}));
  // The creator asked for a relay, so its list comes with the pairing.
  EXPECT_EQ(out[1], (Outgoing{1, R"({"type":"peer-joined","iceServers":[{"urls":"turn:relay"}]})"}));
}

TEST_F(RoomsTest, PeerJoinedCarriesNoListWhenNothingChanges) {
  std::string room_id = create_room(1);
  rooms.connect(2, "b");
  auto out = send(2, R"({"type":"join","roomId":")" + room_id + R"("})");
  ASSERT_EQ(out.size(), 2u);
  // The key is absent, not empty: the creator already received its empty list with "created".
  EXPECT_EQ(out[1].text, R"({"type":"peer-joined"})");
}

TEST_F(RoomsTest, JoinRefusalsAreUnavailable) {
  std::string room_id = create_room(1);
  rooms.connect(2, "b");
  ASSERT_EQ(send(2, R"({"type":"join","roomId":")" + room_id + R"("})").size(), 2u);

  // All four causes give the same reply, so a joiner cannot tell a taken room from one that never
  // existed.
  const std::string unavailable = R"({"type":"error","code":"unavailable"})";
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"already paired", R"({"type":"join","roomId":")" + room_id + R"("})"},
      {"unknown room", R"({"type":"join","roomId":"00000000-0000-4000-8000-0000000000ff"})"},
      {"no room id", R"({"type":"join"})"},
      {"room id not text", R"({"type":"join","roomId":42})"},
  };
  // Each case gets a new member, so no result depends on what an earlier refusal left behind.
  MemberId member = 10;
  for (const auto& c : cases) {
    rooms.connect(member, "c");
    auto out = send(member, c.message);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0], (Outgoing{member, unavailable})) << c.name;
    ++member;
  }
}

TEST_F(RoomsTest, SignalsPassUnchangedBothWaysOnlyWhenPaired) {
  rooms.connect(1, "a");
  send(1, R"({"type":"create"})");
  // Nobody to pass it to yet.
  EXPECT_TRUE(send(1, R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":"v=0"}}})").empty());

  rooms.connect(2, "b");
  send(2, R"({"type":"join","roomId":"00000000-0000-4000-8000-000000000000"})");
  // The keys are deliberately out of alphabetical order and one value is null. Comparing the whole
  // text would reveal a signal that was sorted, reformatted or stripped on its way.
  auto out = send(1, R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":"v=0\r\n"},"zeta":1.5,"alpha":null}})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(
      out[0],
      (Outgoing{2, R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":"v=0\r\n"},"zeta":1.5,"alpha":null}})"}));
  out = send(2, R"({"type":"signal","signal":{"candidate":{"candidate":"x","sdpMid":"0"}}})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, 1u);

  // A signal has to be a JSON object. Anything else is dropped without an error reply, even
  // between paired members.
  for (const char* bad : {R"({"type":"signal"})", R"({"type":"signal","signal":"text"})",
                          R"({"type":"signal","signal":[1]})", R"({"type":"signal","signal":null})"}) {
    EXPECT_TRUE(send(1, bad).empty()) << bad;
  }
}

TEST_F(RoomsTest, MalformedAndOutOfPhaseMessagesAreIgnored) {
  rooms.connect(1, "a");
  // Covers broken JSON, JSON that is not an object, a missing or non-text type, an unknown type,
  // and "joined", which only the server sends. All are met with silence, not an error.
  for (const char* text : {"", "not json", "42", "\"create\"", "null", "[]", R"({"type":5})", R"({"kind":"create"})",
                           R"({"type":"hello"})", R"({"type":"joined"})", "{\"type\":\"create\"",
                           "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"}) {
    EXPECT_TRUE(send(1, text).empty()) << text;
  }
  // A NUL byte does not end a message early.
  EXPECT_TRUE(send(1, std::string("{\"type\":\"create\"}\0[", 19)).empty());
  std::string room_id = create_room(5);
  // A creator cannot create again, nor join (its own or another) room.
  EXPECT_TRUE(send(5, R"({"type":"create"})").empty());
  EXPECT_TRUE(send(5, R"({"type":"join","roomId":")" + room_id + R"("})").empty());
  // Messages from members the registry never saw change nothing.
  EXPECT_TRUE(send(99, R"({"type":"create"})").empty());
}

TEST_F(RoomsTest, DeeplyNestedSignalIsRefusedBeforeParsing) {
  // Paired first, so that an empty answer below means the signal was refused and not merely that
  // nobody was there to get it.
  pair(1, 2);
  // The brackets balance, so the text is valid JSON and its depth is the only ground for refusing
  // it.
  std::string deep = R"({"type":"signal","signal":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(send(1, deep).empty());
  EXPECT_FALSE(parse_client_message(deep).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_client_message(R"({"a":")" + std::string(100, '[') + R"("})").has_value());
}

TEST_F(RoomsTest, ASenderPastItsSignalBudgetIsCutOffAndItsPartnerToldItLeft) {
  RateLimiter roomy{100, 100};
  // The inner braces set each member's budget: 5 signals, 400 bytes in total and 100 bytes for one
  // description.
  RoomRegistry small{{600s, 10, {5, 400, 100}}, roomy, [](bool) { return Json::array(); }, random_uuid_v4};
  // Each list crosses one limit with its last signal: a sixth signal; 300 and then 100 letters,
  // which reach 400 bytes before the JSON around them is counted; a description of 101 bytes.
  struct Case {
    const char* name;
    std::vector<std::string> signals;  // the last one goes past the budget
  } cases[] = {
      {"too many", std::vector<std::string>(6, R"({"type":"signal","signal":{"candidate":{}}})")},
      {"too many bytes",
       {R"({"type":"signal","signal":{"x":")" + std::string(300, 'a') + R"("}})",
        R"({"type":"signal","signal":{"x":")" + std::string(100, 'a') + R"("}})"}},
      {"a description too large",
       {R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":")" + std::string(101, 'v') + R"("}}})"}},
  };
  MemberId next = 1;
  for (const auto& c : cases) {
    // Creators are never disconnected here and stay finished in the registry, so every case needs
    // two unused ids.
    MemberId creator = next++, joiner = next++;
    small.connect(creator, "10.0.0.1");
    small.connect(joiner, "10.0.0.2");
    auto created = small.receive(creator, R"({"type":"create"})", t0);
    std::string room_id = parse(created.at(0).text).at("roomId");
    ASSERT_EQ(small.receive(joiner, R"({"type":"join","roomId":")" + room_id + R"("})", t0).size(), 2u);
    // Sends all but the last signal, each of which must reach the joiner. The case with a single
    // signal skips this loop.
    for (std::size_t i = 0; i + 1 < c.signals.size(); ++i)
      EXPECT_EQ(small.receive(creator, c.signals[i], t0).at(0).to, joiner) << c.name << " " << i;
    // The signal that crosses the limit is not passed on. The sender learns the reason first, then
    // the partner hears only that it left.
    EXPECT_EQ(small.receive(creator, c.signals.back(), t0),
              (std::vector<Outgoing>{{creator, R"({"type":"error","code":"signal-limit"})"},
                                     {joiner, R"({"type":"peer-left"})"}}))
        << c.name;
    EXPECT_EQ(small.standing(creator), Standing::finished) << c.name;
    EXPECT_EQ(small.standing(joiner), Standing::finished) << c.name;
    // Nothing more passes, and the partner's leaving later tells no one.
    EXPECT_TRUE(small.receive(creator, R"({"type":"signal","signal":{}})", t0).empty()) << c.name;
    EXPECT_TRUE(small.receive(joiner, R"({"type":"signal","signal":{}})", t0).empty()) << c.name;
    EXPECT_TRUE(small.disconnect(joiner).empty()) << c.name;
  }
  // The creators are still connected, so it was the cut-off that closed these rooms, not anyone's
  // departure.
  EXPECT_EQ(small.open_rooms(), 0u);
  // The budget is each member's own: a partner near its limit does not spend the other's.
  small.connect(100, "10.0.0.1");
  small.connect(101, "10.0.0.2");
  std::string room_id = parse(small.receive(100, R"({"type":"create"})", t0).at(0).text).at("roomId");
  small.receive(101, R"({"type":"join","roomId":")" + room_id + R"("})", t0);
  // Ten signals cross this room, five each way. A budget counted per room would have stopped the
  // sixth.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(small.receive(100, R"({"type":"signal","signal":{}})", t0).at(0).to, 101u) << i;
    EXPECT_EQ(small.receive(101, R"({"type":"signal","signal":{}})", t0).at(0).to, 100u) << i;
  }
}

TEST_F(RoomsTest, StandingFollowsTheChat) {
  EXPECT_EQ(rooms.standing(1), Standing::unknown);
  rooms.connect(1, "10.0.0.1");
  EXPECT_EQ(rooms.standing(1), Standing::idle);
  // A refused request leaves the member free to ask again.
  rooms.connect(2, "10.0.0.2");
  send(2, R"({"type":"join","roomId":"00000000-0000-4000-8000-000000000099"})");
  EXPECT_EQ(rooms.standing(2), Standing::idle);
  pair(3, 4);
  EXPECT_EQ(rooms.standing(3), Standing::engaged);
  EXPECT_EQ(rooms.standing(4), Standing::engaged);
  // The two sides end differently: the partner left behind is finished but still known, while the
  // one that disconnected is forgotten.
  rooms.disconnect(4);
  EXPECT_EQ(rooms.standing(3), Standing::finished);
  EXPECT_EQ(rooms.standing(4), Standing::unknown);
  create_room(5);
  // The room was created at t0 with 600 s to wait, so this sweep closes it and its creator ends up
  // finished.
  rooms.expire(t0 + 601s);
  EXPECT_EQ(rooms.standing(5), Standing::finished);
}

TEST_F(RoomsTest, LeavingTellsThePartnerOnce) {
  pair(1, 2);
  auto out = rooms.disconnect(2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Outgoing{1, R"({"type":"peer-left"})"}));
  // The survivor's later signals go nowhere, and its own leaving tells no one.
  EXPECT_TRUE(send(1, R"({"type":"signal","signal":{}})").empty());
  // The survivor remains a member until it disconnects too; only then does the count below reach
  // zero.
  EXPECT_TRUE(rooms.disconnect(1).empty());
  EXPECT_EQ(rooms.open_rooms(), 0u);
  EXPECT_EQ(rooms.members(), 0u);
}

TEST_F(RoomsTest, RoomOfADepartedCreatorCannotBeJoined) {
  std::string room_id = create_room(1);
  // Nobody had joined, so there is no one to tell, but the room must still go with its creator.
  EXPECT_TRUE(rooms.disconnect(1).empty());
  rooms.connect(2, "b");
  auto out = send(2, R"({"type":"join","roomId":")" + room_id + R"("})");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, R"({"type":"error","code":"unavailable"})");
}

TEST_F(RoomsTest, WaitingRoomExpires) {
  std::string room_id = create_room(1);
  EXPECT_EQ(rooms.next_expiry(), t0 + 600s);
  EXPECT_TRUE(rooms.expire(t0 + 599s).empty());
  // A join one instant too late is refused even before the sweep runs.
  rooms.connect(2, "b");
  // The deadline itself is already too late: at exactly 600 s the join fails. The refusal leaves
  // the room in place, so the sweep below still has a creator to notify.
  EXPECT_EQ(send(2, R"({"type":"join","roomId":")" + room_id + R"("})", t0 + 600s).at(0).text,
            R"({"type":"error","code":"unavailable"})");
  auto out = rooms.expire(t0 + 600s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Outgoing{1, R"({"type":"error","code":"expired"})"}));
  EXPECT_EQ(rooms.open_rooms(), 0u);
  // With no room waiting there is no next deadline, which shows as an empty optional and not as
  // some far-off time.
  EXPECT_FALSE(rooms.next_expiry().has_value());
}

TEST_F(RoomsTest, PairedRoomNeverExpires) {
  pair(1, 2);
  // Far beyond the 600 s a room may wait. An empty result alone would not prove that the room
  // survived, so a signal is sent through it as well.
  EXPECT_TRUE(rooms.expire(t0 + 10000s).empty());
  EXPECT_EQ(send(1, R"({"type":"signal","signal":{}})", t0 + 10000s).size(), 1u);
}

TEST_F(RoomsTest, RoomsStopWaitingOnceTheyPairOrClose) {
  // Nothing is kept for them until their deadline: with rooms coming and going fast, that
  // grew with every pairing for ten minutes.
  pair(1, 2);
  EXPECT_FALSE(rooms.next_expiry().has_value());
  create_room(3);
  EXPECT_TRUE(rooms.next_expiry().has_value());
  // A waiting room that closes takes its deadline with it, just as pairing did above.
  rooms.disconnect(3);
  EXPECT_FALSE(rooms.next_expiry().has_value());
}

TEST_F(RoomsTest, FullServerIsBusyUntilARoomCloses) {
  create_room(1);
  create_room(2);
  create_room(3);
  rooms.connect(4, "d");
  // The fixture allows three rooms, so the fourth is refused. Member 4 stays connected and can
  // repeat its request once member 1 has left.
  EXPECT_EQ(send(4, R"({"type":"create"})").at(0).text, R"({"type":"error","code":"busy"})");
  rooms.disconnect(1);
  EXPECT_EQ(parse(send(4, R"({"type":"create"})").at(0).text).at("type"), "created");
}

TEST(RoomsRateLimit, OneAddressStartingTooManyChatsIsRateLimited) {
  // Two starts at once, then one more per minute. The limit of 100 rooms below is never reached,
  // so "busy" cannot hide the result.
  RateLimiter limiter{2, 1};
  RoomRegistry rooms{{600s, 100}, limiter, [](bool) { return Json::array(); }, random_uuid_v4};
  auto now = RoomRegistry::Clock::now();
  // Three members share one address, because the allowance belongs to the address and not to the
  // member.
  for (MemberId id = 1; id <= 3; ++id) rooms.connect(id, "203.0.113.7");
  rooms.connect(4, "198.51.100.1");
  EXPECT_EQ(Json::parse(rooms.receive(1, R"({"type":"create"})", now).at(0).text).at("type"), "created");
  // A failed join costs a token as well. With the create before it, both are spent, which is why
  // member 3 is refused next.
  EXPECT_EQ(Json::parse(rooms.receive(2, R"({"type":"join","roomId":"x"})", now).at(0).text).at("code"), "unavailable");
  EXPECT_EQ(rooms.receive(3, R"({"type":"create"})", now).at(0).text, R"({"type":"error","code":"rate-limited"})");
  // Another network is not affected, and the first one recovers with time.
  EXPECT_EQ(Json::parse(rooms.receive(4, R"({"type":"create"})", now).at(0).text).at("type"), "created");
  // After 61 s at one token a minute, just over one token is back, enough for a single start.
  EXPECT_EQ(Json::parse(rooms.receive(3, R"({"type":"create"})", now + 61s).at(0).text).at("type"), "created");
}

}  // namespace
}  // namespace korvel::server
