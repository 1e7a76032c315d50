// Several real korvel-server instances sharing their rooms through a real redis-server, all on
// loopback: what a person sees must not depend on which instance they reached.

#include "redis_process.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

// Replies are compared with these as whole objects, so an extra field would fail a test too.
const Json busy = {{"type", "error"}, {"code", "busy"}};
const Json unavailable = {{"type", "error"}, {"code", "unavailable"}};

// Waits for `condition`, checking often, for at most `limit`; a loaded machine gets the benefit
// of the doubt, a broken server fails the test.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  // The steady clock keeps the deadline right even if the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a change that came during the final sleep still counts.
  return condition();
}

// What a new socket on `port` is told when it asks to join a room nobody made: `busy` while the
// instance has no Redis, `unavailable` once it has.
Json probe(unsigned short port, const std::string& forwarded_for) {
  // Each call opens a new socket and makes one request, so it can be repeated until the answer
  // changes.
  WsClient client(port, forwarded_for);
  client.send(Json{{"type", "join"}, {"roomId", "00000000-0000-4000-8000-000000000000"}});
  return client.read(15s);
}

// The number of keys in Redis whose names match `pattern`.
int count_keys(const RedisProcess& redis, const std::string& pattern) {
  // The pattern is passed as an argument, with zero keys declared, and the script returns the
  // length of the list. The reply is read in its wire form, where a colon marks an integer: `:2`
  // gives 2. Anything else, such as an error, gives -1, which no test expects as a count.
  std::string reply = redis.command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", pattern});
  return reply.size() > 1 && reply[0] == ':' ? std::stoi(reply.substr(1)) : -1;
}

// GoogleTest builds a new fixture for each test, so every test begins with its own Redis and no
// instances. Members are destroyed in reverse order: the instances go first, while their Redis
// object still exists.
class Cluster : public ::testing::Test {
 protected:
  std::unique_ptr<RedisProcess> redis = std::make_unique<RedisProcess>();
  std::vector<std::unique_ptr<ServerProcess>> instances;
  // The readiness probes come from an address of their own, so they never spend a test's budget.
  const std::string probe_address = "192.0.2.250";

  // Starts an instance on the test's Redis and waits until it serves new chats.
  unsigned short start(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"--redis",      redis->url(), "--trusted-proxy",   "127.0.0.1",
                                    "--rate-burst", "1000",       "--rate-per-minute", "1000"};
    all.insert(all.end(), args.begin(), args.end());
    instances.push_back(std::make_unique<ServerProcess>(all));
    unsigned short port = instances.back()->port();
    // `EXPECT` and not `ASSERT`, because a fatal assertion can't be used in a function that
    // returns a value. A test therefore runs on after a failed start.
    EXPECT_TRUE(serving(port)) << instances.back()->error_output();
    return port;
  }

  // Only `unavailable` will do: it shows that the instance could look the room up, while `busy`
  // means it has no Redis yet.
  bool serving(unsigned short port) {
    return eventually([&] { return probe(port, probe_address) == unavailable; });
  }
};

TEST_F(Cluster, PairedAcrossInstancesSignalsKeepTheirOrderBothWays) {
  unsigned short a = start(), b = start();
  WsClient creator(a), joiner(b);
  std::string room_id = create_room(creator);
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}, {"relay", false}});
  EXPECT_EQ(joiner.read(), (Json{{"type", "joined"}, {"iceServers", Json::array()}}));
  EXPECT_EQ(creator.read(), (Json{{"type", "peer-joined"}}));

  // Interleaved, so both directions are in flight at once.
  auto signal = [](const std::string& who, int i) {
    // Written out as text so the receiver can compare it character for character: the signal must
    // arrive unchanged, with its keys in the same order. The number shows any loss, repeat or
    // swap.
    return R"({"type":"signal","signal":{"candidate":{"candidate":")" + who + std::to_string(i) +
           R"(","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}}})";
  };
  for (int i = 0; i < 30; ++i) {
    creator.send(signal("c", i));
    joiner.send(signal("j", i));
  }
  // Each side must read 0 to 29 in turn. Order is required within a direction, not between the
  // two.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(joiner.read_text(), signal("c", i));
    EXPECT_EQ(creator.read_text(), signal("j", i));
  }
  // The creator must learn of this although the closed socket belonged to the other instance.
  joiner.close();
  EXPECT_EQ(creator.read(), (Json{{"type", "peer-left"}}));
}

