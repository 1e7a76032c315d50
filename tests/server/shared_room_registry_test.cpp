/*
 * Checks how one instance of a room registry shares chats with other instances through Redis, with
 * no Redis running. The registry does no input or output of its own: its calls return commands for
 * Redis and messages for members, and the test compares these word for word. The test then plays
 * Redis, giving a reply to answered under the command's ticket, or passing text from the
 * instance's channel to heard. Time is an argument as well, so waits of minutes are reached by
 * adding to t0. Most tests enroll the instance first, since new chats are refused until then.
 */
#include "shared_room_registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::server {
namespace {

using namespace std::chrono_literals;
using Clock = SharedRoomRegistry::Clock;
using Words = std::vector<std::string>;
using Kind = RedisReply::Kind;

const std::string busy = R"({"type":"error","code":"busy"})";
const std::string peer_left = R"({"type":"peer-left"})";

// Builds the list replies of the join, close and dead scripts. For join and close the first word
// is the verdict, and an address may follow.
RedisReply texts(std::vector<std::string> words) {
  std::vector<RedisReply> elements;
  for (auto& word : words) elements.push_back(RedisReply::string(std::move(word)));
  return RedisReply::list(std::move(elements));
}

std::string sha(Script id) { return redis_script(id).sha1; }

// An instance named "a1" with predictable room ids, an ICE list that says whether a relay was
// asked for, and Redis played by the test.
class SharedRoomsTest : public ::testing::Test {
 protected:
  int next_room = 0;
  // Several of these settings reappear in the expected commands: 600s as "600000" in the create
  // script, 3, 20 and 10 as its last arguments, and 10000ms as the lifetime of the alive key.
  SharedRoomRegistry rooms{{"a1", 600s, 3, 20, 10, false, "s3cret", 10000ms, 2000ms, 2000ms},
                           [](bool relay) {
                             return relay ? Json::array({{{"urls", "turn:relay"}}}) : Json::array();
                           },
                           [this] { return room(next_room++); }};
  // One fixed start for the whole test, so each deadline can be worked out exactly from it.
  Clock::time_point t0 = Clock::now();

  // Room ids must have the full length of a UUID, so n has to stay within 0 to 9.
  static std::string room(int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); }

  // Connects and enrolls; `was_alive` is what Redis says of this instance's alive key.
  SharedEffects enroll(bool was_alive = true, RedisReply paired = RedisReply::list({})) {
    // The enroll command comes last, after one SCRIPT LOAD for each script, which is why the loop
    // stops one short. Its reply has three parts: whether the alive key was still there, a key
    // text, and a list of room id and joiner address for joins this instance may have missed.
    SharedEffects effects = rooms.connected(t0);
    EXPECT_EQ(effects.commands.size(), redis_scripts().size() + 1);
    for (std::size_t i = 0; i + 1 < effects.commands.size(); ++i)
      rooms.answered(effects.commands[i].ticket, RedisReply::string("sha"), t0);
    return rooms.answered(effects.commands.back().ticket,
                          RedisReply::list({RedisReply::number(was_alive ? 1 : 0), RedisReply::string("k3y"), paired}),
                          t0);
  }

  SharedEffects send(MemberId member, const std::string& text) { return rooms.receive(member, text, t0); }

  // One command asked of Redis, with the answer the test then gives it.
  RedisCommand only_command(const SharedEffects& effects) {
    EXPECT_EQ(effects.commands.size(), 1u);
    EXPECT_TRUE(effects.messages.empty());
    // EXPECT does not end the function, and ASSERT cannot be used where a value is returned, so an
    // empty command stands in rather than an index past the end.
    return effects.commands.empty() ? RedisCommand{} : effects.commands[0];
  }

  // A creator with its room made; returns the room id.
  std::string create_room(MemberId creator, bool relay = false) {
    rooms.connect(creator, "10.0.0.1");
    auto ask = only_command(send(creator, std::string(R"({"type":"create","relay":)") + (relay ? "true}" : "false}")));
    auto out = rooms.answered(ask.ticket, RedisReply::string("created"), t0);
    EXPECT_EQ(out.messages.size(), 1u);
    // Words 0 to 2 are EVALSHA, the hash and the key count "4", and words 3 to 6 are the keys, so
    // word 7 is the first argument, the room id.
    return ask.words.at(7);
  }

