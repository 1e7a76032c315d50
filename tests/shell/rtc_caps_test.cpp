// The RTP caps this side prefers, against the caps GStreamer reads from a browser's offer: webrtcbin
// answers an offered section with a transceiver only when the two intersect, and then with the
// offer's payload number.
#include "rtc/gst_handles.hpp"
#include "rtc/media_codecs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

const std::string offer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 109 9\r\na=mid:1\r\na=rtpmap:109 opus/48000/2\r\n"
    "a=fmtp:109 minptime=10;useinbandfec=1\r\na=rtpmap:9 G722/8000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98 120\r\na=mid:2\r\na=rtpmap:98 VP9/90000\r\na=rtpmap:120 VP8/90000\r\n";

// The caps webrtcbin compares: every payload of the section, named as RTP caps.
CapsPtr offered_caps(const GstSDPMessage& sdp, guint index) {
  const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, index);
  CapsPtr all(gst_caps_new_empty());
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    GstCaps* caps = gst_sdp_media_get_caps_from_media(media, std::stoi(gst_sdp_media_get_format(media, i)));
    for (guint k = 0; k < gst_caps_get_size(caps); ++k)
      gst_structure_set_name(gst_caps_get_structure(caps, k), "application/x-rtp");
    gst_caps_append(all.get(), caps);
  }
  return all;
}

TEST(RtpCaps, TheChosenCodecsCapsMeetTheOfferedOnesAndNoOtherPayload) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  const SdpMessagePtr sdp(raw);
  ASSERT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()),
                                         static_cast<guint>(offer.size()), sdp.get()),
            GST_SDP_OK);
  const auto sections = media_sections(offer);
  ASSERT_EQ(sections.size(), 2u);
  for (guint index = 0; index < 2; ++index) {
    const auto kind = index == 0 ? MediaKind::audio : MediaKind::video;
    const auto chosen = choose_codec(kind, sections[index].codecs);
    ASSERT_TRUE(chosen) << kind_name(kind);
    const CapsPtr wanted(gst_caps_from_string(rtp_caps(kind, *chosen).c_str()));
    ASSERT_TRUE(wanted) << rtp_caps(kind, *chosen);
    const auto offered = offered_caps(*sdp, index);
    const CapsPtr answer(gst_caps_intersect(offered.get(), wanted.get()));
    ASSERT_FALSE(gst_caps_is_empty(answer.get())) << kind_name(kind);
    int payload = 0;
    ASSERT_TRUE(gst_structure_get_int(gst_caps_get_structure(answer.get(), 0), "payload", &payload));
    EXPECT_EQ(payload, chosen->payload) << kind_name(kind);

    // This side's own numbers are not the offer's: those caps would meet nothing.
    const CapsPtr own(gst_caps_from_string(rtp_caps(kind, own_codec(kind)).c_str()));
    EXPECT_FALSE(gst_caps_can_intersect(offered.get(), own.get())) << kind_name(kind);
  }
}

}  // namespace
}  // namespace korvel
