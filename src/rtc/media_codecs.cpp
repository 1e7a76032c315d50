/*
 * Reads the media sections of an SDP text, picks a codec from those offered, renders it as
 * GStreamer RTP caps, and settles and writes the DTLS role. The parsing works on string views,
 * with one helper cutting lines, attributes and fields off the front of the remaining text. A
 * section's codecs keep the order of its m= line, which later decides the choice among usable
 * ones. No state is kept between calls, and malformed numbers are dropped or given defaults rather
 * than reported.
 */
#include "rtc/media_codecs.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace korvel {

namespace {

constexpr int opus_clock_rate = 48000;
constexpr int opus_channels = 2;
constexpr int vp8_clock_rate = 90000;
// Chromium's and Firefox's own numbers for the two codecs; any dynamic number would do.
constexpr int own_opus_payload = 111;
constexpr int own_vp8_payload = 96;

// Folds only ASCII letters, whatever the locale; texts of different length are unequal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The whole text must be one decimal number: "96x", "" and an overflowing value give nothing. "-1"
// is accepted, so callers check the range.
std::optional<int> number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Takes the text up to the next `separator` (or the end) off the front of `rest`.
std::string_view take(std::string_view& rest, char separator) {
  const auto at = rest.find(separator);
  const std::string_view taken = rest.substr(0, at);
  // Without a separator the rest must become empty: npos + 1 wraps to 0, which would leave it
  // whole and keep the callers' loops running forever.
  rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
  return taken;
}

// "m=video 9 UDP/TLS/RTP/SAVPF 96 97": the section and its payload numbers in order.
MediaSection section_of(std::string_view line, std::vector<int>& payloads) {
  std::string_view rest = line.substr(2);
  MediaSection section;
  section.media = std::string(take(rest, ' '));
  // Port 0 rejects a section, unless a=bundle-only says it lives on the bundle's transport.
  section.rejected = take(rest, ' ') == "0";
  // Holds unless a direction attribute in the section replaces it.
  section.direction = "sendrecv";
  take(rest, ' ');  // the protocol
  // Words that are no payload number are skipped, so "webrtc-datachannel" leaves the section
  // without codecs.
  while (!rest.empty())
    if (const auto payload = number(take(rest, ' ')); payload && *payload >= 0 && *payload <= 127)
      payloads.push_back(*payload);
  return section;
}

// "a=rtpmap:111 opus/48000/2"
void read_rtpmap(std::string_view value, std::map<int, RtpCodec>& codecs) {
  const auto payload = number(take(value, ' '));
  // Only payloads listed on the m= line have an entry; a mapping for another number is ignored.
  if (!payload || !codecs.contains(*payload)) return;
  RtpCodec& codec = codecs[*payload];
  codec.name = std::string(take(value, '/'));
  codec.clock_rate = number(take(value, '/')).value_or(0);
  // "opus/48000/2" gives 2 channels, "VP8/90000" gives 1.
  codec.channels = value.empty() ? 1 : number(value).value_or(1);
}

// "a=fmtp:111 minptime=10;useinbandfec=1"
void read_fmtp(std::string_view value, std::map<int, RtpCodec>& codecs) {
  const auto payload = number(take(value, ' '));
  if (payload && codecs.contains(*payload)) codecs[*payload].parameters = std::string(value);
}

}  // namespace

std::string_view kind_name(MediaKind kind) { return kind == MediaKind::audio ? "audio" : "video"; }

std::optional<MediaKind> parse_kind(std::string_view name) {
  if (name == "audio") return MediaKind::audio;
  if (name == "video") return MediaKind::video;
  return std::nullopt;
}

