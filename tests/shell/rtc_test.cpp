// The native peer connection's pure parts: the batch codec, the checks of what the page sends,
// the send ledger's totals, the id table, raw commands answering once, and event scripts.
#include "bridge/raw_commands.hpp"
#include "result_checks.hpp"
#include "rtc/batch.hpp"
#include "rtc/event_script.hpp"
#include "rtc/peer_table.hpp"
#include "rtc/rtc_arguments.hpp"
#include "rtc/send_ledger.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out.push_back(static_cast<char>(value));
  return out;
}

TEST(Batch, FramesRoundTripAsLittleEndianLengthsAndBytes) {
  const std::vector<std::string> frames{"abc", std::string(300, '\xff'), std::string(max_frame_size, 'x')};
  const std::string batch = encode_batch(frames);
  EXPECT_EQ(batch.substr(0, 7), bytes({3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(batch.substr(7, 4), bytes({0x2c, 0x01, 0, 0}));
  const auto read = decode_batch(batch);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, frames);
  EXPECT_EQ(encode_batch({}), "");
  const auto none = decode_batch("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::vector<std::string>{});
}

TEST(Batch, RefusesWhatTheNativeChannelCannotCarryOrThatIsCutShort) {
  const struct {
    const char* name;
    std::string batch;
    const char* error;
  } cases[] = {
      {"a tail too short for a length", bytes({1, 0, 0, 0, 'a', 2, 0}), "the batch ends inside a frame's length"},
      {"a frame running past the end", bytes({5, 0, 0, 0, 'a', 'b'}), "the batch ends inside a frame"},
      {"an empty frame", bytes({1, 0, 0, 0, 'a', 0, 0, 0, 0}), "the batch holds an empty frame"},
      {"a frame one byte too large", bytes({1, 0, 1, 0}) + std::string(65537, 'x'),
       "a frame in the batch is larger than 65536 bytes"},
      {"a length near 4 GiB", bytes({0xff, 0xff, 0xff, 0xff, 'a'}), "a frame in the batch is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    const auto read = decode_batch(c.batch);
    EXPECT_FALSE(read) << c.name;
    EXPECT_EQ(failure_of(read), c.error) << c.name;
  }
}

TEST(IceServers, AddressesBecomeTheFormTheNativeWebRtcTakes) {
  const struct {
    const char* url;
    const char* username;
    const char* credential;
    std::optional<std::string> expected;
  } cases[] = {
      {"stun:stun.example.org", "", "", "stun://stun.example.org:3478"},
      {"stun:192.0.2.1:19302", "", "", "stun://192.0.2.1:19302"},
      {"STUN:[2001:db8::1]:3478", "", "", "stun://[2001:db8::1]:3478"},
      {"turn:turn.example.org?transport=udp", "1700000000:k9",
       "a/b+c=", "turn://1700000000%3Ak9:a%2Fb%2Bc%3D@turn.example.org:3478?transport=udp"},
      {"turns:turn.example.org:443?transport=tcp", "u", "p", "turns://u:p@turn.example.org:443?transport=tcp"},
      {"turn:turn.example.org", "", "p", std::nullopt},
      {"turn:turn.example.org?transport=sctp", "u", "p", std::nullopt},
      {"stun://stun.example.org", "", "", std::nullopt},
      {"stun:host:99999", "", "", std::nullopt},
      {"stun:bad host", "", "", std::nullopt},
      {"stun:evil@host", "", "", std::nullopt},
      {"http://example.org", "", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(native_ice_url(c.url, c.username, c.credential), c.expected) << c.url;
}

TEST(IceServers, TheConfigurationTakesOneStunServerAndEveryTurnServer) {
  const auto config = parse_ice_config(Json::parse(R"({"iceServers": [{"urls": ["stun:a.example", "stun:b.example"]},
        {"urls": ["turn:t.example?transport=udp", "turn:t.example?transport=tcp"], "username": "u", "credential": "c"}],
        "relayOnly": true})"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->stun, "stun://a.example:3478");
  EXPECT_EQ(config->turn, (std::vector<std::string>{"turn://u:c@t.example:3478?transport=udp",
                                                    "turn://u:c@t.example:3478?transport=tcp"}));
  EXPECT_TRUE(config->relay_only);

  const struct {
    const char* config;
    const char* error;
  } refused[] = {
      {R"({"iceServers": "stun:a"})", "\"iceServers\" must be a list of at most 16 servers"},
      {R"({"iceServers": [{"urls": 5}]})", "an ICE server needs \"urls\": text or a list of at most 16"},
      {R"({"iceServers": [{"urls": ["stun:a", 5]}]})", "an ICE server address must be text"},
      {R"({"iceServers": [{"urls": "turn:t", "username": 1, "credential": "c"}]})", "\"username\" must be text"},
      {R"({"iceServers": [{"urls": "ftp:x"}]})", "unusable ICE server address \"ftp:x\""},
      {R"({"relayOnly": "yes"})", "\"relayOnly\" must be true or false"},
  };
  for (const auto& c : refused) {
    const auto config = parse_ice_config(Json::parse(c.config));
    EXPECT_FALSE(config) << c.config;
    EXPECT_EQ(failure_of(config), c.error) << c.config;
  }
}

TEST(PageArguments, DescriptionsCandidatesAndThePeerHeaderAreChecked) {
  const auto offer = parse_description(Json{{"type", "offer"}, {"sdp", "v=0\r\n"}});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type, "offer");
  for (const Json& bad : {Json{{"type", "pranswer"}, {"sdp", "v=0"}}, Json{{"type", "answer"}, {"sdp", ""}},
                          Json{{"type", "answer"}}, Json("v=0")}) {
    const auto description = parse_description(bad);
    EXPECT_FALSE(description) << bad.dump();
    EXPECT_FALSE(failure_of(description).value_or("").empty());
  }

  const auto candidate = parse_candidate(Json{{"candidate", "a=candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host"},
                                              {"sdpMid", nullptr},
                                              {"sdpMLineIndex", 0}});
  ASSERT_TRUE(candidate) << candidate.error();
  EXPECT_EQ(candidate->line, "candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host");
  EXPECT_EQ(candidate->mline_index, 0u);
  EXPECT_FALSE(candidate->mid);
  const struct {
    Json candidate;
    const char* error;
  } refused[] = {
      {Json{{"candidate", "candidate:1"}}, "the candidate names neither \"sdpMid\" nor \"sdpMLineIndex\""},
      {Json{{"candidate", ""}, {"sdpMid", "0"}}, "the candidate line must be text of 1 to 1024 bytes"},
      {Json{{"candidate", "candidate:1\r\na=evil"}, {"sdpMid", "0"}},
       "the candidate line must start with \"candidate:\" and hold one line"},
      {Json{{"candidate", "candidate:1"}, {"sdpMLineIndex", -1}},
       "\"sdpMLineIndex\" must be a whole number from 0 to 1024"},
      {Json{{"candidate", "candidate:1"}, {"sdpMid", 0}}, "\"sdpMid\" must be text"},
  };
  for (const auto& c : refused) {
    const auto parsed = parse_candidate(c.candidate);
    EXPECT_FALSE(parsed) << c.candidate.dump();
    EXPECT_EQ(failure_of(parsed), c.error) << c.candidate.dump();
  }

  EXPECT_EQ(parse_peer_header("0"), 0u);
  EXPECT_EQ(parse_peer_header("4294967295"), 4294967295u);
  for (const char* bad : {"", "4294967296", "-1", "+1", " 1", "1e3", "0x10", "12345678901"}) {
    EXPECT_FALSE(parse_peer_header(bad)) << bad;
  }
}

// What the page hands over before its chat is open comes through the signaling server: only a
// data-channel session is taken, as browsers and webrtcbin write one.
TEST(PageArguments, OnlyADataChannelSessionOfSaneSizeIsTaken) {
  const std::string head =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "a=msid-semantic: WMS\r\n";
  const std::string data =
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Yx2v\r\n"
      "a=ice-pwd:3dCGiEbhZ9Tq1I3RvnsTvGzm\r\na=ice-options:trickle\r\na=fingerprint:sha-256 "
      "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
      "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  const std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendrecv\r\n"
      "a=rtpmap:111 opus/48000/2\r\n";
  const struct {
    const char* name;
    std::string sdp;
    const char* error;  // nullptr: taken
  } cases[] = {
      {"a browser's data-channel offer", head + data, nullptr},
      {"with bare line feeds", "v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:0\n", nullptr},
      {"the older SCTP form", "v=0\r\nm=application 9 DTLS/SCTP 5000\r\na=sctpmap:5000 webrtc-datachannel 1024\r\n",
       nullptr},
      {"audio beside the data channel", head + data + audio,
       "the description must hold one data channel section and nothing else"},
      {"audio alone", head + audio, "the description must hold one data channel section and nothing else"},
      {"video alone", head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n",
       "the description must hold one data channel section and nothing else"},
      {"two data sections", head + data + data, "the description must hold one data channel section and nothing else"},
      {"an application section over RTP", head + "m=application 9 UDP/TLS/RTP/SAVPF 100\r\n",
       "the description must hold one data channel section and nothing else"},
      {"no section at all", head, "the description must hold one data channel section and nothing else"},
      {"a padded data section", head + data + "a=x:" + std::string(max_session_description, 'x') + "\r\n",
       "the description is larger than 8192 bytes"},
  };
  for (const auto& c : cases) {
    const auto session = is_data_channel_session(c.sdp);
    EXPECT_EQ(session.ok(), c.error == nullptr) << c.name;
    EXPECT_EQ(failure_of(session).value_or(""), c.error ? c.error : "") << c.name;
  }
}

TEST(SendLedger, FramesWaitWhileTheChannelIsFullAndThePassedOnTotalNeverGoesBack) {
  SendLedger ledger;
  const std::string frame(400 * 1024, 'x');
  for (int i = 0; i < 4; ++i) ledger.hold(frame);
  std::uint64_t buffered = 0;
  int handed = 0;
  while (auto next = ledger.next(buffered)) {
    buffered += next->size();
    ++handed;
  }
  EXPECT_EQ(handed, 3) << "the third frame goes while under the mark; the fourth waits";
  EXPECT_TRUE(ledger.holding());
  EXPECT_EQ(ledger.passed_on(buffered), 0u);
  EXPECT_EQ(ledger.passed_on(100 * 1024), 1100u * 1024);
  EXPECT_EQ(ledger.passed_on(500 * 1024), 1100u * 1024) << "a later, higher reading changes nothing";
  ASSERT_TRUE(ledger.next(100 * 1024));
  EXPECT_FALSE(ledger.holding());
  EXPECT_EQ(ledger.passed_on(0), 1600u * 1024);
  EXPECT_EQ(ledger.passed_on(1 << 30), 1600u * 1024) << "a reading above all handed bytes cannot undo a report";
}

TEST(PeerTable, NumbersAreNeverReusedAndAClosedOneReachesNothing) {
  PeerTable<int> table;
  const auto first = table.add(std::make_shared<int>(1));
  const auto second = table.add(std::make_shared<int>(2));
  EXPECT_NE(first, second);
  EXPECT_EQ(*table.find(second), 2);
  EXPECT_EQ(*table.remove(first), 1);
  EXPECT_EQ(table.find(first), nullptr);
  EXPECT_EQ(table.remove(first), nullptr);
  const auto third = table.add(std::make_shared<int>(3));
  EXPECT_NE(third, first);
  const auto all = table.take_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(*all[0], 2);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(third), nullptr);
}

TEST(RawCommands, EveryCallIsAnsweredExactlyOnce) {
  RawCommands raw;
  raw.add("echo", [](RawRequest request, RawResponder responder) {
    responder.bytes(request.peer + ":" + request.body);
    responder.reject("too late");
  });
  raw.add("dropped", [](RawRequest, RawResponder) {});
  raw.add("throws", [](RawRequest, RawResponder responder) {
    RawResponder kept = std::move(responder);
    throw std::runtime_error("broke");
  });
  raw.add("json", [](RawRequest, RawResponder responder) { responder.resolve(Json{{"total", 5}}); });

  const struct {
    const char* name;
    bool binary;
    const char* body;
  } cases[] = {
      {"echo", true, "7:abc"},
      {"dropped", false, R"({"error":"the command ended without an answer"})"},
      {"throws", false, R"({"error":"broke"})"},
      {"json", false, R"({"result":{"total":5}})"},
      {"missing", false, R"({"error":"unknown command \"missing\""})"},
  };
  for (const auto& c : cases) {
    std::vector<RawReply> replies;
    raw.dispatch(c.name, RawRequest{"7", "abc"}, [&](RawReply reply) { replies.push_back(std::move(reply)); });
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].binary, c.binary) << c.name;
    EXPECT_EQ(replies[0].body, c.body) << c.name;
  }
}

