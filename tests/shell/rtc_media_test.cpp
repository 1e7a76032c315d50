// The pure parts of a call on the native connection: reading the media sections of a
// description, choosing the codecs and their RTP caps, the book of senders and received tracks,
// and the packing of video frames for the page.
#include "rtc/media_codecs.hpp"
#include "rtc/sound_level.hpp"
#include "rtc/transceiver_book.hpp"
#include "rtc/video_frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

// An offer as a browser makes one for a video call on a chat's connection (shortened).
const std::string browser_offer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0\r\n"
    "a=mid:1\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:42 ghost/8000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102\r\n"
    "a=mid:2\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 96\n"
    "a=mid:3\n"
    "a=inactive\n"
    "a=rtpmap:96 VP8/90000\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\n"
    "a=bundle-only\n"
    "a=mid:4\n"
    "a=rtpmap:111 opus/48000/2\n";

TEST(MediaSections, ABrowsersOfferReadsAsItsSectionsWithTheirCodecsInOrder) {
  const auto sections = media_sections(browser_offer);
  ASSERT_EQ(sections.size(), 5u);

  EXPECT_EQ(sections[0].media, "application");
  EXPECT_EQ(sections[0].mid, "0");
  EXPECT_TRUE(sections[0].codecs.empty()) << "webrtc-datachannel is not a payload number";

  EXPECT_EQ(sections[1].media, "audio");
  EXPECT_EQ(sections[1].direction, "sendrecv");
  const std::vector<RtpCodec> audio{{111, "opus", 48000, 2, "minptime=10;useinbandfec=1"},
                                    {63, "red", 48000, 2, ""},
                                    {9, "G722", 8000, 1, ""},
                                    {0, "", 0, 1, ""}};
  EXPECT_EQ(sections[1].codecs, audio) << "payload 0 has no rtpmap line; 42 is not on the m= line";

  EXPECT_EQ(sections[2].media, "video");
  EXPECT_EQ(sections[2].mid, "2");
  EXPECT_EQ(sections[2].direction, "recvonly");
  EXPECT_FALSE(sections[2].rejected);
  ASSERT_EQ(sections[2].codecs.size(), 3u);
  EXPECT_EQ(sections[2].codecs[1], (RtpCodec{97, "rtx", 90000, 1, "apt=96"}));

  // Line feeds alone end lines as well as CR LF.
  EXPECT_TRUE(sections[3].rejected);
  EXPECT_EQ(sections[3].direction, "inactive");
  EXPECT_EQ(sections[3].mid, "3");
  // Port 0 with bundle-only is a section on the bundle's transport, as webrtcbin offers them.
  EXPECT_FALSE(sections[4].rejected);
  EXPECT_EQ(sections[4].mid, "4");
}

TEST(MediaSections, TextWithoutMediaOrWithBrokenLinesGivesWhatCanBeRead) {
  EXPECT_TRUE(media_sections("").empty());
  EXPECT_TRUE(media_sections("v=0\r\na=rtpmap:111 opus/48000/2\r\n").empty());
  const auto odd = media_sections("m=audio 9 RTP/SAVPF 111 x 300\r\na=rtpmap:111\r\na=rtpmap:x y\r\n");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].codecs, (std::vector<RtpCodec>{{111, "", 0, 1, ""}})) << "x and 300 are no payload numbers";
}