  // A joiner on this instance paired with `creator`, an address anywhere.
  void join_room(MemberId joiner, const std::string& creator) {
    rooms.connect(joiner, "10.0.0.2");
    // The id can be room(0) each time, because the reply below, and not the id, decides who the
    // partner is.
    auto ask = only_command(send(joiner, R"({"type":"join","roomId":")" + room(0) + R"("})"));
    auto out = rooms.answered(ask.ticket, texts({"joined", creator}), t0);
    ASSERT_EQ(out.messages.size(), 1u);
    ASSERT_EQ(out.messages[0].text, R"({"type":"joined","iceServers":[]})");
  }
};

TEST_F(SharedRoomsTest, ConnectingLoadsEveryScriptThenEnrollsThisInstance) {
  SharedEffects effects = rooms.connected(t0);
  // Five scripts to load and one enroll command.
  ASSERT_EQ(effects.commands.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(effects.commands[i].words, (Words{"SCRIPT", "LOAD", redis_scripts()[i].text}));
  EXPECT_EQ(effects.commands[5].words,
            (Words{"EVALSHA", sha(Script::enroll), "4", "korvel:alive:a1", "korvel:instances", "korvel:rooms:a1",
                   "korvel:rate-key", "a1", "10000", "s3cret", "60000", "0"}));
  EXPECT_EQ(rooms.channel(), "korvel:to:a1");
  // Asking is not enough: the instance counts as enrolled once the enroll script has answered. The
  // enroll helper calls connected anew and answers that second set of commands.
  EXPECT_FALSE(rooms.enrolled());
  enroll();
  EXPECT_TRUE(rooms.enrolled());
}

TEST_F(SharedRoomsTest, WithoutRedisNewChatsAreBusyAndNothingIsAsked) {
  rooms.connect(1, "10.0.0.1");
  for (const char* request :
       {R"({"type":"create"})", R"({"type":"join","roomId":"00000000-0000-4000-8000-000000000000"})"}) {
    auto out = send(1, request);
    EXPECT_TRUE(out.commands.empty()) << request;
    EXPECT_EQ(out.messages, (std::vector<Outgoing>{{1, busy}})) << request;
  }
  enroll();
  // Losing the connection must bring back the same refusal as never having had one.
  rooms.lost();
  auto out = send(1, R"({"type":"create"})");
  EXPECT_TRUE(out.commands.empty());
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{1, busy}}));
}

TEST_F(SharedRoomsTest, CreateRunsOneScriptAndAnswersWithTheRoom) {
  enroll();
  rooms.connect(1, "10.0.0.1");
  auto ask = only_command(send(1, R"({"type":"create","relay":true})"));
  ASSERT_EQ(ask.words.size(), 14u);
  EXPECT_EQ(Words(ask.words.begin(), ask.words.begin() + 4),
            (Words{"EVALSHA", sha(Script::create), "4", "korvel:room:" + room(0)}));
  // Word 4, the rate bucket, is skipped here because its name holds a hash, which the next test
  // looks at.
  EXPECT_EQ(Words(ask.words.begin() + 5, ask.words.end()),
            (Words{"korvel:instances", "korvel:rooms:a1", room(0), "a1:1", "600000", "60000", "3", "20", "10"}));
  auto out = rooms.answered(ask.ticket, RedisReply::string("created"), t0);
  // The relay asked for comes only with the pairing.
  EXPECT_EQ(out.messages,
            (std::vector<Outgoing>{{1, R"({"type":"created","roomId":")" + room(0) + R"(","iceServers":[]})"}}));
  EXPECT_EQ(rooms.standing(1), Standing::engaged);
  EXPECT_TRUE(out.commands.empty());
  EXPECT_EQ(rooms.open_rooms(), 1u);
}

