// The signaling messages, and the client against the real korvel-server on loopback, over ws://
// and wss://.
#include "protocol/invite.hpp"
#include "protocol/signaling_client.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace korvel::protocol {
namespace {

using korvel::test::ServerProcess;
using Json = SignalingMessage;

// The texts are compared whole, so the order of the members and the absence of spaces are fixed
// too. A signal is nested as it was given.
TEST(Signaling, ClientMessagesAreCompactJson) {
  EXPECT_EQ(create_message(false), R"({"type":"create","relay":false})");
  EXPECT_EQ(join_message("3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d", true),
            R"({"type":"join","roomId":"3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d","relay":true})");
  EXPECT_EQ(signal_message(Json::parse(R"({"candidate":{"candidate":"c","sdpMid":"0"}})")),
            R"({"type":"signal","signal":{"candidate":{"candidate":"c","sdpMid":"0"}}})");
}

TEST(Signaling, ServerMessagesAreObjectsOrNothing) {
  // Valid JSON that isn't an object gives nothing, just like text that isn't JSON. An object
  // without a type still passes, so readers have to expect missing members. The last text is built
  // with an explicit length to keep its zero byte, which makes it invalid.
  const std::pair<std::string, bool> cases[] = {
      {R"({"type":"created"})", true},
      {"{}", true},
      {"not json", false},
      {"42", false},
      {"null", false},
      {"[]", false},
      {"\"text\"", false},
      {"true", false},
      {std::string("{}\0", 3), false},
  };
  for (const auto& [text, object] : cases) EXPECT_EQ(read_signaling_message(text).has_value(), object) << text;
}

TEST(Signaling, ErrorCodesGiveTheirEndReasons) {
  // A code that is unknown, not a string or missing falls back to "server-lost", so a reason comes
  // out whatever the server sent.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"error","code":"unavailable"})", "unavailable"},
      {R"({"type":"error","code":"expired"})", "expired"},
      {R"({"type":"error","code":"rate-limited"})", "rate-limited"},
      {R"({"type":"error","code":"busy"})", "busy"},
      {R"({"type":"error","code":"teapot"})", "server-lost"},
      {R"({"type":"error","code":7})", "server-lost"},
      {R"({"type":"error"})", "server-lost"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(end_reason_of_error(Json::parse(text)), reason) << text;
  // A value that isn't an array is treated like a missing one: the result is an empty array, which
  // callers can loop over without a check.
  EXPECT_EQ(ice_servers_of(Json::parse(R"({"iceServers":{"urls":"x"}})")), Json::array());
  EXPECT_EQ(ice_servers_of(Json::parse(R"({})")), Json::array());
  EXPECT_EQ(ice_servers_of(Json::parse(R"({"iceServers":[{"urls":"stun:x"}]})")).size(), 1u);
}

TEST(Signaling, SocketAddresses) {
  auto plain = parse_socket_url("ws://127.0.0.1:3000/ws");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, "3000");
  EXPECT_EQ(plain->target, "/ws");
  // Without a port, wss means 443. The brackets of an IPv6 address are taken off the host, though
  // the address must be written with them: the bare "::1" is among the refused ones below.
  auto secure = parse_socket_url("wss://[::1]/ws");
  ASSERT_TRUE(secure.ok());
  EXPECT_TRUE(secure->tls);
  EXPECT_EQ(secure->host, "::1");
  EXPECT_EQ(secure->port, "443");
  // Refused are another scheme, an empty host, ports outside 1 to 65535, user info, an unclosed
  // bracket, and line breaks or spaces, which could otherwise end up in the text of the HTTP
  // upgrade request.
  for (const char* bad : {"http://x/ws", "ws://", "ws://x:0/ws", "ws://x:65536/ws", "ws://u@x/ws", "ws://[::1/ws",
                          "ws://x\r\nEvil: 1/ws", "ws://x/w s", "ws://::1/ws"}) {
    EXPECT_FALSE(parse_socket_url(bad).ok()) << bad;
  }
}

// One client and everything it reported.
struct Peer {
  // Declared before `client`, as is `closes`, so both outlive it: the callbacks write to them, and
  // members are destroyed in reverse order.
  std::vector<Json> messages;
  // A count and not a flag, so that a close reported twice can be told from one.
  int closes = 0;
  std::unique_ptr<SignalingClient> client;

  Peer(boost::asio::io_context& io, const std::string& url, SignalingOptions options = {}) {
    // The callbacks capture `this`, so a Peer has to stay where it was built. Moving it would
    // leave them pointing at the old object.
    client = std::make_unique<SignalingClient>(
        io, url,
        SignalingCallbacks{[this](Json message) { messages.push_back(std::move(message)); }, [this] { ++closes; }},
        std::move(options));
  }

  // The newest message of the type, or null, so the result serves as a condition in run_until. It
  // points into `messages` and is good until the next one arrives, since push_back may move the
  // elements.
  const Json* last(std::string_view type) const {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if ((*it)["type"] == type) return &*it;
    }
    return nullptr;
  }
};

class SignalingLive : public ::testing::Test {
 protected:
  // Runs the loop until `done` holds or ten seconds passed; whether it holds.
  bool run_until(const std::function<bool()>& done) {
    // A pass runs at most one handler or waits up to 20 ms, so `done` is looked at again after
    // each handler and a quiet loop still notices the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
    // Asked once more, so that a condition met by the last handler counts even if the time is up.
    return done();
  }
  // Runs the loop for a while, for what must not happen.
  void run_for(std::chrono::milliseconds time) {
    auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
  }