TEST(CodecChoice, OpusInStereoAndVp8AreTakenInTheOffersOrder) {
  struct Case {
    const char* what;
    MediaKind kind;
    std::vector<RtpCodec> offered;
    std::optional<int> payload;
  };
  const std::vector<Case> cases{
      {"opus first", MediaKind::audio, {{111, "opus", 48000, 2, ""}, {9, "G722", 8000, 1, ""}}, 111},
      {"opus after others, any case", MediaKind::audio, {{0, "PCMU", 8000, 1, ""}, {109, "OPUS", 48000, 2, ""}}, 109},
      {"opus without its two channels", MediaKind::audio, {{111, "opus", 48000, 1, ""}}, std::nullopt},
      {"opus at another rate", MediaKind::audio, {{111, "opus", 16000, 2, ""}}, std::nullopt},
      {"VP8 behind VP9 and H.264",
       MediaKind::video,
       {{98, "VP9", 90000, 1, ""}, {102, "H264", 90000, 1, ""}, {120, "vp8", 90000, 1, ""}},
       120},
      {"VP8 is no audio codec", MediaKind::audio, {{96, "VP8", 90000, 1, ""}}, std::nullopt},
      {"nothing offered", MediaKind::video, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_codec(c.kind, c.offered);
    EXPECT_EQ(chosen ? std::optional<int>(chosen->payload) : std::nullopt, c.payload) << c.what;
  }
  // Every codec this side offers is one it would choose.
  for (const auto kind : {MediaKind::audio, MediaKind::video})
    EXPECT_EQ(choose_codec(kind, {own_codec(kind)}), own_codec(kind)) << kind_name(kind);
}

TEST(CodecChoice, RtpCapsCarryTheChosenPayloadNumber) {
  EXPECT_EQ(rtp_caps(MediaKind::audio, {109, "OPUS", 48000, 2, ""}),
            "application/x-rtp,media=audio,clock-rate=48000,payload=109,encoding-name=OPUS,"
            "encoding-params=(string)2");
  EXPECT_EQ(rtp_caps(MediaKind::video, own_codec(MediaKind::video)),
            "application/x-rtp,media=video,clock-rate=90000,payload=96,encoding-name=VP8");
  EXPECT_EQ(parse_kind("audio"), MediaKind::audio);
  EXPECT_EQ(parse_kind("video"), MediaKind::video);
  EXPECT_EQ(parse_kind("application"), std::nullopt);
}

using Seen = TransceiverBook::Seen;
using Arrival = TransceiverBook::Arrival;

TEST(TransceiverBook, SendersOfTheirOwnGetNewTransceiversAndReplaceTheirTracksInPlace) {
  TransceiverBook book;
  const auto audio = book.add_sender(MediaKind::audio, 10);
  const auto video = book.add_sender(MediaKind::video, 11);
  EXPECT_TRUE(audio.new_transceiver);
  EXPECT_TRUE(video.new_transceiver);
  EXPECT_EQ(audio.sender, 0u);
  EXPECT_EQ(video.sender, 1u);
  // A second track of a kind gets a transceiver of its own: the first is sending.
  EXPECT_EQ(book.add_sender(MediaKind::audio, 12).sender, 2u);

  EXPECT_TRUE(book.replace_track(video.sender, 13));
  EXPECT_EQ(book.track_of(video.sender), 13u);
  EXPECT_TRUE(book.replace_track(video.sender, std::nullopt));
  EXPECT_EQ(book.track_of(video.sender), std::nullopt);
  // A sender without a track has still sent: a new track of its kind does not take it over.
  EXPECT_EQ(book.add_sender(MediaKind::video, 14).sender, 3u);
  EXPECT_FALSE(book.replace_track(9, 1)) << "no such sender";
  EXPECT_EQ(book.size(), 4u);
}

TEST(TransceiverBook, TransceiversMadeForTheOtherSidesOfferAnnounceOneTrackEachAndTakeThisSidesSenders) {
  TransceiverBook book;
  // The other side's offer: audio and video; webrtcbin made a transceiver for each.
  const auto first = book.described({{MediaKind::audio, "1", true}, {MediaKind::video, "2", true}});
  EXPECT_EQ(first, (std::vector<Arrival>{{0, 1, MediaKind::audio, "1"}, {1, 2, MediaKind::video, "2"}}));
  EXPECT_EQ(book.track_of(0), std::nullopt) << "a received transceiver is no sender yet";
  EXPECT_FALSE(book.replace_track(0, 5));

  // This side's tracks go on the transceivers that only received so far, kind for kind.
  const auto video = book.add_sender(MediaKind::video, 20);
  const auto audio = book.add_sender(MediaKind::audio, 21);
  EXPECT_EQ(video.sender, 1u);
  EXPECT_FALSE(video.new_transceiver);
  EXPECT_EQ(audio.sender, 0u);
  EXPECT_FALSE(audio.new_transceiver);

  // The same transceivers described again announce nothing more.
  EXPECT_TRUE(book.described({{MediaKind::audio, "1", true}, {MediaKind::video, "2", true}}).empty());
}

TEST(TransceiverBook, ATransceiverNegotiatedOnlyToReceiveTakesNoSender) {
  TransceiverBook book;
  // Answered recvonly by this side: its direction can no longer change, so a new one is made.
  book.described({{MediaKind::video, "1", true, false}, {MediaKind::video, "2", true, true}});
  const auto video = book.add_sender(MediaKind::video, 5);
  EXPECT_EQ(video.sender, 1u);
  EXPECT_FALSE(video.new_transceiver);
  const auto second = book.add_sender(MediaKind::video, 6);
  EXPECT_EQ(second.sender, 2u);
  EXPECT_TRUE(second.new_transceiver);
}

TEST(TransceiverBook, ATransceiverAnnouncesItsTrackWhenItFirstReceivesAndSkipsReportsThatAreNotItsKind) {
  TransceiverBook book;
  book.add_sender(MediaKind::audio, 1);
  // Offered by this side, not answered yet: nothing received, no mid.
  EXPECT_TRUE(book.described({{MediaKind::audio, std::nullopt, false}}).empty());
  // Answered sendrecv: its track comes now, with the mid the answer gave it.
  EXPECT_EQ(book.described({{MediaKind::audio, "1", true}}), (std::vector<Arrival>{{0, 1, MediaKind::audio, "1"}}));
  // The other side's later video; and a report that gives the audio transceiver another kind.
  EXPECT_EQ(book.described({{MediaKind::video, "1", true}, {MediaKind::video, "2", true}}),
            (std::vector<Arrival>{{1, 2, MediaKind::video, "2"}}));
  EXPECT_EQ(book.size(), 2u);
}

// The bytes of a little-endian number.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

TEST(VideoFrames, PlanesLoseTheirPaddingAndPacketsCarryLittleEndianHeaders) {
  // 3 × 3 luma in rows padded to 4 bytes; chroma planes of 2 × 2, one padded to 3, one not. The
  // last row of each needs no padding after it.
  const std::string luma = std::string("ABC") + "p" + "DEF" + "p" + "GHI";
  const std::string blue = std::string("ab") + "p" + "cd";
  const std::string red = "wxyz";
  const auto frame = frame_from_planes(7, 3, 3, 0x0102030405060708, {{{luma, 4}, {blue, 3}, {red, 2}}});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixels, "ABCDEFGHIabcdwxyz");
  EXPECT_EQ(frame->pixels.size(), i420_size(3, 3));

  const auto one = frame_from_planes(9, 1, 1, 5, {{{"Y", 1}, {"U", 1}, {"V", 1}}});
  ASSERT_TRUE(one);
  const std::string packet = pack_frames({*frame, *one});
  const std::string expected = le(7, 4) + le(3, 4) + le(3, 4) + le(17, 4) + le(0x0102030405060708, 8) +
                               "ABCDEFGHIabcdwxyz" + le(9, 4) + le(1, 4) + le(1, 4) + le(3, 4) + le(5, 8) + "YUV";
  EXPECT_EQ(packet, expected);
  EXPECT_EQ(pack_frames({}), "");
}