TEST_F(Cluster, ARoomIsPairedOnceWhereverTheThirdAsks) {
  // Three instances, so the third person asks one that holds neither side of the pair and can know
  // of it only through Redis.
  unsigned short a = start(), b = start(), c = start();
  WsClient creator(a), joiner(b), third(c);
  std::string room_id = create_room(creator);
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(joiner.read()["type"], "joined");
  // A full room gets the same answer as one that doesn't exist.
  third.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(third.read(), unavailable);

  // A creator that left before anyone joined leaves nothing to join, wherever it was.
  std::string left_room;
  {
    WsClient gone(c);
    left_room = create_room(gone);
    gone.close();
  }
  // The instance handles the close in its own time, so wait until the room's key is gone; joining
  // earlier would be a race.
  ASSERT_TRUE(eventually([&] { return count_keys(*redis, "korvel:room:" + left_room) == 0; }));
  WsClient late(a);
  late.send(Json{{"type", "join"}, {"roomId", left_room}});
  EXPECT_EQ(late.read(), unavailable);
}

TEST_F(Cluster, CapacityCountsTheRoomsOfEveryInstance) {
  // Each instance is told the same limit of 2. Instance c has no room of its own when it refuses,
  // so it must be counting those on a and b; a count kept per instance would stand at 0 and let
  // the third in.
  unsigned short a = start({"--capacity", "2"}), b = start({"--capacity", "2"}), c = start({"--capacity", "2"});
  auto first = std::make_unique<WsClient>(a);
  WsClient second(b), third(c);
  create_room(*first);
  create_room(second);
  third.send(R"({"type":"create"})");
  EXPECT_EQ(third.read(), busy);

  first->close();
  first.reset();
  // The place is free only once the closed creator's room has left Redis. One room remains, and
  // the fourth client then takes the second place.
  ASSERT_TRUE(eventually([&] { return count_keys(*redis, "korvel:room:*") == 1; }));
  WsClient fourth(c);
  create_room(fourth);
}

TEST_F(Cluster, ExpiryIsSeenFromEveryInstance) {
  // Rooms live for one second here, and the creator is given up to 20 to hear of it, which leaves
  // room for a slow machine.
  unsigned short a = start({"--room-expiry", "1"}), b = start({"--room-expiry", "1"});
  WsClient creator(a), joiner(b);
  std::string room_id = create_room(creator);
  EXPECT_EQ(creator.read(20s), (Json{{"type", "error"}, {"code", "expired"}}));
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(joiner.read(), unavailable);
  // Expiry must remove the room from Redis too, not only tell the creator.
  EXPECT_EQ(count_keys(*redis, "korvel:room:*"), 0);
}

TEST_F(Cluster, TheRateLimitIsOneBudgetForAllInstances) {
  // At 0.01 a minute, a new chat is earned only every 100 minutes, so the budget is in effect
  // exactly two for the whole test.
  std::vector<std::string> tight = {"--rate-burst", "2", "--rate-per-minute", "0.01"};
  unsigned short a = start(tight), b = start(tight);
  const std::string address = "198.51.100.7";
  WsClient first(a, address), second(b, address), third(a, address), fourth(b, address);
  // One chat through each instance spends the shared budget of two. Separate budgets would still
  // have one left on each side, and the next two requests would pass.
  create_room(first);
  create_room(second);
  third.send(R"({"type":"create"})");
  EXPECT_EQ(third.read(), (Json{{"type", "error"}, {"code", "rate-limited"}}));
  // Joining draws on the same budget as creating. Nobody made this room, so the answer
  // `rate-limited` instead of `unavailable` also shows that the limit takes precedence over the
  // lookup.
  fourth.send(Json{{"type", "join"}, {"roomId", "00000000-0000-4000-8000-000000000001"}});
  EXPECT_EQ(fourth.read(), (Json{{"type", "error"}, {"code", "rate-limited"}}));
  // Another network has its own budget.
  WsClient elsewhere(b, "203.0.113.9");
  create_room(elsewhere);
}