std::vector<MediaSection> media_sections(std::string_view sdp) {
  std::vector<MediaSection> sections;
  std::vector<int> order;
  std::map<int, RtpCodec> codecs;
  // Moves the gathered codecs into the section just read, in m= line order. It must run before the
  // next section clears them, and once more at the end of the text.
  const auto finish = [&] {
    if (sections.empty()) return;
    for (const int payload : order) sections.back().codecs.push_back(codecs[payload]);
  };
  while (!sdp.empty()) {
    std::string_view line = take(sdp, '\n');
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) {
      finish();
      order.clear();
      codecs.clear();
      sections.push_back(section_of(line, order));
      // These entries are what lets the rtpmap and fmtp lines that follow find their payload.
      for (const int payload : order) codecs[payload].payload = payload;
      continue;
    }
    if (sections.empty() || !line.starts_with("a=")) continue;
    std::string_view attribute = line.substr(2);
    // A flag such as "sendrecv" has no colon, so it is all name and leaves an empty value.
    const std::string_view name = take(attribute, ':');
    if (name == "mid") sections.back().mid = std::string(attribute);
    if (name == "bundle-only") sections.back().rejected = false;
    if (name == "rtpmap") read_rtpmap(attribute, codecs);
    if (name == "fmtp") read_fmtp(attribute, codecs);
    if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive")
      sections.back().direction = std::string(name);
  }
  finish();
  return sections;
}

// The first usable codec wins and keeps the offer's payload number: VP8 offered as 120 comes back
// as 120, not as our own 96.
std::optional<RtpCodec> choose_codec(MediaKind kind, const std::vector<RtpCodec>& offered) {
  const auto usable = [kind](const RtpCodec& codec) {
    if (kind == MediaKind::audio)
      return equal_ignoring_case(codec.name, "opus") && codec.clock_rate == opus_clock_rate &&
             codec.channels == opus_channels;
    return equal_ignoring_case(codec.name, "VP8") && codec.clock_rate == vp8_clock_rate;
  };
  const auto found = std::find_if(offered.begin(), offered.end(), usable);
  if (found == offered.end()) return std::nullopt;
  return *found;
}

namespace {

// The first a=setup value of an SDP text, if any.
std::optional<std::string> first_setup(std::string_view sdp) {
  while (!sdp.empty()) {
    std::string_view line = take(sdp, '\n');
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("a=setup:")) return std::string(line.substr(8));
  }
  return std::nullopt;
}

}  // namespace

// Our own side's role. An undecided "actpass" takes the opposite of the other side's choice; if
// that is missing or undecided too, there is no role yet.
std::optional<std::string> dtls_role(std::string_view local_sdp, std::string_view remote_sdp) {
  const auto ours = first_setup(local_sdp);
  if (ours == "active" || ours == "passive") return ours;
  if (ours != "actpass") return std::nullopt;
  const auto theirs = first_setup(remote_sdp);
  if (theirs == "active") return "passive";
  if (theirs == "passive") return "active";
  return std::nullopt;
}

std::string with_dtls_role(std::string_view sdp, std::string_view role) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    // Asked before the line is taken, since "x" and "x\n" both leave nothing behind; this way a
    // text without a final newline gains none.
    const bool last = sdp.find('\n') == std::string_view::npos;
    std::string_view line = take(sdp, '\n');
    const bool crlf = line.ends_with('\r');
    if (crlf) line.remove_suffix(1);
    if (line.starts_with("a=setup:")) {
      out += "a=setup:";
      out += role;
    } else {
      out += line;
    }
    if (crlf) out += '\r';
    if (!last) out += '\n';
  }
  return out;
}

RtpCodec own_codec(MediaKind kind) {
  if (kind == MediaKind::audio) return {own_opus_payload, "opus", opus_clock_rate, opus_channels, ""};
  return {own_vp8_payload, "VP8", vp8_clock_rate, 1, ""};
}

std::string rtp_caps(MediaKind kind, const RtpCodec& codec) {
  // GStreamer names both codecs in upper case; Opus's channel count goes in encoding-params, which
  // becomes the rtpmap line's "/2".
  std::string caps = "application/x-rtp,media=" + std::string(kind_name(kind)) +
                     ",clock-rate=" + std::to_string(codec.clock_rate) + ",payload=" + std::to_string(codec.payload);
  // The explicit type matters: a bare 2 would be parsed as an integer, while encoding-params is a
  // string field.
  if (kind == MediaKind::audio) return caps + ",encoding-name=OPUS,encoding-params=(string)2";
  return caps + ",encoding-name=VP8";
}

}  // namespace korvel