TEST(RawCommands, EncodeBase64WithPaddingAndEveryByteValue) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {"\xff\xff\xff", "////"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_base64(c.bytes), c.text) << c.text;

  std::string every;
  for (int value = 0; value < 256; ++value) every.push_back(static_cast<char>(value));
  EXPECT_EQ(
      encode_base64(every),
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
      "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
      "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
      "8/T19vf4+fr7/P3+/w==");
}

TEST(RawCommands, AMessageReplyCarriesBytesAsBase64AndOtherAnswersAsTheyStand) {
  EXPECT_EQ(message_reply(RawReply{true, std::string("\0\x01\xfe\xff"
                                                     "7",
                                                     5)}),
            R"({"bytes":"AAH+/zc="})");
  EXPECT_EQ(message_reply(RawReply{true, ""}), R"({"bytes":""})");
  EXPECT_EQ(message_reply(RawReply{false, R"({"result":12})"}), R"({"result":12})");
  EXPECT_EQ(message_reply(RawReply{false, R"({"error":"no"})"}), R"({"error":"no"})");
}

TEST(RtcEvents, AnEventReachesItsCallbackNumberedAndSafeInsideAScript) {
  EXPECT_EQ(rtc_event_script(3, 0, Json{{"type", "open"}}),
            R"(window.__KORVEL_IPC__?.deliver(3,{"event":{"type":"open"},"n":0}))");
  const std::string script =
      rtc_event_script(1, 7, Json{{"type", "candidate"}, {"candidate", {{"candidate", "</script><!-- \u2028"}}}});
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find("<!--"), std::string::npos);
  for (const char c : script) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

}  // namespace
}  // namespace korvel