TEST_F(SharedRoomsTest, RateBucketsAreNamedByAKeyedHashOfTheAddress) {
  enroll();
  // Returns word 4 of the create command, the second of its four keys. Each call needs a new
  // member, as the request is left unanswered.
  auto bucket = [&](MemberId member, const std::string& address) {
    rooms.connect(member, address);
    return only_command(send(member, R"({"type":"create"})")).words.at(4);
  };
  std::string first = bucket(1, "203.0.113.7");
  // The prefix is followed by 32 characters of hash, and the address itself must not show in the
  // name.
  EXPECT_EQ(first.size(), std::string("korvel:rate:").size() + 32) << first;
  EXPECT_EQ(first.find("203.0.113"), std::string::npos);
  EXPECT_EQ(bucket(2, "203.0.113.7"), first);
  EXPECT_NE(bucket(3, "203.0.113.8"), first);

  // The one setting that differs from the fixture is the flag before "s3cret". When it is true,
  // the bucket is named by the plain address.
  SharedRoomRegistry logging{{"a1", 600s, 3, 20, 10, true, "s3cret", 10000ms, 2000ms, 2000ms},
                             [](bool) { return Json::array(); },
                             [] { return room(0); }};
  auto start = logging.connected(t0);
  // Just the last command is answered, which shows that enrolling does not wait for the script
  // loads to be confirmed.
  logging.answered(start.commands.back().ticket,
                   RedisReply::list({RedisReply::number(1), RedisReply::string("k3y"), RedisReply::list({})}), t0);
  logging.connect(1, "203.0.113.7");
  EXPECT_EQ(logging.receive(1, R"({"type":"create"})", t0).commands.at(0).words.at(4), "korvel:rate:203.0.113.7");
}

TEST_F(SharedRoomsTest, CreateRefusalsAsATable) {
  enroll();
  // The member sees a plain busy both for a full service and for a Redis failure. The fault text
  // is for the operator and keeps just the first word of the Redis error, here "OOM". A lost
  // connection reports no fault.
  struct Case {
    const char* name;
    RedisReply reply;
    std::string message;
    std::string fault;
  } cases[] = {
      {"rate limit", RedisReply::string("rate-limited"), R"({"type":"error","code":"rate-limited"})", ""},
      {"capacity", RedisReply::string("busy"), busy, ""},
      {"Redis error", RedisReply::failure("OOM command not allowed when used memory > 'maxmemory'"), busy,
       "Redis refused a new room: OOM"},
      {"connection lost", RedisReply::gone(), busy, ""},
  };
  MemberId member = 1;
  for (const auto& c : cases) {
    rooms.connect(member, "10.0.0.9");
    auto ask = only_command(send(member, R"({"type":"create"})"));
    auto out = rooms.answered(ask.ticket, c.reply, t0);
    EXPECT_EQ(out.messages, (std::vector<Outgoing>{{member, c.message}})) << c.name;
    EXPECT_EQ(out.fault, c.fault) << c.name;
    // The member may ask again.
    EXPECT_EQ(send(member, R"({"type":"create"})").commands.size(), 1u) << c.name;
    // The second request above stays unanswered, so the next case starts with a new member.
    ++member;
  }
  EXPECT_EQ(rooms.open_rooms(), 0u);
}

TEST_F(SharedRoomsTest, ATakenRoomIdIsDrawnAgainAFewTimes) {
  enroll();
  rooms.connect(1, "10.0.0.1");
  auto ask = only_command(send(1, R"({"type":"create"})"));
  // Room 0 was drawn by the request itself, and the loop answers "taken" twice to get rooms 1 and
  // 2. The third "taken", after the loop, ends in busy, so there are three draws in all.
  for (int attempt = 1; attempt < 3; ++attempt) {
    ask = only_command(rooms.answered(ask.ticket, RedisReply::string("taken"), t0));
    EXPECT_EQ(ask.words.at(3), "korvel:room:" + room(attempt));
  }
  auto out = rooms.answered(ask.ticket, RedisReply::string("taken"), t0);
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{1, busy}}));
}

