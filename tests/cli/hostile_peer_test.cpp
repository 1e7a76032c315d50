// korvel-cli against a peer that breaks the file rules, which no page can be made to do: the
// test joins a real korvel-cli's invite with the same transport (NativeChat over the native peer
// connection, through the real korvel-server) and sends what it likes.
#include "cli_process.hpp"
#include "creator_flow.hpp"
#include "native_chat.hpp"
#include "server_process.hpp"

#include "protocol/invite.hpp"
#include "protocol/signaling_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

struct LoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// Joins `link` as a peer of the chat and, once it is open, does `misbehave`; runs until its side
// of the chat ends (or thirty seconds have passed). Its end reason, or "" when it never ended.
std::string join_and(const std::string& link, const std::function<void(NativeChat&)>& misbehave) {
  auto origin = protocol::http_origin(link);
  auto fragment = origin ? protocol::invite_fragment(link, *origin) : std::nullopt;
  auto invite = fragment ? protocol::parse_invite(*fragment) : std::nullopt;
  if (!invite) return "no invite";
  boost::asio::io_context io;
  std::unique_ptr<GMainLoop, LoopUnref> loop(g_main_loop_new(nullptr, FALSE));
  std::unique_ptr<NativeChat> chat;
  std::string reason;
  JoinerFlow flow;
  protocol::SignalingClient client(
      io, protocol::socket_url(*origin),
      protocol::SignalingCallbacks{
          [&](protocol::SignalingMessage message) {
            if (chat && chat->is_open()) return;
            JoinerStep step = flow.handle(message);
            if (step.joined) {
              chat = std::make_unique<NativeChat>(
                  protocol::Role::joiner, invite->room_id, invite->secret,
                  NativeChatCallbacks{
                      [&](protocol::SignalingMessage signal) { client.send(protocol::signal_message(signal)); },
                      [&](const std::string&) { misbehave(*chat); }, [](const protocol::Message&) {}, nullptr,
                      [&](const std::string& ended) {
                        reason = ended;
                        g_main_loop_quit(loop.get());
                      }});
              chat->start(flow.ice_servers());
            }
            if (step.ended) {
              reason = *step.ended;
              g_main_loop_quit(loop.get());
            }
            auto signal = message.find("signal");
            if (chat && signal != message.end() && signal->is_object()) chat->signal(*signal);
          },
          [] {}});
  client.send(protocol::join_message(invite->room_id, false));
  struct Ticks {
    boost::asio::io_context* io;
    std::unique_ptr<NativeChat>* chat;
  } ticks{&io, &chat};
  guint poll_source = g_timeout_add(
      5,
      +[](gpointer data) -> gboolean {
        static_cast<Ticks*>(data)->io->poll();
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  guint tick_source = g_timeout_add(
      100,
      +[](gpointer data) -> gboolean {
        auto& chat = *static_cast<Ticks*>(data)->chat;
        if (chat) chat->tick();
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  struct GiveUp {
    GMainLoop* loop;
    bool fired = false;
  } give_up{loop.get()};
  guint give_up_source = g_timeout_add_seconds(
      30,
      +[](gpointer data) -> gboolean {
        auto* give_up = static_cast<GiveUp*>(data);
        give_up->fired = true;
        g_main_loop_quit(give_up->loop);
        return G_SOURCE_REMOVE;
      },
      &give_up);
  g_main_loop_run(loop.get());
  g_source_remove(poll_source);
  g_source_remove(tick_source);
  if (!give_up.fired) g_source_remove(give_up_source);
  chat.reset();
  client.close();
  io.run_for(std::chrono::milliseconds(200));
  return reason;
}

TEST(CliHostilePeer, FilesThatBreakTheRulesEndTheChatAsTamperedAndLeaveNothing) {
  test::ServerProcess server;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  std::string pattern = (fs::temp_directory_path() / "korvel-hostile-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  fs::create_directory(dir / "saved");
  const std::string id = "0123456789abcdef0123456789abcdef";
  const protocol::Bytes chunk(protocol::CHUNK_SIZE, 7);
  struct Case {
    const char* name;
    std::function<void(NativeChat&)> misbehave;
    // What korvel-cli ends with, and the files it saved.
    std::string end_text = "Chat closed for safety";
    std::vector<std::string> saved = {};
  };
  const Case cases[] = {
      {"a chunk out of order, of a name that climbs out",
       [&](NativeChat& chat) {
         chat.send(protocol::FileOffer{id, "../../escape.txt", 2 * protocol::CHUNK_SIZE, "", "file", "", 0});
         chat.send_chunk(id, 0, chunk);
         chat.send_chunk(id, 2, chunk);
       }},
      {"a last chunk too long",
       [&](NativeChat& chat) {
         chat.send(protocol::FileOffer{id, "short.bin", 10, "", "file", "", 0});
         chat.send_chunk(id, 0, protocol::Bytes(11, 1));
       }},
      // As on the page, an id it knows already is no new offer: the second is ignored, the file
      // arrives once, and the chat goes on.
      {"the same file offered twice",
       [&](NativeChat& chat) {
         chat.send(protocol::FileOffer{id, "a.bin", 10, "", "file", "", 0});
         chat.send(protocol::FileOffer{id, "a.bin", 10, "", "file", "", 0});
         chat.send_chunk(id, 0, protocol::Bytes(10, 1));
         chat.send_chunk(id, 0, protocol::Bytes(10, 2));
         chat.goodbye();
       },
       "The other person ended the chat",
       {"a.bin"}},
      {"a fourth file at once",
       [&](NativeChat& chat) {
         for (char last : std::string("1234")) {
           std::string other = id;
           other.back() = last;
           chat.send(protocol::FileOffer{other, "many.bin", 10, "", "file", "", 0});
         }
       }},
  };
  for (const Case& c : cases) {
    test::CliProcess creator({"create", "--server", origin, "--no-qr", "--save-dir", (dir / "saved").string()});
    std::string link = creator.first_line();
    ASSERT_FALSE(link.empty()) << c.name;
    std::string theirs = join_and(link, c.misbehave);
    std::string err;
    EXPECT_EQ(creator.wait(err, std::chrono::seconds(20)), 1) << c.name << ": " << err;
    EXPECT_NE(err.find(c.end_text), std::string::npos) << c.name << ": " << err;
    // korvel-cli hung up on it: to the misbehaving side the link just went.
    if (c.saved.empty()) {
      EXPECT_TRUE(theirs == "peer-left" || theirs == "network-lost") << c.name << ": " << theirs;
    }
    // Nothing else was kept, in the directory or out of it.
    std::vector<std::string> saved;
    for (const auto& entry : fs::directory_iterator(dir / "saved")) saved.push_back(entry.path().filename());
    EXPECT_EQ(saved, c.saved) << c.name;
    if (saved == std::vector<std::string>{"a.bin"}) {
      EXPECT_EQ(fs::file_size(dir / "saved" / "a.bin"), 10u);
    }
    for (const auto& name : c.saved) fs::remove(dir / "saved" / name);
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.txt"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::cli
