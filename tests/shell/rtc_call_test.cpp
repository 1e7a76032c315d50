// A call between two native connections in one process, with the test sources: the chat's
// connection opens as the page opens it, then media renegotiates through the same commands the
// page uses (set_local and set_remote), and what arrives is decoded: frames of the moving pattern
// and the tone's sound. Each side sends in turn, and both at once.
#include "rtc/media_capture.hpp"
#include "rtc/video_frames.hpp"
#include "rtc/webrtc_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds or the time is up.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

struct Side {
  std::shared_ptr<WebRtcPeer> peer;
  std::vector<Json> events;
  Side* other = nullptr;

  std::size_t count(const std::string& type) const {
    std::size_t found = 0;
    for (const auto& event : events) found += event.at("type") == type;
    return found;
  }

  std::vector<Json> tracks() const {
    std::vector<Json> found;
    for (const auto& event : events)
      if (event.at("type") == "track") found.push_back(event);
    return found;
  }
};

// The answer of one command, as the page would get it.
Json answer_of(const std::function<void(Responder)>& command) {
  std::optional<std::string> reply;
  command(Responder([&](std::string text) { reply = std::move(text); }));
  EXPECT_TRUE(run_until([&] { return reply.has_value(); }));
  const Json parsed = Json::parse(reply.value_or("{\"error\":\"no answer\"}"));
  EXPECT_FALSE(parsed.contains("error")) << parsed.dump();
  return parsed.value("result", Json());
}

Description description_of(const Json& json) { return {json.at("type"), json.at("sdp")}; }

// One exchange of descriptions, offered by `offerer`.
void negotiate(Side& offerer, Side& answerer) {
  const Json offer = answer_of([&](Responder r) { offerer.peer->set_local(std::move(r)); });
  ASSERT_EQ(offer.at("type"), "offer");
  answer_of([&](Responder r) { answerer.peer->set_remote(description_of(offer), std::move(r)); });
  const Json answer = answer_of([&](Responder r) { answerer.peer->set_local(std::move(r)); });
  ASSERT_EQ(answer.at("type"), "answer");
  answer_of([&](Responder r) { offerer.peer->set_remote(description_of(answer), std::move(r)); });
}

// The frames of one packet: track number, width, height, pixels.
struct Frame {
  std::uint32_t transceiver, width, height;
  std::string pixels;
};

std::vector<Frame> read_packet(const std::string& packet) {
  const auto number = [&](std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(packet[at + i]);
    return value;
  };
  std::vector<Frame> frames;
  for (std::size_t at = 0; at + 24 <= packet.size();) {
    const auto length = number(at + 12, 4);
    frames.push_back({static_cast<std::uint32_t>(number(at, 4)), static_cast<std::uint32_t>(number(at + 4, 4)),
                      static_cast<std::uint32_t>(number(at + 8, 4)), packet.substr(at + 24, length)});
    at += 24 + length;
  }
  return frames;
}

std::vector<Frame> next_frames(WebRtcPeer& peer) {
  std::optional<std::string> body;
  peer.receive_frames(RawResponder([&](RawReply reply) { body = std::move(reply.body); }));
  EXPECT_TRUE(run_until([&] { return body.has_value(); })) << "no frame arrived";
  return read_packet(body.value_or(""));
}