TEST(VideoFrames, PlanesThatDoNotFitTheirSizesAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    std::size_t luma_stride, luma_bytes, chroma_stride, chroma_bytes;
  };
  const std::vector<Case> refused{
      {"no width", 0, 2, 2, 4, 1, 1},
      {"no height", 2, 0, 2, 4, 1, 1},
      {"wider than any call", max_frame_side + 1, 2, max_frame_side + 1, 2 * (max_frame_side + 1), 2049, 2049},
      {"taller than any call", 2, max_frame_side + 1, 2, 2 * (max_frame_side + 1), 1, 2049},
      {"luma rows shorter than the picture", 4, 2, 3, 8, 2, 2},
      {"a luma row missing", 4, 2, 4, 7, 2, 2},
      {"chroma rows shorter than half the picture", 4, 2, 4, 8, 1, 2},
      {"a chroma plane short", 4, 4, 4, 16, 2, 3},
  };
  for (const auto& c : refused) {
    const std::string luma(c.luma_bytes, 'y');
    const std::string chroma(c.chroma_bytes, 'c');
    EXPECT_FALSE(frame_from_planes(1, c.width, c.height, 0,
                                   {{{luma, c.luma_stride}, {chroma, c.chroma_stride}, {chroma, c.chroma_stride}}}))
        << c.what;
  }
  // The largest side there is, and odd sizes whose chroma rounds up.
  const std::string wide(max_frame_side, 'y');
  const std::string half(max_frame_side / 2, 'c');
  EXPECT_TRUE(
      frame_from_planes(1, max_frame_side, 1, 0, {{{wide, wide.size()}, {half, half.size()}, {half, half.size()}}}));
  const auto odd =
      frame_from_planes(1, 5, 3, 0, {{{std::string(15, 'y'), 5}, {std::string(6, 'u'), 3}, {std::string(6, 'v'), 3}}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->pixels.size(), 27u);
  EXPECT_EQ(i420_size(5, 3), 27u);
}