TEST_F(Cluster, RedisGoingAwayRefusesNewChatsUntilItIsBackAndWaitingRoomsSurvive) {
  unsigned short a = start(), b = start();
  WsClient creator(a);
  std::string room_id = create_room(creator);

  redis->stop();
  // An instance notices the loss in its own time, so b is asked until its answer turns from
  // `unavailable` to `busy`.
  EXPECT_TRUE(eventually([&] { return probe(b, probe_address) == busy; }));
  WsClient refused(a);
  refused.send(R"({"type":"create"})");
  EXPECT_EQ(refused.read(), busy);

  redis->restart();
  // Both must have found Redis again before the join, since the room was made on a and is joined
  // through b.
  EXPECT_TRUE(serving(a));
  EXPECT_TRUE(serving(b));
  // The creator kept its socket, and its room was put back: the link still works.
  WsClient joiner(b);
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(joiner.read()["type"], "joined");
  EXPECT_EQ(creator.read(), (Json{{"type", "peer-joined"}}));
  // The pairing alone would not show that messages between the instances flow again after the
  // restart, so one signal is sent across.
  creator.send(R"({"type":"signal","signal":{"after":"restart"}})");
  EXPECT_EQ(joiner.read_text(), R"({"type":"signal","signal":{"after":"restart"}})");

  for (auto& instance : instances) {
    // Read before the stop, so nothing written during shutdown enters the count below. The stop
    // itself must end with exit status 0.
    std::string errors = instance->error_output();
    EXPECT_EQ(instance->stop(), 0) << errors;
    // One line for the outage, however often it dialled meanwhile.
    std::size_t lines = 0;
    for (std::size_t at = errors.find("out of reach"); at != std::string::npos;
         at = errors.find("out of reach", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << errors;
  }
}

TEST_F(Cluster, AMemberOfAKilledInstanceIsGoneForItsPartnerAndItsRoomsCannotBeJoined) {
  unsigned short a = start(), b = start();
  WsClient creator(a), joiner(b), waiting(a);
  // `create_room` runs while the message is being built, so the room exists before the join is
  // sent.
  joiner.send(Json{{"type", "join"}, {"roomId", create_room(creator)}});
  ASSERT_EQ(joiner.read()["type"], "joined");
  ASSERT_EQ(creator.read()["type"], "peer-joined");
  std::string waiting_room = create_room(waiting);

  // `instances` keeps the order of the `start` calls, so index 0 is instance a, which holds both
  // the paired creator and the waiting one.
  instances[0]->kill_now();
  // The alive key of the dead instance runs out, and its partners are told.
  EXPECT_EQ(joiner.read(60s), (Json{{"type", "peer-left"}}));
  // One alive key left means that only b still counts as running. The join below is tried after
  // that, when the dead instance's waiting room must be refused.
  ASSERT_TRUE(eventually([&] { return count_keys(*redis, "korvel:alive:*") == 1; }));
  WsClient late(b);
  late.send(Json{{"type", "join"}, {"roomId", waiting_room}});
  EXPECT_EQ(late.read(), unavailable);
  // The dead instance can't clean up after itself, so its room must be gone from Redis by the time
  // the join has been refused.
  EXPECT_EQ(count_keys(*redis, "korvel:room:" + waiting_room), 0);
}

TEST_F(Cluster, ThePasswordComesFromAFileAndAWrongOneIsLoggedOnce) {
  // Replaces the fixture's Redis with one that asks for a password. This has to come before the
  // first `start`, which takes the address from `redis`.
  redis = std::make_unique<RedisProcess>("correct-horse-battery");
  // The process id keeps test runs going on at the same time out of each other's folders.
  auto folder = std::filesystem::temp_directory_path() / ("korvel-redis-pass-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The file ends in a line break that isn't part of the password, so the instances must drop it
  // to get in. The temporary stream is closed at the end of the statement, before any instance
  // reads the file.
  std::ofstream(folder / "right") << "correct-horse-battery\n";
  std::ofstream(folder / "wrong") << "incorrect\n";
  unsigned short a = start({"--redis-password-file", (folder / "right").string()});
  unsigned short b = start({"--redis-password-file", (folder / "right").string()});
  WsClient creator(a), joiner(b);
  joiner.send(Json{{"type", "join"}, {"roomId", create_room(creator)}});
  EXPECT_EQ(joiner.read()["type"], "joined");

  instances.push_back(std::make_unique<ServerProcess>(
      std::vector<std::string>{"--redis", redis->url(), "--redis-password-file", (folder / "wrong").string()}));
  std::filesystem::remove_all(folder);
  ServerProcess& refused = *instances.back();
  // Not started through `start`, which would wait for an `unavailable` that can't come with the
  // wrong password. Without Redis the instance still answers, with `busy`.
  EXPECT_EQ(probe(refused.port(), ""), busy);
  ASSERT_TRUE(eventually([&] { return refused.error_output().find("WRONGPASS") != std::string::npos; }));
  // Let it try again a few times: Redis counts the connections.
  auto connections = [&] {
    std::string info = redis->command({"INFO", "stats"});
    auto at = info.find("total_connections_received:");
    // 27 is the length of the label including its colon, and `stol` stops at the line end after
    // the number. The value is a running total, so only its growth since `before` matters.
    return at == std::string::npos ? 0L : std::stol(info.substr(at + 27));
  };
  long before = connections();
  ASSERT_TRUE(eventually([&] { return connections() >= before + 6; }));
  std::string errors = refused.error_output();
  // The first and the last match being the same means the message stands there once; the wait
  // above made sure it is there at all. The rejected password itself must not be logged either.
  EXPECT_EQ(errors.find("WRONGPASS"), errors.rfind("WRONGPASS")) << errors;
  EXPECT_EQ(errors.find("incorrect"), std::string::npos) << errors;
}

TEST_F(Cluster, NothingAClientSendsIsKeptInRedis) {
  unsigned short a = start(), b = start();
  WsClient creator(a), joiner(b);
  std::string room_id = create_room(creator, /*relay=*/true);
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}, {"relay", true}});
  ASSERT_EQ(joiner.read()["type"], "joined");
  ASSERT_EQ(creator.read()["type"], "peer-joined");
  // The made-up word serves as a marker. The two sides are on different instances, so it has to
  // get from one to the other, and its arrival is checked before the search for traces of it.
  creator.send(R"({"type":"signal","signal":{"sdp":{"type":"offer","sdp":"a=fingerprint:sha-256 north-wind"}}})");
  ASSERT_NE(joiner.read_text().find("north-wind"), std::string::npos);

  // Every key and every value, as one text.
  std::string everything = redis->command(
      {"EVAL",
       "local out = {} for _, key in ipairs(redis.call('KEYS', '*')) do out[#out + 1] = key "
       "local kind = redis.call('TYPE', key).ok "
       "if kind == 'hash' then for _, v in ipairs(redis.call('HGETALL', key)) do out[#out + 1] = v end "
       "elseif kind == 'set' then for _, v in ipairs(redis.call('SMEMBERS', key)) do out[#out + 1] = v end "
       "else out[#out + 1] = redis.call('GET', key) end end return table.concat(out, ' ')",
       "0"});
  // Shows that the dump really holds the data. Without it, the three checks for absence would also
  // pass on an empty or failed reply.
  EXPECT_NE(everything.find("korvel:room:" + room_id), std::string::npos) << everything;
  EXPECT_EQ(everything.find("north-wind"), std::string::npos) << everything;
  EXPECT_EQ(everything.find("127.0.0.1"), std::string::npos) << everything;
  EXPECT_EQ(everything.find("relay"), std::string::npos) << everything;
}