TEST_F(SharedRoomsTest, JoinPairsWithACreatorElsewhereAndSignalsGoThroughItsChannel) {
  enroll();
  rooms.connect(2, "10.0.0.2");
  auto ask = only_command(send(2, R"({"type":"join","roomId":")" + room(0) + R"(","relay":true})"));
  // Word 4 is compared with itself because the bucket name is a hash; the other words are fixed.
  EXPECT_EQ(ask.words, (Words{"EVALSHA", sha(Script::join), "2", "korvel:room:" + room(0), ask.words[4], room(0),
                              "a1:2", "20", "10"}));
  auto out = rooms.answered(ask.ticket, texts({"joined", "b7:5"}), t0);
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{2, R"({"type":"joined","iceServers":[{"urls":"turn:relay"}]})"}}));

  // The envelope names the receiving member, then the sender's full address, then the message. The
  // odd "z" and the escaped line break must come through exactly as the sender wrote them.
  EXPECT_EQ(
      only_command(send(2, R"({"type":"signal","signal":{"sdp":{"type":"answer","sdp":"v=0\r\n"},"z":1}})")).words,
      (Words{"PUBLISH", "korvel:to:b7",
             R"(S 5 a1:2 {"type":"signal","signal":{"sdp":{"type":"answer","sdp":"v=0\r\n"},"z":1}})"}));
  // In the other direction the leading 2 is a member here, and b7:5 has to match the partner
  // recorded from the join reply.
  out = rooms.heard(R"(S 2 b7:5 {"type":"signal","signal":{"candidate":{}}})");
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{2, R"({"type":"signal","signal":{"candidate":{}}})"}}));
  // Only the partner is heard.
  EXPECT_TRUE(rooms.heard(R"(S 2 b7:6 {"type":"signal","signal":{}})").messages.empty());
  EXPECT_TRUE(rooms.heard("L 2 c9:5").messages.empty());
  // "L" is the news that a partner left. It finishes member 2 for good.
  EXPECT_EQ(rooms.heard("L 2 b7:5").messages, (std::vector<Outgoing>{{2, peer_left}}));
  // Finished: its signals go nowhere.
  EXPECT_TRUE(send(2, R"({"type":"signal","signal":{}})").commands.empty());
}

TEST_F(SharedRoomsTest, JoinRefusalsAsATable) {
  enroll();
  struct Case {
    const char* name;
    std::string request;
    std::optional<RedisReply> reply;  // none: refused before Redis is asked
    std::string code;
  } cases[] = {
      {"no room id", R"({"type":"join"})", std::nullopt, "unavailable"},
      {"room id not text", R"({"type":"join","roomId":7})", std::nullopt, "unavailable"},
      {"not a room id", R"({"type":"join","roomId":"korvel:alive:a1"})", std::nullopt, "unavailable"},
      {"upper case", R"({"type":"join","roomId":"00000000-0000-4000-8000-00000000000A"})", std::nullopt, "unavailable"},
      {"unknown or used", R"({"type":"join","roomId":")" + room(0) + R"("})", texts({"unavailable"}), "unavailable"},
      {"rate limit", R"({"type":"join","roomId":")" + room(0) + R"("})", texts({"rate-limited"}), "rate-limited"},
      {"connection lost", R"({"type":"join","roomId":")" + room(0) + R"("})", RedisReply::gone(), "busy"},
  };
  MemberId member = 1;
  for (const auto& c : cases) {
    rooms.connect(member, "10.0.0.9");
    SharedEffects out = send(member, c.request);
    // Rows without a reply must have their error already, with no command sent. The other rows go
    // through only_command, which also checks that no message was sent before Redis answered.
    if (c.reply) out = rooms.answered(only_command(out).ticket, *c.reply, t0);
    EXPECT_TRUE(out.commands.empty()) << c.name;
    EXPECT_EQ(out.messages, (std::vector<Outgoing>{{member, R"({"type":"error","code":")" + c.code + R"("})"}}))
        << c.name;
    ++member;
  }
}

TEST_F(SharedRoomsTest, NewsForAJoinerWaitsUntilItsJoinedHasGone) {
  enroll();
  rooms.connect(2, "10.0.0.2");
  auto ask = only_command(send(2, R"({"type":"join","roomId":")" + room(0) + R"("})"));
  // The partner's news can overtake the answer to the join. At this point the registry cannot tell
  // partner from stranger, so it holds the news and sends nothing.
  EXPECT_TRUE(rooms.heard(R"(S 2 b7:5 {"type":"signal","signal":{"n":1}})").messages.empty());
  EXPECT_TRUE(rooms.heard(R"(S 2 b7:8 {"type":"signal","signal":{"stranger":1}})").messages.empty());
  EXPECT_TRUE(rooms.heard("L 2 b7:5").messages.empty());
  // The answer names b7:5, so the news held from b7:8 is dropped. The rest follows in the order it
  // came, after the joined message, since a client must not get a signal before it knows it is
  // paired.
  auto out = rooms.answered(ask.ticket, texts({"joined", "b7:5"}), t0);
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{2, R"({"type":"joined","iceServers":[]})"},
                                                 {2, R"({"type":"signal","signal":{"n":1}})"},
                                                 {2, peer_left}}));
}

