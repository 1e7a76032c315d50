/*
 * Tests the command-line program at two levels. Option parsing, QR drawing, the creator and joiner
 * flows and the clean-up of text are called directly; the CliProgram tests run the real binary,
 * mostly against a server started for the test. There the creating process prints its link as the
 * first line, the test hands that link to a second process, and from then on lines read from the
 * pipes tell it when the next step can be taken. Reads and waits have time limits, so a line that
 * never comes fails an expectation instead of hanging the run.
 */
#include "cli_process.hpp"
#include "creator_flow.hpp"
#include "options.hpp"
#include "server_process.hpp"
#include "terminal_qr.hpp"

#include "protocol/invite.hpp"
#include "protocol/signaling_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <thread>

namespace korvel::cli {
namespace {

using test::CliProcess;

using Json = protocol::SignalingMessage;
constexpr std::string_view DEFAULT_SERVER = "http://localhost:3000";

// The function overwrites the caller's own characters, which is why the strings are mutable and
// passed by data(). The ten characters of "abc.secret" become ten x's, so the length stays the
// same. The result is 1 although two arguments hold a hash, because "a#" has nothing after it to
// hide.
TEST(CliOptions, WhatFollowsALinksHashIsHiddenInPlace) {
  std::string link = "https://korvel.example/#abc.secret";
  std::string hash_only = "a#";
  std::string plain = "--json";
  std::vector<char*> argv = {link.data(), hash_only.data(), plain.data()};
  EXPECT_EQ(cli::hide_link_secrets(argv), 1);
  EXPECT_EQ(link, "https://korvel.example/#xxxxxxxxxx");
  EXPECT_EQ(hash_only, "a#");
  EXPECT_EQ(plain, "--json");
  EXPECT_EQ(cli::hide_link_secrets({}), 0);
}

TEST(CliOptions, ReadsCommandsAndOptions) {
  // An empty `command` marks arguments that must be refused. The other fields default to what a
  // plain create gives, and since a row fills fields in order, one that changes a late field must
  // spell out those before it.
  struct Case {
    std::vector<std::string_view> arguments;
    std::optional<Command> command;
    std::string server = "http://localhost:3000";
    std::string ca_file = "";
    bool qr = true;
    bool receipts = false;
    bool typing = false;
    bool json = false;
  };
  const Case cases[] = {
      {{"--help"}, Command::help},
      {{"create", "--help"}, Command::help},
      {{"--version"}, Command::version},
      {{"create"}, Command::create},
      {{"create", "--server", "HTTPS://Chat.Example:443/x"}, Command::create, "https://chat.example"},
      {{"--server=http://127.0.0.1:8080", "create", "--no-qr"}, Command::create, "http://127.0.0.1:8080", "", false},
      {{"create", "--ca-file", "/etc/ca.pem"}, Command::create, "http://localhost:3000", "/etc/ca.pem"},
      {{"create", "--typing", "--receipts"}, Command::create, "http://localhost:3000", "", true, true, true},
      {{"--receipts", "create"}, Command::create, "http://localhost:3000", "", true, true, false},
      {{"create", "--json"}, Command::create, "http://localhost:3000", "", true, false, false, true},
      {{"join", "https://chat.example/#x"}, Command::join},
      {{}, std::nullopt},
      {{"join"}, std::nullopt},
      {{"join", "a", "b"}, std::nullopt},
      {{"create", "join", "a"}, std::nullopt},
      {{"create", "create"}, std::nullopt},
      {{"create", "--server"}, std::nullopt},
      {{"create", "--server", "wss://chat.example"}, std::nullopt},
      {{"create", "--server", "chat.example"}, std::nullopt},
      {{"create", "--ca-file="}, std::nullopt},
      {{"create", "--no-qr=1"}, std::nullopt},
      {{"create", "--typing=yes"}, std::nullopt},
      {{"create", "--loud"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.arguments, DEFAULT_SERVER);
    // The arguments joined together name the row in a failure message.
    std::string shown;
    for (auto a : c.arguments) shown += std::string(a) + " ";
    ASSERT_EQ(options.ok(), c.command.has_value()) << shown;
    // A refused row has no options to look at, and the assertion above has already matched it.
    if (!options) continue;
    EXPECT_EQ(options->command, *c.command) << shown;
    if (options->command == Command::join) {
      EXPECT_EQ(options->link, c.arguments[1]);
    }
    // Rows for help, version and join leave the remaining fields at their defaults, so these are
    // compared for create alone.
    if (options->command != Command::create) continue;
    EXPECT_EQ(options->server, c.server) << shown;
    EXPECT_EQ(options->ca_file, c.ca_file) << shown;
    EXPECT_EQ(options->qr, c.qr) << shown;
    EXPECT_EQ(options->receipts, c.receipts) << shown;
    EXPECT_EQ(options->typing, c.typing) << shown;
    EXPECT_EQ(options->json, c.json) << shown;
  }
  EXPECT_NE(usage_text(DEFAULT_SERVER).find("create"), std::string::npos);
}

TEST(CliQr, InviteLinksTakeTheSmallestSymbolAtLevelM) {
  // 60 characters of fragment after an origin: byte mode at level M holds 62 bytes in version 4
  // (33 modules) and 84 in version 5 (37 modules).
  std::string fragment = "#3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d.AAECAwQFBgcICQoLDA0ODw";
  // The step between versions is tried from both sides: 62 bytes fit in 33 modules and 63 need 37.
  // The invite link has 21 + 60 = 81 bytes, within the 84 of version 5.
  const std::pair<std::string, int> cases[] = {
      {"a", 21},
      {std::string(62, 'a'), 33},
      {std::string(63, 'a'), 37},
      {"https://chat.example/" + fragment, 37},
  };
  for (const auto& [text, size] : cases) {
    auto symbol = encode_qr(text);
    ASSERT_TRUE(symbol.ok());
    EXPECT_EQ(symbol->size, size) << text.size();
  }
  auto symbol = encode_qr("https://chat.example/" + fragment);
  // The three finder patterns: a dark ring of 7 around a light ring around a dark 3 × 3.
  for (auto [ox, oy] : {std::pair{0, 0}, std::pair{symbol->size - 7, 0}, std::pair{0, symbol->size - 7}}) {
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        // What is neither ring nor core must be light. At x = 1, y = 3, for example, the cell is
        // not on the edge and lies left of the core's 2 to 4, so is_dark has to be false there.
        bool ring = x == 0 || y == 0 || x == 6 || y == 6;
        bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        EXPECT_EQ(symbol->is_dark(ox + x, oy + y), ring || core) << ox << "," << oy << " " << x << "," << y;
      }
    }
  }
  // Even the largest QR Code at the lowest correction level holds 2953 bytes, so this has to come
  // back as an error, not a symbol.
  EXPECT_FALSE(encode_qr(std::string(3000, 'a')).ok());
}

TEST(CliQr, DrawsTwoRowsALineWithTheQuietZone) {
  auto symbol = encode_qr("a");
  auto lines = draw_qr(*symbol);
  // 21 modules and 4 of quiet zone each side: 29 rows in 15 lines, 29 half blocks in each.
  ASSERT_EQ(lines.size(), 15u);
  for (const std::string& line : lines) {
    // A half block carries two modules: its foreground is the upper one and its background the
    // lower. Counting the blocks therefore gives the width in modules.
    std::size_t blocks = 0;
    for (std::size_t at = line.find("\u2580"); at != std::string::npos; at = line.find("\u2580", at + 1)) ++blocks;
    EXPECT_EQ(blocks, 29u);
    // The reset keeps the colours of the code from running on into whatever the terminal shows
    // next.
    EXPECT_TRUE(line.ends_with("\x1b[0m"));
  }
  // The first two lines are quiet zone: light above and below.
  EXPECT_EQ(lines[0].find("\x1b[30m"), std::string::npos);
  // Code 30 sets a black foreground for the upper module and 40 a black background for the lower
  // one, so neither may occur in a line that is light throughout.
  EXPECT_EQ(lines[0].find("\x1b[40m"), std::string::npos);
  // Line 2 holds rows 0 and 1 of the symbol: the finder's top edge is dark above and below.
  EXPECT_NE(lines[2].find("\x1b[30m\x1b[40m"), std::string::npos);
}

// Feeds the flow parsed messages without a socket. A call to handle takes one message and returns
// what it changed, so a message that comes out of turn must return a result with nothing set.
TEST(CliCreatorFlow, TakesEachMessageOnlyInItsPhase) {
  protocol::Bytes secret(16, 7);
  // The flow takes a room id in this lower-case form. The same id in capitals is refused below,
  // and so is a created message with no id; neither uses up the phase, as the good one after them
  // still works.
  const std::string room = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
  CreatorFlow flow("https://chat.example", secret);
  EXPECT_FALSE(flow.handle(Json::parse(R"({"type":"peer-joined"})")).peer_joined) << "no room yet";
  EXPECT_FALSE(
      flow.handle(Json::parse(R"({"type":"created","roomId":"3F2B8C1E-9D4A-4B7E-A1C2-5E6F7A8B9C0D"})")).invite_link);
  EXPECT_FALSE(flow.handle(Json::parse(R"({"type":"created"})")).invite_link);
  auto created = flow.handle(Json::parse(R"({"type":"created","roomId":")" + room + R"(","iceServers":7})"));
  ASSERT_TRUE(created.invite_link);
  EXPECT_EQ(*created.invite_link, protocol::invite_link("https://chat.example", room, secret));
  // The message had 7 where a list of servers belongs. That doesn't hold back the invite; the list
  // is just empty.
  EXPECT_EQ(flow.ice_servers(), Json::array());
  // This is the message the joining side gets, so it must not count as a peer here.
  EXPECT_FALSE(flow.handle(Json::parse(R"({"type":"joined"})")).peer_joined);
  EXPECT_TRUE(flow.handle(Json::parse(R"({"type":"signal","signal":{}})")).ended == std::nullopt);
  auto joined = flow.handle(Json::parse(R"({"type":"peer-joined","iceServers":[{"urls":"stun:x"}]})"));
  EXPECT_TRUE(joined.peer_joined);
  // The servers that came with peer-joined take the place of the empty list from created.
  EXPECT_EQ(flow.ice_servers().size(), 1u);
  EXPECT_EQ(flow.handle(Json::parse(R"({"type":"error","code":"busy"})")).ended, "busy");
  EXPECT_TRUE(flow.ended());
  // The first ending stands: neither a later message nor the closing of the socket gives a second
  // reason.
  EXPECT_FALSE(flow.handle(Json::parse(R"({"type":"peer-left"})")).ended) << "ignored once ended";
  EXPECT_FALSE(flow.socket_closed().ended);

  CreatorFlow lost("https://chat.example", secret);
  EXPECT_EQ(lost.socket_closed().ended, "server-lost");
  CreatorFlow left("https://chat.example", secret);
  // Unlike peer-joined, peer-left is taken even before a room exists.
  EXPECT_EQ(left.handle(Json::parse(R"({"type":"peer-left"})")).ended, "peer-left");
  EXPECT_EQ(end_text("server-lost").title, "Couldn\u2019t reach the server");
  // A reason the program has no text for falls back to a general title.
  EXPECT_EQ(end_text("something else").title, "Connection lost");
}

TEST(CliJoinerFlow, TakesJoinedOnceAndEndsOnPeerLeftErrorOrClose) {
  JoinerFlow flow;
  // Created and peer-joined are the creator's messages. The joiner passes over them and still
  // takes the joined that follows.
  EXPECT_FALSE(flow.handle(Json::parse(R"({"type":"created","roomId":"x"})")).joined);
  EXPECT_FALSE(flow.handle(Json::parse(R"({"type":"peer-joined"})")).joined);
  auto joined = flow.handle(Json::parse(R"({"type":"joined","iceServers":[{"urls":"stun:x"}]})"));
  EXPECT_TRUE(joined.joined);
  EXPECT_EQ(flow.ice_servers().size(), 1u);
  EXPECT_FALSE(flow.handle(Json::parse(R"({"type":"joined"})")).joined) << "once";
  EXPECT_EQ(flow.handle(Json::parse(R"({"type":"peer-left"})")).ended, "peer-left");
  EXPECT_FALSE(flow.handle(Json::parse(R"({"type":"error","code":"busy"})")).ended) << "ignored once ended";

  const std::pair<const char*, const char*> endings[] = {
      {R"({"type":"error","code":"unavailable"})", "unavailable"},
      {R"({"type":"error","code":"rate-limited"})", "rate-limited"},
      {R"({"type":"error"})", "server-lost"},
  };
  // Each row gets a fresh flow, because a flow ends only once. An error without a code is treated
  // like a lost server.
  for (const auto& [text, reason] : endings) EXPECT_EQ(JoinerFlow().handle(Json::parse(text)).ended, reason);
  EXPECT_EQ(JoinerFlow().socket_closed().ended, "server-lost");
  EXPECT_EQ(end_text("invalid-link").title, "This link is incomplete");
}

TEST(CliOutput, TheOtherSidesTextIsOneSafeLine) {
  // Line breaks become U+2424, with "\r\n" counted as one, and other control characters become
  // U+FFFD, except the tab. U+009B is included because it is a one-character form of ESC followed
  // by "[". The last row gives its length, since a plain literal would stop at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \u2764\uFE0F text", "plain \u2764\uFE0F text"},
      {"two\nlines\r\nthree\rfour", "two\u2424lines\u2424three\u2424four"},
      {"\x1b]52;c;ZXZpbA==\x07 \x1b[2J", "\uFFFD]52;c;ZXZpbA==\uFFFD \uFFFD[2J"},
      {"tab\tstays", "tab\tstays"},
      {"del\x7f c1\u009b", "del\uFFFD c1\uFFFD"},
      {std::string("nul\0", 4), "nul\uFFFD"},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(printable_line(text), line);
}

TEST(CliOutput, LongOrBrokenLinesGoOutAsValidTextsTheOtherSideTakes) {
  EXPECT_EQ(texts_to_send("hello", 10), (std::vector<std::string>{"hello"}));
  // Seven units in threes make 3, 3 and 1. In the emoji case after it, "ab" is 2 units and the
  // emoji would make 4, over the limit of 3, so it starts the next text, where "c" fills up the 3.
  EXPECT_EQ(texts_to_send("abcdefg", 3), (std::vector<std::string>{"abc", "def", "g"}));
  // A character outside the BMP counts two units and is never cut.
  EXPECT_EQ(texts_to_send("ab\U0001F600c", 3), (std::vector<std::string>{"ab", "\U0001F600c"}));
  // The literal is split so that "b" isn't read as another hex digit of \xff. That byte gives one
  // U+FFFD, while the unfinished sequence \xe2\x82 gives two, one for each byte.
  EXPECT_EQ(texts_to_send("a\xff"
                          "b\xe2\x82",
                          10),
            (std::vector<std::string>{"a\uFFFDb\uFFFD\uFFFD"}));
  std::string long_line(25000, 'x');
  auto texts = texts_to_send(long_line, 10000);
  // 25000 units at 10000 a text make two full texts and one of 5000.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2].size(), 5000u);
  // An empty line gives no text at all, not one empty text.
  EXPECT_TRUE(texts_to_send("", 10).empty());
}

TEST(CliProgram, HelpVersionAndUsageErrors) {
  std::string err;
  CliProcess version({"--version"});
  EXPECT_EQ(version.first_line(), "korvel-cli " KORVEL_VERSION);
  EXPECT_EQ(version.wait(err), 0);
  CliProcess help({"--help"});
  EXPECT_EQ(help.first_line(), "Usage: korvel-cli COMMAND [OPTIONS]");
  EXPECT_EQ(help.wait(err), 0);
  CliProcess wrong({"create", "--server", "ftp://x"});
  // Status 2 means that the command line was refused. The tests below expect 1 where a chat fails
  // after that.
  EXPECT_EQ(wrong.wait(err), 2);
  EXPECT_NE(err.find("--server needs an http:// or https:// address"), std::string::npos) << err;
  // CliProcess::wait appends to `err`, so the previous program's output must go before the next
  // one's is searched.
  err.clear();
  CliProcess unreadable({"create", "--ca-file", "/nonexistent/ca.pem"});
  EXPECT_EQ(unreadable.wait(err), 2);
  EXPECT_NE(err.find("cannot read /nonexistent/ca.pem"), std::string::npos) << err;
}

TEST(CliProgram, CreatePrintsTheInviteAndOffersToWhoeverJoins) {
  // Declared before the processes and clients that talk to it, the server is destroyed after them.
  test::ServerProcess server;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  CliProcess cli({"create", "--server", origin});
  std::string link = cli.first_line();
  ASSERT_TRUE(link.starts_with(origin + "/#")) << link;
  auto fragment = protocol::invite_fragment(link, origin);
  ASSERT_TRUE(fragment);
  auto invite = protocol::parse_invite(*fragment);
  ASSERT_TRUE(invite) << link;

  // Someone joins the room the link names, and the program makes its offer to them.
  boost::asio::io_context io;
  // Keeps the context from running out of work. Without it, a moment with nothing pending could
  // stop `io`, and the later run calls would return at once.
  auto guard = boost::asio::make_work_guard(io);
  // Filled by the callback, which runs on this thread inside the run calls of `io`, so it needs no
  // lock.
  std::vector<Json> messages;
  auto joiner = std::make_unique<protocol::SignalingClient>(
      io, protocol::socket_url(origin),
      protocol::SignalingCallbacks{[&](Json m) { messages.push_back(std::move(m)); }, [] {}});
  joiner->send(protocol::join_message(invite->room_id, false));
  // The whole list is searched, as joined comes first and other signals may come before the offer.
  auto offered = [&] {
    return std::any_of(messages.begin(), messages.end(), [](const Json& m) {
      return m["type"] == "signal" && m["signal"].contains("sdp") && m["signal"]["sdp"]["type"] == "offer";
    });
  };
  // Nothing arrives unless `io` runs, so the loop runs it for up to 20 ms at a time and looks
  // again after each turn, for at most 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!offered() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(offered());
  EXPECT_EQ(messages.front()["type"], "joined");

  // They go before the chat opens: the program says so and ends.
  joiner->close();
  // The client does its work only while `io` runs, so it gets 300 ms here to finish what close
  // began.
  io.run_for(std::chrono::milliseconds(300));
  std::string err;
  EXPECT_EQ(cli.wait(err), 1);
  EXPECT_NE(err.find("They left"), std::string::npos) << err;
}

TEST(CliProgram, JoinReachesTheRoomOfItsLinksServer) {
  test::ServerProcess server;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<Json> messages;
  // The test plays the creator itself, with a bare client, so it decides when the creator leaves
  // and sees what the server tells it.
  protocol::SignalingClient creator(io, protocol::socket_url(origin),
                                    {[&](Json m) { messages.push_back(std::move(m)); }, [] {}});

  creator.send(protocol::create_message(false));
  auto run_until = [&](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
    // Asks once more after the loop, so that an event from the very last turn still counts.
    return done();
  };
  ASSERT_TRUE(run_until([&] { return !messages.empty(); }));
  std::string room = messages.front()["roomId"];
  // The server supplied the room, but the secret is made up here. No chat is opened in this test,
  // so nobody needs to hold the same one.
  std::string link = protocol::invite_link(origin, room, protocol::Bytes(16, 1));

  // The spaces show that a link pasted with blanks around it is accepted. The trailing one also
  // counts in the check of the hidden argument below.
  CliProcess joiner({"join", "  " + link + " "});
  ASSERT_TRUE(run_until([&] { return messages.size() >= 2; }));
  EXPECT_EQ(messages.back()["type"], "peer-joined");
  // Other users see the process's command line: the link is there without its secret.
  std::ifstream cmdline("/proc/" + std::to_string(joiner.pid()) + "/cmdline", std::ios::binary);
  // Read only after the join was seen, since right after the start the arguments could still be as
  // given. In this file a zero byte ends each argument.
  const std::string shown((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // The hash itself is counted in this size, which makes it one more than the number of characters
  // after the hash. In the x's expected below, that extra one stands for the trailing space.
  const std::string fragment = link.substr(link.find('#'));
  EXPECT_EQ(shown.find(fragment), std::string::npos) << shown;
  // Everything after the hash, the argument's trailing space too.
  EXPECT_NE(shown.find("#" + std::string(fragment.size(), 'x') + '\0'), std::string::npos) << shown;
  // The creator goes before offering: the program hears of it and ends.
  creator.close();
  io.run_for(std::chrono::milliseconds(300));
  std::string err;
  EXPECT_EQ(joiner.wait(err), 1);
  EXPECT_NE(err.find("They left"), std::string::npos) << err;

  // The room was paired once and can't be joined again; a link cut short is refused at once.
  CliProcess again({"join", link});
  err.clear();
  EXPECT_EQ(again.wait(err), 1);
  EXPECT_NE(err.find("This link can\u2019t be used"), std::string::npos) << err;
  CliProcess cut({"join", link.substr(0, link.size() - 1)});
  err.clear();
  EXPECT_EQ(cut.wait(err), 1);
  EXPECT_NE(err.find("This link is incomplete"), std::string::npos) << err;
}

TEST(CliProgram, TwoProgramsChat) {
  test::ServerProcess server;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  CliProcess creator({"create", "--server", origin});
  std::string link = creator.first_line();
  // Without a link there is nothing to join, so the test stops here.
  ASSERT_FALSE(link.empty());
  CliProcess joiner({"join", link});
  // Typed before the chat opened: it goes once it is open.
  joiner.say("hello from the joiner");
  // Printed with the time it came.
  EXPECT_TRUE(std::regex_match(creator.line_with("hello"), std::regex(R"(\[\d\d:\d\d\] hello from the joiner)")));
  creator.say("and back \u2764\uFE0F");
  // Only the end of the line is compared, because the time in front of it varies.
  EXPECT_TRUE(joiner.line_with("back").ends_with("] and back \u2764\uFE0F"));
  // The end of the joiner's input is its goodbye.
  joiner.end_input();
  std::string joiner_err, creator_err;
  // The side that says goodbye exits with 0; the one that is left gets 1.
  EXPECT_EQ(joiner.wait(joiner_err), 0);
  EXPECT_EQ(creator.wait(creator_err), 1);
  EXPECT_NE(creator_err.find("The other person ended the chat."), std::string::npos) << creator_err;
  // Both showed the same code.
  auto code = [](const std::string& err) {
    auto at = err.find("Verification code: ");
    // The label "Verification code: " is 19 characters long and the code follows it with 6.
    return at == std::string::npos ? std::string() : err.substr(at + 19, 6);
  };
  // Checked before the two are compared, because two missing codes would both be empty strings and
  // match.
  EXPECT_EQ(code(joiner_err).size(), 6u) << joiner_err;
  EXPECT_EQ(code(joiner_err), code(creator_err));
}

TEST(CliProgram, CreateEndsWithTheServerOrCtrlC) {
  std::string err;
  test::ServerProcess server;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  CliProcess interrupted({"create", "--server", origin, "--no-qr"});
  // Waiting for the invite makes sure the signal reaches a program that is already in its room and
  // not one still starting.
  ASSERT_FALSE(interrupted.first_line().empty());
  interrupted.interrupt();
  // Ctrl+C is this side's own way to end the chat, so it counts as success.
  EXPECT_EQ(interrupted.wait(err), 0);
  EXPECT_NE(err.find("Chat ended: You ended the chat."), std::string::npos) << err;

  CliProcess waiting({"create", "--server", origin});
  ASSERT_FALSE(waiting.first_line().empty());
  // The program is idle in its room by now, so it can learn of this only from its lost connection.
  server.stop();
  err.clear();
  EXPECT_EQ(waiting.wait(err), 1);
  EXPECT_NE(err.find("Couldn\u2019t reach the server"), std::string::npos) << err;
}

// A directory of its own for one test, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-cli-XXXXXX").string();
    // Replaces the X's in the buffer itself, so the string must be writable, and the real name is
    // known only after the call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Links inside are removed as links; what they point to is left alone.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Only joins the path and creates nothing, so it also serves for names that should be missing.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Gives an empty string for a file that can't be opened, which lets a caller poll for one that
// isn't there yet.
std::string file_content(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// The generator's output is fixed by its seed, so a failing run can be repeated with the same
// bytes. Each number is cut to its low byte, so zeros and line breaks turn up too.
std::string random_content(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string content(size, '\0');
  for (char& c : content) c = static_cast<char>(random());
  return content;
}

TEST(CliProgram, SendAndReceiveSaveEveryFileWholeAndNeverOverwrite) {
  test::ServerProcess server;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  TempDir in, out, elsewhere;
  // Several chunks, the last one short; an empty file; a name that is taken twice over in the save
  // directory, once by a link that points out of it.
  const std::string report = random_content(3 * 61440 + 1234, 7);
  // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
  // file before the sender opens it.
  std::ofstream(in / "report.pdf", std::ios::binary) << report;
  std::ofstream(in / "empty.txt").close();
  std::ofstream(out / "report.pdf") << "mine";
  // The link's target doesn't exist, so a check that follows links would take the name for free
  // and the file would be written into `elsewhere`.
  std::filesystem::create_symlink(elsewhere / "victim.pdf", out / "report (1).pdf");

  CliProcess sender({"send", "--server", origin, "--no-qr", (in / "report.pdf").string(), (in / "empty.txt").string()});
  std::string link = sender.first_line();
  ASSERT_TRUE(link.starts_with(origin + "/#")) << link;
  CliProcess receiver({"receive", link, "--save-dir", out.str()});
  std::string receiver_err, sender_err;
  // The sender ends the chat once both files are in; that end is the receiver's success too.
  EXPECT_EQ(sender.wait(sender_err), 0) << sender_err;
  EXPECT_EQ(receiver.wait(receiver_err), 0) << receiver_err;
  EXPECT_NE(receiver_err.find("Saved \u201creport.pdf\u201d"), std::string::npos) << receiver_err;
  EXPECT_NE(receiver_err.find("The other person ended the chat."), std::string::npos) << receiver_err;
  // The sender has already exited, but what it wrote can still be read from the pipe.
  EXPECT_NE(sender.line_with("(delivered: You: \u201cFile: empty.txt\u201d)"), "");

  // "report.pdf" is taken by a file and "report (1).pdf" by the link, so 2 is the first free
  // number.
  EXPECT_EQ(file_content(out / "report (2).pdf"), report);
  EXPECT_TRUE(std::filesystem::exists(out / "empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(out / "empty.txt"), 0u);
  EXPECT_EQ(file_content(out / "report.pdf"), "mine");
  // Reads the link itself: it was neither replaced nor renamed. The empty directory checked next
  // shows that nothing was written through it.
  EXPECT_EQ(std::filesystem::read_symlink(out / "report (1).pdf"), elsewhere / "victim.pdf");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.str()));
  // Nothing else: no partial file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.str()), {}), 4);
}

TEST(CliProgram, ShortcutsCheckTheirCommandLineBeforeAnyRoomExists) {
  TempDir dir;
  std::ofstream(dir / "a.txt") << "a";
  // One byte over the limit, without writing 100 MB.
  std::ofstream(dir / "big.iso").close();
  // Sets the length to 104857601 bytes, where the limit is 104857600, without writing the content.
  std::filesystem::resize_file(dir / "big.iso", 100 * 1024 * 1024 + 1);
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The addresses name port 1, where no server is started. Getting status 2 with these texts, and
  // not an error about reaching the server, shows that the arguments were checked first.
  const Case cases[] = {
      {{"receive", "http://127.0.0.1:1/#x"}, "receive needs --save-dir DIR"},
      {{"receive", "http://127.0.0.1:1/#x", "--save-dir", (dir / "missing").string()}, "cannot use"},
      {{"receive", "http://127.0.0.1:1/#x", "--save-dir", (dir / "a.txt").string()}, "cannot use"},
      {{"send"}, "send needs the files to send"},
      {{"send", "--server", "http://127.0.0.1:1", (dir / "a.txt").string(), (dir / "missing.txt").string()},
       "cannot read the file"},
      {{"send", "--server", "http://127.0.0.1:1", dir.str()}, "cannot read the file"},
      {{"send", "--server", "http://127.0.0.1:1", (dir / "big.iso").string()}, "is larger than 100 MB"},
  };
  for (const auto& c : cases) {
    CliProcess cli(c.arguments);
    std::string err;
    EXPECT_EQ(cli.wait(err), 2) << c.arguments[0] << " " << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(CliProgram, TypedCommandsConfirmTheCodeSendFilesAndEndOnAMismatch) {
  test::ServerProcess server;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  TempDir dir;
  // The space in the name forces quotes around the path in the /send below, so the splitting of
  // typed arguments is tried as well.
  std::ofstream(dir / "small file.txt") << "hello";
  CliProcess creator({"create", "--server", origin, "--no-qr"});
  std::string link = creator.first_line();
  CliProcess joiner({"join", link});
  // The code appears when the chat opens, so after these two waits both programs can take
  // commands.
  ASSERT_NE(creator.err_line_with("Verification code: "), "");
  ASSERT_NE(joiner.err_line_with("Verification code: "), "");

  creator.say("/code");
  // err_line_with searches standard error from its start each time. A text awaited here must
  // therefore not have been printed earlier in the run, or the wait would prove nothing.
  EXPECT_NE(creator.err_line_with("/verify confirms it"), "");
  creator.say("/verify");
  // Confirming takes both sides: the first /verify only tells the other person, and "Verified"
  // appears on both once the second has been typed.
  EXPECT_NE(creator.err_line_with("Waiting for the other person to confirm."), "");
  EXPECT_NE(joiner.err_line_with("They say the codes match."), "");
  joiner.say("/verify");
  EXPECT_NE(joiner.err_line_with("You both confirmed the codes match. Verified."), "");
  EXPECT_NE(creator.err_line_with("You both confirmed the codes match. Verified."), "");

  // Mistakes send nothing; "//" sends a line that starts with "/".
  creator.say("/frobnicate now");
  EXPECT_NE(creator.err_line_with("Unknown command /frobnicate"), "");
  creator.say("/send");
  EXPECT_NE(creator.err_line_with("/send needs the files to send"), "");
  creator.say("//slash and all");
  EXPECT_TRUE(joiner.line_with("slash").ends_with("] /slash and all")) << joiner.out_text();
  // The unknown command was typed before the line that has just arrived, so had it gone out as a
  // message it would be in this text by now.
  EXPECT_EQ(joiner.out_text().find("frobnicate"), std::string::npos);

  // A file over the limit goes nowhere, and the chat goes on.
  std::ofstream(dir / "big.iso").close();
  std::filesystem::resize_file(dir / "big.iso", 100 * 1024 * 1024 + 1);
  creator.say("/send " + (dir / "big.iso").string());
  EXPECT_NE(creator.err_line_with("\u201cbig.iso\u201d is larger than 100 MB, so it can\u2019t be sent."), "");

  // The joiner has no save directory: the file is declined, and the sender told so.
  creator.say("/send '" + (dir / "small file.txt").string() + "'");
  EXPECT_NE(joiner.err_line_with("Declined \u201csmall file.txt\u201d (5 B): korvel-cli takes files only"), "");
  EXPECT_NE(creator.err_line_with("\u201csmall file.txt\u201d: cancelled by them"), "");

  // The joiner saw another code: the chat ends for both, as the warning it is.
  joiner.say("/mismatch");
  std::string joiner_err, creator_err;
  // Both exit with 1, even the side that typed the command: unlike a goodbye, a mismatch is a
  // failure for whoever reports it.
  EXPECT_EQ(joiner.wait(joiner_err), 1);
  EXPECT_EQ(creator.wait(creator_err), 1);
  EXPECT_NE(joiner_err.find("the codes didn\u2019t match"), std::string::npos) << joiner_err;
  EXPECT_NE(creator_err.find("The other person saw a different code"), std::string::npos) << creator_err;
  // The refused file was stopped on the sender's side, so the joiner never even saw its name.
  EXPECT_EQ(joiner_err.find("big.iso"), std::string::npos) << joiner_err;
}

TEST(CliProgram, AProgramDrivesItWithJsonLines) {
  test::ServerProcess server;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  CliProcess program({"create", "--server", origin, "--json"});
  Json invite = Json::parse(program.first_line());
  ASSERT_EQ(invite["event"], "invite");
  TempDir dir, saved;
  const std::string content = random_content(200000, 7);
  {
    // The inner block closes the file, so all its bytes are on disk before the program is told to
    // send it.
    std::ofstream file(dir / "data.bin", std::ios::binary);
    file << content;
  }
  CliProcess person({"join", invite["link"].get<std::string>(), "--save-dir", saved.str()});
  // Each call searches on from the line after the last one found, so events must be asked for in
  // the order they come; one that was passed over isn't found again. If none comes in time the
  // result is a null value.
  auto event = [&](const std::string& name) {
    std::string line = program.next_line_with("{\"event\":\"" + name + "\"");
    return line.empty() ? Json() : Json::parse(line);
  };
  // A line that is no command is told, and changes nothing.
  program.say("hello?");
  EXPECT_EQ(event("error")["text"], "not JSON");
  Json open = event("open");
  ASSERT_TRUE(open.is_object());

  program.say(R"({"command":"text","text":"from a program"})");
  Json sent = event("sent");
  ASSERT_EQ(sent["text"], "from a program");
  EXPECT_NE(person.line_with("from a program"), "");
  person.say("and a person");
  Json message = event("message");
  EXPECT_EQ(message["text"], "and a person");
  // Uses line_with, which searches from the start, because the receipt may come before or after
  // the message event that was just read.
  std::string receipt = program.line_with("{\"event\":\"receipt\"");
  // Compared as raw text, so this also fixes the order of the two keys.
  EXPECT_NE(receipt.find("\"id\":\"" + sent["id"].get<std::string>() + "\",\"kind\":\"delivered\""), std::string::npos)
      << "a program is told of each delivery: " << receipt;

  // The ids are how later commands name a message: `mine` is the one the program sent, `theirs`
  // the one the person typed.
  const std::string mine = sent["id"], theirs = message["id"];
  program.say(R"({"command":"reply","to":")" + theirs + R"(","text":"re yours"})");
  EXPECT_NE(person.line_with("(reply to You: \u201cand a person\u201d) re yours"), "");
  program.say(R"({"command":"react","id":")" + theirs + R"(","emoji":"\u2764\ufe0f"})");
  EXPECT_NE(person.line_with("(reacted \u2764\uFE0F to You: \u201cand a person\u201d)"), "");
  program.say(R"({"command":"edit","id":")" + mine + R"(","text":"edited by a program"})");
  // The person sees the program's message as "Them", quoted with its text from before the edit.
  EXPECT_NE(person.line_with("(edited Them: \u201cfrom a program\u201d) edited by a program"), "");
  program.say(R"({"command":"delete","id":")" + mine + R"("})");
  // The quote now holds the edited text, which shows that the edit replaced the message on the
  // person's side.
  EXPECT_NE(person.line_with("(deleted Them: \u201cedited by a program\u201d)"), "");
  // The code confirmed, and a file sent, as the line chat's own commands do.
  program.say(R"({"command":"verify","match":true})");
  EXPECT_NE(person.err_line_with("They say the codes match."), "");
  program.say(R"({"command":"send","files":[")" + (dir / "data.bin").string() + R"("]})");
  Json progress = event("file-progress");
  EXPECT_EQ(progress["direction"], "out");
  EXPECT_EQ(progress["name"], "data.bin");
  EXPECT_EQ(progress["size"], content.size());
  EXPECT_NE(person.err_line_with("data.bin"), "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Compares the content and not just the file's presence. While the file is missing it reads as
  // empty, so the loop keeps waiting, for at most 20 seconds.
  while (file_content(saved / "data.bin") != content && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(file_content(saved / "data.bin"), content);
  // Theirs is not its to edit: an error, and the chat goes on.
  program.say(R"({"command":"edit","id":")" + theirs + R"(","text":"no"})");
  // The id exists but belongs to the other side, and the answer is worded as if there were no such
  // message.
  EXPECT_EQ(event("error")["text"], "no message has the id " + theirs);
  program.say(R"({"command":"bye"})");
  Json ended = event("ended");
  EXPECT_EQ(ended["reason"], "you-ended");
  EXPECT_EQ(ended["status"], 0);

  std::string program_err, person_err;
  // The same status that the ended event announced.
  EXPECT_EQ(program.wait(program_err), 0);
  EXPECT_EQ(person.wait(person_err), 1);
  EXPECT_NE(person_err.find("The other person ended the chat."), std::string::npos) << person_err;
  // The code in the open event has to be the one the person was shown.
  EXPECT_NE(person_err.find("Verification code: " + open["code"].get<std::string>()), std::string::npos) << person_err;
  // Standard output held JSON objects alone, one a line; standard error nothing.
  for (const std::string& line : program.all_lines()) {
    // With exceptions turned off, a line that isn't JSON gives a value that is no object, so the
    // expectation fails and prints the line instead of the test being thrown out.
    Json parsed = Json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.contains("event")) << line;
  }
  EXPECT_EQ(program_err, "");
}

}  // namespace
}  // namespace korvel::cli