class NativeCall : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Side* side : {&creator, &joiner}) {
      auto made = WebRtcPeer::create(IceConfig{}, [side](Json event) { side->events.push_back(std::move(event)); });
      ASSERT_TRUE(made) << made.error();
      side->peer = std::move(*made);
    }
    creator.other = &joiner;
    joiner.other = &creator;
    const auto channel = creator.peer->create_channel("korvel");
    ASSERT_TRUE(channel) << channel.error();
    negotiate(creator, joiner);
    ASSERT_TRUE(run_until([&] { return relay_candidates() && creator.count("open") && joiner.count("open"); }));
  }

  void TearDown() override {
    for (auto& capture : captures) capture->stop();
    for (Side* side : {&creator, &joiner})
      if (side->peer) side->peer->close();
    run_until([] { return false; }, 400ms);  // the closing's grace
  }

  // Hands every candidate reported so far to the other side; true so it can sit in a condition.
  bool relay_candidates() {
    for (Side* side : {&creator, &joiner}) {
      auto& relayed = relayed_[side];
      for (; relayed < side->events.size(); ++relayed) {
        const auto& event = side->events[relayed];
        if (event.at("type") != "candidate") continue;
        const auto& candidate = event.at("candidate");
        RemoteCandidate remote{candidate.at("candidate"), std::nullopt,
                               candidate.at("sdpMLineIndex").get<std::uint32_t>()};
        side->other->peer->add_candidate(remote, Responder([](std::string) {}));
      }
    }
    return true;
  }

  std::shared_ptr<MediaCapture> open(CaptureSource source) {
    auto opened = MediaCapture::open(source, true, {});
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return nullptr;
    captures.push_back(*opened);
    return *opened;
  }

  void add_call_tracks(Side& side, std::uint32_t first_track) {
    for (const auto& [track, source] :
         {std::pair{first_track, CaptureSource::microphone}, std::pair{first_track + 1, CaptureSource::camera}}) {
      const auto sender = side.peer->add_track(track, open(source));
      EXPECT_TRUE(sender) << sender.error();
    }
  }

  // Checks that `side` receives the moving picture and the tone.
  void expect_picture_and_sound(Side& side) {
    ASSERT_TRUE(run_until([&] { return relay_candidates() && side.tracks().size() >= 2; }))
        << "the other side's tracks were not announced";
    std::map<std::string, std::uint32_t> by_kind;
    for (const auto& track : side.tracks()) by_kind[track.at("kind")] = track.at("transceiver");
    ASSERT_TRUE(by_kind.contains("audio") && by_kind.contains("video"));

    const auto first = next_frames(*side.peer);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].transceiver, by_kind["video"]);
    EXPECT_EQ(first[0].width, 640u);
    EXPECT_EQ(first[0].height, 480u);
    EXPECT_EQ(first[0].pixels.size(), i420_size(640, 480));
    // The pattern moves: some later frame differs.
    bool moved = false;
    for (int i = 0; i < 30 && !moved; ++i) {
      const auto later = next_frames(*side.peer);
      moved = !later.empty() && later[0].pixels != first[0].pixels;
    }
    EXPECT_TRUE(moved) << "the picture stood still";

    const auto audio = by_kind["audio"];
    EXPECT_TRUE(run_until([&] {
      const auto level = side.peer->received_level(audio);
      return level && *level > -40.0;
    })) << "the tone did not arrive above silence";
  }

  Side creator, joiner;
  std::vector<std::shared_ptr<MediaCapture>> captures;
  std::map<Side*, std::size_t> relayed_;
};

TEST_F(NativeCall, TheCreatorsTracksRenegotiateAndArriveThenTheJoinersOnTheSameTransceivers) {
  EXPECT_EQ(creator.count("negotiationneeded"), 0u) << "nothing to negotiate before a track";
  add_call_tracks(creator, 1);
  ASSERT_TRUE(run_until([&] { return creator.count("negotiationneeded") > 0; }));
  negotiate(creator, joiner);
  expect_picture_and_sound(joiner);

  // The joiner's own tracks go on the transceivers the creator's offer made.
  const auto before = joiner.count("negotiationneeded");
  add_call_tracks(joiner, 11);
  ASSERT_TRUE(run_until([&] { return joiner.count("negotiationneeded") > before; }));
  negotiate(joiner, creator);
  expect_picture_and_sound(creator);
  EXPECT_EQ(joiner.tracks().size(), 2u) << "no new transceivers for the joiner's tracks";
}

TEST_F(NativeCall, OffersThatCollideLeaveTheJoinerAnsweringAndBothSidesSending) {
  add_call_tracks(creator, 1);
  add_call_tracks(joiner, 11);
  ASSERT_TRUE(run_until([&] { return creator.count("negotiationneeded") && joiner.count("negotiationneeded"); }));
  // Both make offers; the creator ignores the joiner's, the joiner yields to the creator's.
  const Json ignored = answer_of([&](Responder r) { joiner.peer->set_local(std::move(r)); });
  ASSERT_EQ(ignored.at("type"), "offer");
  negotiate(creator, joiner);
  expect_picture_and_sound(joiner);
  // The joiner's senders were answered sendrecv on the creator's sections.
  expect_picture_and_sound(creator);
}

TEST_F(NativeCall, TheJoinerCallsFirstThenTheCreatorsTracksGoOnTheSameSections) {
  // The joiner offers its media; the creator, who offered the chat's channel and so serves its
  // DTLS as "passive", answers keeping that role.
  add_call_tracks(joiner, 11);
  ASSERT_TRUE(run_until([&] { return joiner.count("negotiationneeded") > 0; }));
  negotiate(joiner, creator);
  expect_picture_and_sound(creator);
  add_call_tracks(creator, 1);
  ASSERT_TRUE(run_until([&] { return creator.count("negotiationneeded") > 0; }));
  negotiate(creator, joiner);
  expect_picture_and_sound(joiner);
}

}  // namespace
}  // namespace korvel