TEST_F(SharedRoomsTest, CreatorHearsOfItsJoinerAndTheirLeaving) {
  enroll();
  // The relay wish is given at creation but takes effect at the pairing, where peer-joined carries
  // the relay's entry.
  std::string room_id = create_room(1, /*relay=*/true);
  // Pairing news for another room, or another member, changes nothing.
  EXPECT_TRUE(rooms.heard("P 1 b7:4 " + room(5)).messages.empty());
  EXPECT_TRUE(rooms.heard("P 9 b7:4 " + room_id).messages.empty());
  auto out = rooms.heard("P 1 b7:4 " + room_id);
  EXPECT_EQ(out.messages,
            (std::vector<Outgoing>{{1, R"({"type":"peer-joined","iceServers":[{"urls":"turn:relay"}]})"}}));
  EXPECT_EQ(only_command(send(1, R"({"type":"signal","signal":{"sdp":{}}})")).words,
            (Words{"PUBLISH", "korvel:to:b7", R"(S 4 a1:1 {"type":"signal","signal":{"sdp":{}}})"}));
  // Two things follow from the joiner's leaving: the creator is told, and its room is taken out of
  // this instance's set. Clean-up commands like this one are expected with ticket 0.
  out = rooms.heard("L 1 b7:4");
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{1, peer_left}}));
  // The room no longer counts against the capacity.
  EXPECT_EQ(out.commands, (std::vector<RedisCommand>{{{"SREM", "korvel:rooms:a1", room_id}, 0}}));
  EXPECT_EQ(rooms.open_rooms(), 0u);
}

TEST_F(SharedRoomsTest, ASenderPastItsSignalBudgetIsCutOffAndItsPartnerToldItLeft) {
  // The extra group at the end sets the signal limits. Its first number, 3, is how many signals a
  // member may send here, and its last, 100, is the longest description allowed.
  SharedRoomRegistry small{{"a1", 600s, 3, 20, 10, false, "s3cret", 10000ms, 2000ms, 2000ms, {3, 10000, 100}},
                           [](bool) { return Json::array(); },
                           [] { return room(0); }};
  auto start = small.connected(t0);
  small.answered(start.commands.back().ticket,
                 RedisReply::list({RedisReply::number(1), RedisReply::string("k3y"), RedisReply::list({})}), t0);
  // A joiner here paired with a creator elsewhere.
  small.connect(2, "10.0.0.2");
  auto ask = small.receive(2, R"({"type":"join","roomId":")" + room(0) + R"("})", t0).commands.at(0);
  small.answered(ask.ticket, texts({"joined", "b7:5"}), t0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(small.receive(2, R"({"type":"signal","signal":{"candidate":{}}})", t0).commands.size(), 1u) << i;
  // The fourth signal is over the budget of 3. The sender gets the error, and the partner's
  // instance is told of a leaving instead of being passed the signal.
  auto out = small.receive(2, R"({"type":"signal","signal":{"candidate":{}}})", t0);
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{2, R"({"type":"error","code":"signal-limit"})"}}));
  EXPECT_EQ(out.commands, (std::vector<RedisCommand>{{{"PUBLISH", "korvel:to:b7", "L 5 a1:2"}, 0}}));
  EXPECT_EQ(small.standing(2), Standing::finished);
  EXPECT_TRUE(small.receive(2, R"({"type":"signal","signal":{}})", t0).commands.empty());
  // The partner was told at the cut-off, so the disconnect must not send the notice a second time.
  EXPECT_TRUE(small.disconnect(2).commands.empty());

  // On one instance the partner hears at once; a description past the size cap counts the same.
  small.connect(3, "10.0.0.1");
  auto made = small.receive(3, R"({"type":"create"})", t0).commands.at(0);
  small.answered(made.ticket, RedisReply::string("created"), t0);
  // The pairing news for the creator may come before the joiner's own answer, and here even before
  // member 4 connects.
  small.heard("P 3 a1:4 " + room(0));
  small.connect(4, "10.0.0.2");
  auto joined = small.receive(4, R"({"type":"join","roomId":")" + room(0) + R"("})", t0).commands.at(0);
  small.answered(joined.ticket, texts({"joined", "a1:3"}), t0);
  // A description of 101 characters is one over the cap of 100, so the very first signal of member
  // 3 is enough to cut it off.
  out = small.receive(
      3, R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":")" + std::string(101, 'v') + R"("}}})", t0);
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{3, R"({"type":"error","code":"signal-limit"})"}, {4, peer_left}}));
  EXPECT_EQ(small.standing(3), Standing::finished);
  EXPECT_EQ(small.standing(4), Standing::finished);
}