  // Callbacks run on the test's own thread, inside run_until and run_for, so Peer needs no lock.
  // Peers are locals of the test body and are gone before the fixture destroys the loop.
  boost::asio::io_context io;
  // Keeps the loop from running out of work. Without it run_one_for would stop the context as soon
  // as nothing is pending, and later calls would return at once without running anything.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
};

TEST_F(SignalingLive, PairsTwoPeersAndPassesSignalsInOrder) {
  ServerProcess server;
  std::string url = socket_url("http://127.0.0.1:" + std::to_string(server.port()));
  Peer creator(io, url);
  creator.client->send(create_message(false));
  ASSERT_TRUE(run_until([&] { return creator.last("created"); }));
  std::string room = (*creator.last("created"))["roomId"];
  EXPECT_TRUE(is_room_id(room));
  EXPECT_TRUE((*creator.last("created"))["iceServers"].is_array());

  // Given before the socket opens: all go out, in order, once it does.
  Peer joiner(io, url);
  joiner.client->send(join_message(room, false));
  const Json signals[] = {
      Json::parse(R"({"sdp":{"type":"answer","sdp":"v=0\r\n"}})"),
      Json::parse(
          R"({"candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0}})")};
  for (const Json& signal : signals) joiner.client->send(signal_message(signal));
  // Waits for both signals. Stopping at the first could leave the second on its way and make the
  // comparison below depend on timing.
  ASSERT_TRUE(run_until([&] {
    return std::count_if(creator.messages.begin(), creator.messages.end(),
                         [](const Json& m) { return m["type"] == "signal"; }) == 2;
  }));
  EXPECT_TRUE(joiner.last("joined"));
  EXPECT_TRUE(creator.last("peer-joined"));
  // The creator's list also holds "created" and "peer-joined", so the signals are picked out
  // first. Comparing the whole vectors then checks content and order together.
  std::vector<Json> received;
  for (const Json& m : creator.messages) {
    if (m["type"] == "signal") received.push_back(m["signal"]);
  }
  EXPECT_EQ(received, std::vector<Json>(std::begin(signals), std::end(signals)));

  // A close asked for is never reported; the other side hears of it.
  joiner.client->close();
  // Once the other side has heard of it, the close has gone all the way through the server, so a
  // zero count on the joiner means something.
  ASSERT_TRUE(run_until([&] { return creator.last("peer-left"); }));
  EXPECT_EQ(joiner.closes, 0);
  EXPECT_EQ(creator.closes, 0);

  // The server going away is an unasked close, reported once.
  server.stop();
  ASSERT_TRUE(run_until([&] { return creator.closes > 0; }));
  // A second report might come a little later, so the loop gets time to deliver one before the
  // count is checked.
  run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(creator.closes, 1);
}

TEST_F(SignalingLive, AnUnknownRoomIsUnavailableAndAnUnreachableServerACLose) {
  ServerProcess server;
  Peer joiner(io, socket_url("http://127.0.0.1:" + std::to_string(server.port())));
  // The id is well formed, but a server just started has no rooms. The refusal is a message on an
  // open socket and not a close.
  joiner.client->send(join_message("3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d", false));
  ASSERT_TRUE(run_until([&] { return joiner.last("error"); }));
  EXPECT_EQ(end_reason_of_error(*joiner.last("error")), "unavailable");

  // Taken while the server runs; after the stop the client dials a port whose listener is gone.
  // That failure is reported as a close, with no message before it.
  unsigned short port = server.port();
  server.stop();
  Peer nobody(io, "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  nobody.client->send(create_message(false));
  ASSERT_TRUE(run_until([&] { return nobody.closes > 0; }));
  EXPECT_TRUE(nobody.messages.empty());

  // An address that can't be parsed doesn't fail the constructor. It ends in the same close
  // callback, so users have one path for every failed connection.
  Peer malformed(io, "http://127.0.0.1/ws");
  ASSERT_TRUE(run_until([&] { return malformed.closes > 0; }));
}

TEST_F(SignalingLive, SecureSocketsCheckTheServersCertificate) {
  // The process id keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("korvel-signaling-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The certificate is self-signed and names localhost alone, not 127.0.0.1. Both refusals further
  // down depend on that.
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ServerProcess server({"--tls-cert", (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()});
  std::string port = std::to_string(server.port());

  SignalingOptions trusted;
  // A self-signed certificate is its own issuer, so naming it as an extra authority is enough for
  // this client to accept it.
  trusted.extra_ca_file = (dir / "cert.pem").string();
  Peer creator(io, socket_url("https://localhost:" + port), trusted);
  creator.client->send(create_message(false));
  ASSERT_TRUE(run_until([&] { return creator.last("created"); }));
  EXPECT_EQ(creator.closes, 0);

  // The same server unknown to the trust store, and the right certificate under another name.
  Peer stranger(io, socket_url("https://localhost:" + port));
  stranger.client->send(create_message(false));
  // This one has the authority but dials an address that the certificate doesn't name, so a check
  // of the chain alone would let it through.
  Peer misnamed(io, socket_url("https://127.0.0.1:" + port), trusted);
  misnamed.client->send(create_message(false));
  ASSERT_TRUE(run_until([&] { return stranger.closes > 0 && misnamed.closes > 0; }));
  // No message at all shows that the connection ended before the server could answer the create.
  EXPECT_TRUE(stranger.messages.empty());
  EXPECT_TRUE(misnamed.messages.empty());
  creator.client->close();
  // The loop has to run for the close to go out; close() is followed by no event the test could
  // wait for.
  run_for(std::chrono::milliseconds(100));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::protocol