TEST_F(Cluster, RelayCredentialsComeOnlyWithThePairingWhereverEachSideIs) {
  auto secret = std::filesystem::temp_directory_path() / ("korvel-cluster-turn-" + std::to_string(::getpid()));
  std::ofstream(secret) << "cluster-secret\n";
  std::vector<std::string> relay = {
      "--stun", "stun:stun.example:3478", "--turn", "turn:turn.example:3478", "--turn-secret-file", secret.string()};
  unsigned short a = start(relay), b = start(relay);
  // Removed only after both instances are serving, so the secret must have been read at startup.
  std::filesystem::remove(secret);
  const Json stun_only = Json::array({{{"urls", {"stun:stun.example:3478"}}}});
  WsClient creator(a), joiner(b);
  creator.send(R"({"type":"create","relay":true})");
  Json created = creator.read();
  // The creator asked for a relay, yet while it waits alone it is given only the STUN server.
  EXPECT_EQ(created["iceServers"], stun_only) << created.dump();
  joiner.send(Json{{"type", "join"}, {"roomId", created["roomId"]}, {"relay", true}});
  Json joined = joiner.read();
  // Two entries, STUN and then TURN. The size is asserted first because the next line reads the
  // second entry.
  ASSERT_EQ(joined["iceServers"].size(), 2u) << joined.dump();
  EXPECT_EQ(joined["iceServers"][1]["urls"], Json({"turn:turn.example:3478"}));
  Json peer_joined = creator.read();
  // The creator gets its relay credentials with `peer-joined`, so each side receives them at the
  // moment of pairing, from its own instance.
  ASSERT_EQ(peer_joined["iceServers"].size(), 2u) << peer_joined.dump();
  EXPECT_TRUE(peer_joined["iceServers"][1]["credential"].is_string());
}