TEST_F(SharedRoomsTest, TwoMembersOnThisInstanceTalkWithoutRedis) {
  enroll();
  std::string room_id = create_room(1);
  join_room(2, "a1:1");
  // The join script told this instance's own channel.
  EXPECT_EQ(rooms.heard("P 1 a1:2 " + room_id).messages, (std::vector<Outgoing>{{1, R"({"type":"peer-joined"})"}}));
  // Both addresses start with "a1:", so the signal becomes a direct message with nothing
  // published.
  auto out = send(1, R"({"type":"signal","signal":{"a":1}})");
  EXPECT_TRUE(out.commands.empty());
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{2, R"({"type":"signal","signal":{"a":1}})"}}));
  // It is the joiner who leaves, yet the creator's room still has to be taken out of the set.
  out = rooms.disconnect(2);
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{1, peer_left}}));
  EXPECT_EQ(out.commands, (std::vector<RedisCommand>{{{"SREM", "korvel:rooms:a1", room_id}, 0}}));
}

TEST_F(SharedRoomsTest, LeavingTellsRedisWhatItMustKnow) {
  enroll();
  std::string waiting_room = create_room(1);
  // A room still waiting is closed by script, so that Redis itself settles a joiner arriving at
  // the same moment.
  EXPECT_EQ(rooms.disconnect(1).commands,
            (std::vector<RedisCommand>{{{"EVALSHA", sha(Script::close), "2", "korvel:room:" + waiting_room,
                                         "korvel:rooms:a1", waiting_room, "a1:1", "leave"},
                                        0}}));
  std::string paired_room = create_room(3);
  rooms.heard("P 3 b7:4 " + paired_room);
  // Once paired, the creator's instance tells the partner and drops the room from its own set.
  EXPECT_EQ(rooms.disconnect(3).commands, (std::vector<RedisCommand>{{{"PUBLISH", "korvel:to:b7", "L 4 a1:3"}, 0},
                                                                     {{"SREM", "korvel:rooms:a1", paired_room}, 0}}));
  join_room(5, "b7:9");
  // A joiner sends just the notice, because the room is counted by the creator's instance.
  EXPECT_EQ(rooms.disconnect(5).commands, (std::vector<RedisCommand>{{{"PUBLISH", "korvel:to:b7", "L 9 a1:5"}, 0}}));
  EXPECT_EQ(rooms.open_rooms(), 0u);
  EXPECT_EQ(rooms.members(), 0u);
}

TEST_F(SharedRoomsTest, AJoinerThatLeftBeforeItsAnswerStillReleasesTheCreator) {
  enroll();
  rooms.connect(2, "10.0.0.2");
  auto ask = only_command(send(2, R"({"type":"join","roomId":")" + room(0) + R"("})"));
  // The partner is not known yet, so there is nobody to tell until the answer comes.
  EXPECT_TRUE(rooms.disconnect(2).commands.empty());
  // Redis has paired the two by now, so the late answer must still lead to a leaving notice, or
  // the creator would wait for a partner who is gone.
  EXPECT_EQ(rooms.answered(ask.ticket, texts({"joined", "b7:5"}), t0).commands,
            (std::vector<RedisCommand>{{{"PUBLISH", "korvel:to:b7", "L 5 a1:2"}, 0}}));
}

TEST_F(SharedRoomsTest, ACreatorThatLeftBeforeItsRoomWasMadeClosesIt) {
  enroll();
  rooms.connect(1, "10.0.0.1");
  auto ask = only_command(send(1, R"({"type":"create"})"));
  rooms.disconnect(1);
  auto out = rooms.answered(ask.ticket, RedisReply::string("created"), t0);
  EXPECT_TRUE(out.messages.empty());
  // The room exists in Redis although its creator is gone, so it is closed at once instead of
  // standing open until its time runs out.
  EXPECT_EQ(out.commands, (std::vector<RedisCommand>{{{"EVALSHA", sha(Script::close), "2", "korvel:room:" + room(0),
                                                       "korvel:rooms:a1", room(0), "a1:1", "leave"},
                                                      0}}));
}