TEST(VideoFrames, TheMailboxKeepsTheNewestFrameOfEachTrackAndCountsTheOvertaken) {
  FrameMailbox mailbox;
  EXPECT_TRUE(mailbox.empty());
  mailbox.put({2, 1, 1, 10, "old2"});
  mailbox.put({1, 1, 1, 11, "one1"});
  mailbox.put({2, 1, 1, 12, "new2"});
  EXPECT_EQ(mailbox.dropped(), 1u);
  const auto frames = mailbox.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].pixels, "one1");
  EXPECT_EQ(frames[1].pixels, "new2");
  EXPECT_EQ(frames[1].time_us, 12u);
  EXPECT_TRUE(mailbox.empty());
  EXPECT_TRUE(mailbox.take().empty());
  mailbox.put({2, 1, 1, 13, "next"});
  EXPECT_EQ(mailbox.dropped(), 1u) << "a frame after a take overtakes nothing";
}

TEST(VideoFrames, APreviewFitsItsBoundsKeepingTheShapeAndIsNeverEnlarged) {
  struct Case {
    FrameSize picture;
    FrameSize preview;
  };
  const Case cases[] = {
      {{640, 480}, {320, 240}},    // the test camera: a quarter
      {{1280, 720}, {320, 180}},   // wide: the width sets the scale
      {{480, 640}, {180, 240}},    // upright: the height does
      {{1920, 1081}, {320, 180}},  // rounded to the nearest pixel
      {{320, 240}, {320, 240}},    // already fits
      {{160, 120}, {160, 120}},    // never enlarged
      {{4096, 1}, {320, 1}},       // a sliver keeps one row
      {{1, 4096}, {1, 240}},       // and one column
      {{0, 480}, {0, 0}},          // nothing to show
  };
  for (const auto& [picture, preview] : cases) {
    const FrameSize got = preview_size(picture);
    EXPECT_EQ(got, preview) << picture.width << "x" << picture.height << " gave " << got.width << "x" << got.height;
  }
}

TEST(DtlsRole, TheRoleTheFirstExchangeLeftIsKeptInLaterAnswers) {
  const std::string actpass = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:actpass\r\n";
  const std::string active = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:active\r\n";
  const std::string passive = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:passive\r\n";
  struct Case {
    const char* what;
    std::string local, remote;
    std::optional<std::string> role;
  };
  const std::vector<Case> cases{
      {"this side offered, the other answered active", actpass, active, "passive"},
      {"this side offered, the other answered passive", actpass, passive, "active"},
      {"this side answered active", active, actpass, "active"},
      {"this side answered passive", passive, actpass, "passive"},
      {"both offering: no exchange yet", actpass, actpass, std::nullopt},
      {"no description", "", active, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dtls_role(c.local, c.remote), c.role) << c.what;

  const std::string answer =
      "v=0\r\nm=application 9 x\r\na=setup:active\r\na=mid:0\r\nm=audio 9 x\r\na=setup:active\r\n";
  EXPECT_EQ(with_dtls_role(answer, "passive"),
            "v=0\r\nm=application 9 x\r\na=setup:passive\r\na=mid:0\r\nm=audio 9 x\r\na=setup:passive\r\n");
  EXPECT_EQ(with_dtls_role("a=setup:active\na=mid:1", "passive"), "a=setup:passive\na=mid:1");
}

TEST(SoundLevel, RmsIsMeasuredInDecibelsBelowFullScale) {
  const std::vector<std::int16_t> silence(960, 0);
  EXPECT_TRUE(std::isinf(rms_dbfs(silence.data(), silence.size())));
  EXPECT_TRUE(std::isinf(rms_dbfs(nullptr, 0)));
  std::vector<std::int16_t> square(960);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 == 0 ? -32768 : 32767;
  EXPECT_NEAR(rms_dbfs(square.data(), square.size()), 0.0, 0.01);
  for (auto& sample : square) sample = static_cast<std::int16_t>(sample / 2);
  EXPECT_NEAR(rms_dbfs(square.data(), square.size()), -6.02, 0.01);
  std::vector<std::int16_t> sine(4800);
  for (std::size_t i = 0; i < sine.size(); ++i)
    sine[i] = static_cast<std::int16_t>(32767 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000));
  EXPECT_NEAR(rms_dbfs(sine.data(), sine.size()), -3.01, 0.05);
}

}  // namespace
}  // namespace korvel