TEST_F(Cluster, ASenderPastItsSignalBudgetIsCutOffAndItsPartnerElsewhereToldItLeft) {
  unsigned short a = start({"--max-signals", "5"}), b = start({"--max-signals", "5"});
  WsClient creator(a), joiner(b);
  joiner.send(Json{{"type", "join"}, {"roomId", create_room(creator)}});
  ASSERT_EQ(joiner.read()["type"], "joined");
  ASSERT_EQ(creator.read()["type"], "peer-joined");
  const std::string signal = R"({"type":"signal","signal":{"candidate":{"candidate":"c","sdpMid":"0"}}})";
  // Far more than the five allowed, so the limit is passed whatever the timing.
  for (int i = 0; i < 30; ++i) creator.send(signal);
  EXPECT_EQ(creator.read_text(), R"({"type":"error","code":"signal-limit"})");
  EXPECT_EQ(creator.read_text(), "<closed 1000>");
  // Signals within the budget must still arrive. `peer-left` coming straight after the fifth shows
  // that the sixth was not passed on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(joiner.read_text(), signal) << i;
  EXPECT_EQ(joiner.read(), (Json{{"type", "peer-left"}}));
  EXPECT_EQ(joiner.read_text(), "<closed 1000>");
}

TEST_F(Cluster, PerAddressLimitsHoldOnEveryInstance) {
  std::vector<std::string> tight = {
      "--rate-burst", "2", "--rate-per-minute", "0.01", "--max-sockets-per-address", "3", "--handshake-timeout", "2"};
  unsigned short a = start(tight), b = start(tight);
  // One /64, whichever instance and whichever address in it: one budget of new chats.
  WsClient first(a, "2001:db8:7:8::1"), second(b, "2001:db8:7:8::2"), third(b, "2001:db8:7:8:ffff::3");
  // All three addresses begin with 2001:db8:7:8, so they count as one client: one chat on a and
  // one on b use up the burst of 2, and the third is refused.
  create_room(first);
  create_room(second);
  third.send(R"({"type":"create"})");
  EXPECT_EQ(third.read(), (Json{{"type", "error"}, {"code", "rate-limited"}}));
  // Each instance guards its own connection slots: with three sockets of that /64 open on b, a
  // fourth there is refused before it says anything.
  WsClient held(b, "2001:db8:7:8::4");
  // `second`, `third` and `held` already fill the three places on b. The refusal arrives without
  // this client sending anything, followed by close code 1013, "try again later".
  WsClient extra(b, "2001:db8:7:8::5");
  EXPECT_EQ(extra.read_text(), R"({"type":"error","code":"rate-limited"})");
  EXPECT_EQ(extra.read_text(), "<closed 1013>");
  // A socket that asks for no chat is closed; one that did stays.
  WsClient silent(a, "203.0.113.77"), waiting(a, "203.0.113.78");
  // Sent at once, well inside the two seconds allowed for asking. `silent` and `waiting` have
  // addresses in networks apart from the /64 above, so its spent budget doesn't touch them.
  std::string room_id = create_room(waiting);
  EXPECT_EQ(silent.read_text(10s), "<closed 1008>");
  // Joining after `silent` was closed shows that the waiting creator outlived the same timeout.
  WsClient joiner(b, "203.0.113.79");
  joiner.send(Json{{"type", "join"}, {"roomId", room_id}});
  EXPECT_EQ(joiner.read()["type"], "joined");
  EXPECT_EQ(waiting.read()["type"], "peer-joined");
}

TEST_F(Cluster, ReadinessFollowsRedisAwayAndBackWhileHealthStaysAndOutagesAreCounted) {
  unsigned short port = start({"--metrics"});
  auto body = [](const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); };
  EXPECT_TRUE(eventually([&] { return status_of(http_get(port, "/readyz")) == 200; }));
  // The line breaks on both sides tie the match to a whole line, so neither a comment line naming
  // the metric nor a longer number can satisfy it.
  EXPECT_NE(http_get(port, "/metrics").find("\nkorvel_redis_up 1\n"), std::string::npos);
  redis->stop();
  EXPECT_TRUE(eventually([&] { return status_of(http_get(port, "/readyz")) == 503; }));
  EXPECT_EQ(body(http_get(port, "/readyz")), "not ready: Redis is unreachable\n");
  // Losing Redis makes the instance not ready, but its process is still healthy, so this answer
  // must not change with the other.
  EXPECT_EQ(status_of(http_get(port, "/healthz")), 200);
  std::string down = http_get(port, "/metrics");
  EXPECT_NE(down.find("\nkorvel_redis_up 0\n"), std::string::npos) << down;
  EXPECT_NE(down.find("\nkorvel_redis_outages_total 1\n"), std::string::npos) << down;
  EXPECT_NE(down.find("\nkorvel_ready 0\n"), std::string::npos) << down;
  redis->restart();
  EXPECT_TRUE(eventually([&] { return status_of(http_get(port, "/readyz")) == 200; }));
  EXPECT_EQ(body(http_get(port, "/readyz")), "ready\n");
  // Readiness is only what the instance reports; a real join request shows that chats are served
  // again.
  EXPECT_TRUE(serving(port));
}

}  // namespace
}  // namespace korvel::test