TEST_F(SharedRoomsTest, AWaitThatRunsOutAsksRedisWhoWasFirst) {
  enroll();
  std::string first = create_room(1);
  std::string second = create_room(2);
  EXPECT_TRUE(rooms.tick(t0 + 599s).commands.size() <= 1);  // a heartbeat at most
  auto out = rooms.tick(t0 + 600s);
  std::vector<RedisCommand> expiries;
  // The heartbeat is a SET and is left out here. Nobody is paired, so no dead-instance check,
  // which is also an EVALSHA, is mixed in.
  for (auto& command : out.commands)
    if (command.words[0] == "EVALSHA") expiries.push_back(command);
  ASSERT_EQ(expiries.size(), 2u);
  EXPECT_EQ(expiries[0].words, (Words{"EVALSHA", sha(Script::close), "2", "korvel:room:" + first, "korvel:rooms:a1",
                                      first, "a1:1", "expire"}));
  // The first room was still unpaired, so its creator hears that the wait expired.
  EXPECT_EQ(rooms.answered(expiries[0].ticket, texts({"closed"}), t0).messages,
            (std::vector<Outgoing>{{1, R"({"type":"error","code":"expired"})"}}));
  // A joiner got in first; its news may have been missed, so the answer carries it.
  EXPECT_EQ(rooms.answered(expiries[1].ticket, texts({"paired", "b7:3"}), t0).messages,
            (std::vector<Outgoing>{{2, R"({"type":"peer-joined"})"}}));
  // The expired room is gone, while the paired one still counts.
  EXPECT_EQ(rooms.open_rooms(), 1u);
}

TEST_F(SharedRoomsTest, WithoutRedisAWaitRunsOutHere) {
  enroll();
  create_room(1);
  rooms.lost();
  // With Redis away nobody can be asked who was first, so the registry decides by its own clock
  // and tells the creator at once.
  auto out = rooms.tick(t0 + 600s);
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{1, R"({"type":"error","code":"expired"})"}}));
  EXPECT_TRUE(out.commands.empty());
}

TEST_F(SharedRoomsTest, PartnersOnADeadInstanceAreGone) {
  enroll();
  join_room(1, "b7:1");
  join_room(2, "c9:1");
  auto out = rooms.tick(t0 + 2s);
  std::vector<RedisCommand> sweeps;
  for (auto& command : out.commands)
    if (command.words[0] == "EVALSHA") sweeps.push_back(command);
  ASSERT_EQ(sweeps.size(), 1u);
  // The check names each partner instance as a plain argument, hence the key count of "0".
  EXPECT_EQ(sweeps[0].words, (Words{"EVALSHA", sha(Script::dead), "0", "b7", "c9"}));
  // The reply lists the dead ones. Just member 2 was paired with c9, so member 1 and its partner
  // on b7 are left alone.
  out = rooms.answered(sweeps[0].ticket, texts({"c9"}), t0 + 2s);
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{2, peer_left}}));
}

TEST_F(SharedRoomsTest, AnInstanceTakenForDeadEndsItsPairingsElsewhereAndEnrollsAgain) {
  enroll();
  join_room(1, "b7:1");
  std::string waiting = create_room(2);
  auto out = rooms.tick(t0 + 2s);
  RedisCommand heartbeat;
  for (auto& command : out.commands)
    if (command.words[0] == "SET") heartbeat = command;
  // SET with GET renews the key and returns its old value in one step.
  EXPECT_EQ(heartbeat.words, (Words{"SET", "korvel:alive:a1", "1", "PX", "10000", "GET"}));
  // A nil old value means the key had already run out, so other instances may have counted this
  // one as dead and told their members so. Pairings across instances are therefore ended on this
  // side as well.
  out = rooms.answered(heartbeat.ticket, RedisReply::nil(), t0 + 2s);
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{1, peer_left}}));
  ASSERT_EQ(out.commands.size(), 2u);
  EXPECT_EQ(out.commands[0].words, (Words{"PUBLISH", "korvel:to:b7", "L 1 a1:1"}));
  // The waiting room is put back, with the time it has left.
  EXPECT_EQ(out.commands[1].words,
            (Words{"EVALSHA", sha(Script::enroll), "4", "korvel:alive:a1", "korvel:instances", "korvel:rooms:a1",
                   "korvel:rate-key", "a1", "10000", "s3cret", "60000", "1", waiting, waiting, "a1:2", "598000"}));
}

