#pragma once
// The codecs of a call as the native connection negotiates them: Opus for audio and VP8 for video,
// which every browser offers and GStreamer encodes and decodes itself. What the other side offers
// is read from its description's media sections; the payload number it chose for the codec is the
// one this side must answer with, so the codec's RTP caps are built from that.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class MediaKind { audio, video };

// "audio" or "video": WebRTC's names for a track's kind.
std::string_view kind_name(MediaKind kind);
std::optional<MediaKind> parse_kind(std::string_view name);

struct RtpCodec {
  int payload = 0;         // 0 to 127; dynamic ones from 96
  std::string name;        // as the description writes it: "opus", "VP8", ...
  int clock_rate = 0;      // Hz
  int channels = 1;        // audio only; 1 when the description gives none
  std::string parameters;  // the a=fmtp line's parameters, if any
  bool operator==(const RtpCodec&) const = default;
};

// What a description says about one of its media sections.
struct MediaSection {
  std::string media;               // "audio", "video", "application", ...
  bool rejected = false;           // port 0 without a=bundle-only
  std::optional<std::string> mid;  // a=mid
  std::string direction;           // "sendrecv" (also when none is written), "sendonly", "recvonly", "inactive"
  std::vector<RtpCodec> codecs;    // in the m= line's order, which is the sender's preference
  bool operator==(const MediaSection&) const = default;
};

// Every media section of an SDP text in order. Lines it does not know, and rtpmap lines for
// payloads the m= line does not list, are passed over; a payload without an rtpmap line (a static
// one) keeps an empty name.
std::vector<MediaSection> media_sections(std::string_view sdp);

// The codec this side uses for `kind` from what the other side offers, in its order of
// preference: Opus at 48 kHz with two channels (as RFC 7587 writes it) for audio, VP8 at 90 kHz for
// video. Nothing when the offer holds neither.
std::optional<RtpCodec> choose_codec(MediaKind kind, const std::vector<RtpCodec>& offered);

// This side's DTLS role once the first exchange is done ("active" or "passive"), from its own
// description's a=setup and the other side's: an offerer's "actpass" takes the role the answer
// left it. Nothing before an exchange, or when the descriptions say nothing usable.
std::optional<std::string> dtls_role(std::string_view local_sdp, std::string_view remote_sdp);

// The SDP with every a=setup line saying `role`. webrtcbin answers every renegotiation with
// "active", which would swap the roles of a transport this side serves as "passive" (browsers
// refuse that: "Failed to set SSL role"), and re-offers its answered sections as "active" too.
std::string with_dtls_role(std::string_view sdp, std::string_view role);

// The codec this side offers when it makes the offer.
RtpCodec own_codec(MediaKind kind);

// The RTP caps (GStreamer's caps text) of `codec` for `kind`: what the payloader produces and
// what the transceiver prefers, so that an answer keeps the offer's payload number.
std::string rtp_caps(MediaKind kind, const RtpCodec& codec);

}  // namespace korvel