TEST_F(SharedRoomsTest, NoticesWhileRedisIsAwayGoOutOnceItIsBack) {
  enroll();
  join_room(1, "b7:1");
  rooms.connect(2, "10.0.0.2");
  auto ask = only_command(send(2, R"({"type":"create"})"));
  auto out = rooms.lost();
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{2, busy}}));
  // The leaving notice cannot be sent now, so the registry keeps it. It comes out with the answer
  // to the next enroll.
  EXPECT_TRUE(rooms.disconnect(1).commands.empty());
  // lost has told member 2 already, and a second busy for the same ticket would be wrong.
  EXPECT_TRUE(rooms.answered(ask.ticket, RedisReply::gone(), t0).messages.empty());  // settled already
  out = enroll();
  EXPECT_EQ(out.commands, (std::vector<RedisCommand>{{{"PUBLISH", "korvel:to:b7", "L 1 a1:1"}, 0}}));
}

TEST_F(SharedRoomsTest, RedisStartedAfreshEndsPairingsElsewhereAndReportsMissedJoins) {
  enroll();
  join_room(1, "b7:1");
  std::string waiting = create_room(2);
  rooms.lost();
  // The missing alive key ends the pairing with b7, while the list in the reply says that c9:3
  // joined the waiting room during the gap.
  auto out = enroll(/*was_alive=*/false, texts({waiting, "c9:3"}));
  EXPECT_EQ(out.messages, (std::vector<Outgoing>{{1, peer_left}, {2, R"({"type":"peer-joined"})"}}));
}

TEST_F(SharedRoomsTest, MalformedNewsIsIgnored) {
  enroll();
  join_room(1, "b7:1");
  // Among these are a number one past the largest unsigned 64-bit value, an upper case instance
  // name, a doubled space, and a leaving notice with text after it.
  for (const char* envelope :
       {"", "S", "S 1", "S 1 b7:1", "X 1 b7:1 text", "S one b7:1 text", "S 1 B7:1 text", "S 1 b7: text", "S 1 :1 text",
        "L 1 b7:1 extra", "S 18446744073709551616 b7:1 t", "S  1 b7:1 text"}) {
    EXPECT_TRUE(rooms.heard(envelope).messages.empty()) << envelope;
  }
  // This goes through, so none of the lines above ended the pairing. It also shows that the text
  // is passed on without being read as JSON.
  EXPECT_EQ(rooms.heard("S 1 b7:1 text").messages, (std::vector<Outgoing>{{1, "text"}}));
}

TEST_F(SharedRoomsTest, StoppingTellsPartnersElsewhereAndLeavesRedisTidy) {
  enroll();
  join_room(1, "b7:1");
  std::string waiting = create_room(2);
  auto out = rooms.stop();
  std::vector<Words> words;
  for (auto& command : out.commands) words.push_back(command.words);
  EXPECT_EQ(words.size(), 4u);
  // The two notices may come in either order, so they are searched for. The last two commands are
  // checked by position: the instance leaves the shared set, then its own keys are deleted.
  EXPECT_NE(std::find(words.begin(), words.end(), Words{"PUBLISH", "korvel:to:b7", "L 1 a1:1"}), words.end());
  EXPECT_NE(std::find(words.begin(), words.end(),
                      Words{"EVALSHA", sha(Script::close), "2", "korvel:room:" + waiting, "korvel:rooms:a1", waiting,
                            "a1:2", "leave"}),
            words.end());
  EXPECT_EQ(words[2], (Words{"SREM", "korvel:instances", "a1"}));
  EXPECT_EQ(words[3], (Words{"DEL", "korvel:rooms:a1", "korvel:alive:a1"}));
}

TEST(SharedRoomsAddress, ParsesInstanceAndMember) {
  // The view points into the text given to parse_address, so that text has to outlive it; a
  // literal does.
  std::string_view instance;
  MemberId member = 0;
  EXPECT_TRUE(parse_address("0f9e:42", instance, member));
  EXPECT_EQ(instance, "0f9e");
  EXPECT_EQ(member, 42u);
  // The instance part takes lower case hex digits, so "0F" and "g0" fail, and the member part must
  // be digits right up to the end.
  for (const char* bad : {"", ":1", "0f:", "0f", "0F:1", "0f:1:2", "0f:-1", "0f: 1", "g0:1"})
    EXPECT_FALSE(parse_address(bad, instance, member)) << bad;
}

}  // namespace
}  // namespace korvel::server
