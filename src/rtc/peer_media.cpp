#include "rtc/peer_media.hpp"

#include "glib/gobject_ptr.hpp"
#include "glib/main_thread.hpp"
#include "rtc/gst_video_frames.hpp"
#include "rtc/sound_level.hpp"
#include "rtc/sound_output.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace korvel {

namespace {

// Senders: what a capture hands over is encoded for a call as a browser would send it. VP8 at
// real-time speed with the rate held steady; Opus in 20 ms frames.
std::string sender_description(MediaKind kind, int payload) {
  const std::string source =
      "appsrc name=source is-live=true format=time do-timestamp=true ! queue max-size-buffers=3 leaky=downstream ! ";
  if (kind == MediaKind::video)
    return source +
           "videoconvert ! vp8enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate=1500000 keyframe-max-dist=60 "
           "error-resilient=partitions threads=2 ! rtpvp8pay name=payloader mtu=1200 picture-id-mode=15-bit pt=" +
           std::to_string(payload);
  return source + "audioconvert ! audioresample ! opusenc bitrate=32000 frame-size=20 ! rtpopuspay name=payloader pt=" +
         std::to_string(payload);
}

// Receivers: the other side's video as the decoder's I420 frames for the page, its sound measured and handed to
// the sound output. Every pad ends in a sink that cannot fail: data that reaches an unlinked pad,
// or a sink in error, would stop the whole connection's receiving.
std::string receiver_description(MediaKind kind) {
  if (kind == MediaKind::video)
    return "queue ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=I420 ! "
           "appsink name=frames sync=false max-buffers=2 drop=true";
  return "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
         "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2 ! identity name=measured ! "
         "appsink name=sound sync=false";
}

std::optional<MediaKind> kind_of(GstWebRTCRTPTransceiver* transceiver) {
  GstWebRTCKind kind{};
  g_object_get(transceiver, "kind", &kind, nullptr);
  if (kind == GST_WEBRTC_KIND_AUDIO) return MediaKind::audio;
  if (kind == GST_WEBRTC_KIND_VIDEO) return MediaKind::video;
  return std::nullopt;
}

struct TransceiversUnref {
  void operator()(GArray* array) const {
    if (array != nullptr) g_array_unref(array);
  }
};
using TransceiverArray = std::unique_ptr<GArray, TransceiversUnref>;

TransceiverArray transceivers_of(GstElement* webrtc) {
  GArray* array = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &array);
  return TransceiverArray(array);
}

GstWebRTCRTPTransceiver* transceiver_at(GArray* array, guint index) {
  return index < array->len ? g_array_index(array, GstWebRTCRTPTransceiver*, index) : nullptr;
}

// This side's direction on a section from what each side's description says of it.
GstWebRTCRTPTransceiverDirection negotiated_direction(const std::string& ours, const std::string& theirs) {
  const bool sending = (ours == "sendrecv" || ours == "sendonly") && (theirs == "sendrecv" || theirs == "recvonly");
  const bool receiving = (ours == "sendrecv" || ours == "recvonly") && (theirs == "sendrecv" || theirs == "sendonly");
  if (sending && receiving) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  if (sending) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  if (receiving) return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

// The number of media sections the connection's descriptions hold so far.
guint sections_described(GstElement* webrtc) {
  guint count = 0;
  for (const char* which : {"current-local-description", "pending-local-description", "remote-description"}) {
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc, which, &raw, nullptr);
    const SessionDescriptionPtr description(raw);
    if (description) count = std::max(count, gst_sdp_message_medias_len(description->sdp));
  }
  return count;
}

}  // namespace

CapsPtr PeerMedia::sender_caps(const Sender& sender, const RtpCodec& codec) {
  CapsPtr caps(gst_caps_from_string(rtp_caps(sender.kind, codec).c_str()));
  // The SSRC goes into the description (a=ssrc), by which the other side tells the bundled
  // streams apart; webrtcbin takes it from these caps.
  if (caps) gst_caps_set_simple(caps.get(), "ssrc", G_TYPE_UINT, sender.ssrc, nullptr);
  return caps;
}

std::shared_ptr<PeerMedia> PeerMedia::create(GstElement* pipeline, GstElement* webrtc) {
  std::shared_ptr<PeerMedia> media(new PeerMedia(pipeline, webrtc));
  using Weak = std::weak_ptr<PeerMedia>;
  media->pad_added_ = g_signal_connect_data(webrtc, "pad-added", G_CALLBACK(on_pad_added), make_glib_datum<Weak>(media),
                                            release_closure_datum<Weak>, GConnectFlags{});
  return media;
}

PeerMedia::~PeerMedia() {
  close();
  if (pad_added_ != 0) g_signal_handler_disconnect(webrtc_, pad_added_);
}

Result<GstPtr<GstElement>> PeerMedia::make_sender_bin(MediaKind kind, int payload) {
  GError* raw = nullptr;
  GstElement* bin = gst_parse_bin_from_description(sender_description(kind, payload).c_str(), TRUE, &raw);
  const GErrorPtr failure(raw);
  if (bin == nullptr || failure) {
    if (bin != nullptr) gst_object_unref(gst_object_ref_sink(bin));
    return Failure{std::string("The encoder could not be made: ") + (failure ? failure->message : "missing")};
  }
  return GstPtr<GstElement>(GST_ELEMENT(gst_object_ref_sink(bin)));
}

Result<std::uint32_t> PeerMedia::add_track(std::uint32_t track, std::shared_ptr<MediaCapture> capture) {
  if (closed_ || !capture) return Failure{closed_ ? "the connection is closed" : "There's no track with that id"};
  const MediaKind kind = capture->kind();
  auto bin = make_sender_bin(kind, own_codec(kind).payload);
  if (!bin) return Failure{bin.error()};
  const auto placement = book_.add_sender(kind, track);
  Sender& sender = senders_[placement.sender];
  sender.added_at = exchanges_;
  sender.kind = kind;
  sender.transceiver = placement.sender;
  sender.bin = std::move(*bin);
  sender.source.reset(gst_bin_get_by_name(GST_BIN(sender.bin.get()), "source"));
  sender.payloader.reset(gst_bin_get_by_name(GST_BIN(sender.bin.get()), "payloader"));
  // Not 0, which some receivers take for none.
  sender.ssrc = g_random_int_range(1, G_MAXINT32);
  g_object_set(sender.payloader.get(), "ssrc", sender.ssrc, nullptr);
  if (const auto linked = link_sender(sender, !placement.new_transceiver); !linked) {
    senders_.erase(placement.sender);
    return Failure{linked.error()};
  }
  feed(sender, std::move(capture));
  return placement.sender;
}

Result<void> PeerMedia::link_sender(Sender& sender, bool reuse) {
  const auto transceivers = transceivers_of(webrtc_);
  // A transceiver the other side's offer made keeps its m-line; a new one gets the m-line after
  // every section described or taken so far, where the next offer puts it.
  guint mline = sections_described(webrtc_);
  GstPtr<GstPad> sink;
  for (guint i = 0; i < transceivers->len; ++i) {
    auto* transceiver = transceiver_at(transceivers.get(), i);
    guint taken = G_MAXUINT;
    g_object_get(transceiver, "mlineindex", &taken, nullptr);
    if (reuse && i == sender.transceiver) {
      // webrtcbin gives a pad only to a transceiver that may send; one made to send has its pad.
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
      sink = existing_pad(transceiver);
      mline = taken;
      break;
    }
    if (taken != G_MAXUINT) mline = std::max(mline, taken + 1);
  }
  gst_bin_add(GST_BIN(pipeline_), sender.bin.get());
  if (!sink) sink.reset(gst_element_request_pad_simple(webrtc_, ("sink_" + std::to_string(mline)).c_str()));
  const GstPtr<GstPad> out(gst_element_get_static_pad(sender.bin.get(), "src"));
  if (!sink || !out || gst_pad_link(out.get(), sink.get()) != GST_PAD_LINK_OK) {
    gst_bin_remove(GST_BIN(pipeline_), sender.bin.get());
    return Failure{"The track could not be put on the connection"};
  }
  GstWebRTCRTPTransceiver* raw = nullptr;
  g_object_get(sink.get(), "transceiver", &raw, nullptr);
  const GstPtr<GstWebRTCRTPTransceiver> transceiver(raw);
  if (transceiver) {
    // A transceiver negotiated already keeps the payload number it has.
    const auto codec = reuse ? negotiated_codec(mline, sender.kind) : own_codec(sender.kind);
    g_object_set(sender.payloader.get(), "pt", static_cast<guint>(codec.payload), nullptr);
    const auto caps = sender_caps(sender, codec);
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences",
                 caps.get(), nullptr);
  }
  gst_element_sync_state_with_parent(sender.bin.get());
  return {};
}

void PeerMedia::feed(Sender& sender, std::shared_ptr<MediaCapture> capture) {
  if (sender.capture) sender.capture->unlisten(sender.listening);
  sender.capture = std::move(capture);
  sender.listening = 0;
  // Nothing goes out before the other side knows the stream: RTP it cannot place yet would stop
  // its receiving (webrtcbin's does).
  if (!sender.capture || !sender.sending) return;
  // The appsrc is the sender's own and lives as long as the listener: unlisten comes first on
  // every change and at the close.
  GstElement* source = sender.source.get();
  sender.listening =
      sender.capture->listen([source](GstSample* sample) { gst_app_src_push_sample(GST_APP_SRC(source), sample); });
}

Result<void> PeerMedia::replace_track(std::uint32_t sender, std::optional<std::uint32_t> track,
                                      std::shared_ptr<MediaCapture> capture) {
  const auto found = senders_.find(sender);
  if (closed_ || found == senders_.end() || !book_.replace_track(sender, capture ? track : std::nullopt))
    return Failure{closed_ ? "the connection is closed" : "There's no sender with that id"};
  if (capture && capture->kind() != found->second.kind)
    return Failure{"A track of another kind can't replace this one"};
  feed(found->second, std::move(capture));
  return {};
}

GstPtr<GstPad> PeerMedia::existing_pad(GstWebRTCRTPTransceiver* transceiver) const {
  struct Search {
    GstWebRTCRTPTransceiver* transceiver;
    GstPad* found = nullptr;
  } search{transceiver};
  gst_element_foreach_sink_pad(
      webrtc_,
      +[](GstElement*, GstPad* pad, gpointer data) -> gboolean {
        auto& wanted = *static_cast<Search*>(data);
        GstWebRTCRTPTransceiver* raw = nullptr;
        g_object_get(pad, "transceiver", &raw, nullptr);
        const GstPtr<GstWebRTCRTPTransceiver> owner(raw);
        if (owner.get() != wanted.transceiver || gst_pad_is_linked(pad)) return TRUE;
        wanted.found = GST_PAD(gst_object_ref(pad));
        return FALSE;
      },
      &search);
  return GstPtr<GstPad>(search.found);
}

RtpCodec PeerMedia::negotiated_codec(guint mline, MediaKind kind) const {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_, "current-local-description", &raw, nullptr);
  const SessionDescriptionPtr local(raw);
  if (local) {
    const GCharPtr text(gst_sdp_message_as_text(local->sdp));
    const auto sections = media_sections(text ? text.get() : "");
    if (mline < sections.size())
      if (const auto codec = choose_codec(kind, sections[mline].codecs)) return *codec;
  }
  return own_codec(kind);
}

bool PeerMedia::needs_negotiation() const {
  for (const auto& [number, sender] : senders_)
    if (!sender.sending) return true;
  return false;
}

void PeerMedia::prepare_answer(const std::string& offer) {
  const auto transceivers = transceivers_of(webrtc_);
  const auto ours = directions_by_mid("current-local-description");
  const auto theirs = directions_by_mid("current-remote-description");
  std::set<std::string> negotiated;
  for (guint i = 0; i < transceivers->len; ++i) {
    auto* transceiver = transceiver_at(transceivers.get(), i);
    gchar* raw = nullptr;
    g_object_get(transceiver, "mid", &raw, nullptr);
    const GCharPtr mid(raw);
    if (!mid) continue;
    negotiated.insert(mid.get());
    // webrtcbin refuses an offer that would change a negotiated direction, which would end the
    // chat: a browser that answered a section receive-only and later sends on it offers that. The
    // answer keeps the section as it was negotiated instead, and the call goes on without that
    // stream.
    if (ours.contains(mid.get()) && theirs.contains(mid.get()))
      g_object_set(transceiver, "direction", negotiated_direction(ours.at(mid.get()), theirs.at(mid.get())), nullptr);
  }
  std::set<std::uint32_t> placed;
  for (const auto& section : media_sections(offer)) {
    const auto kind = parse_kind(section.media);
    if (!kind || section.rejected || (section.mid && negotiated.contains(*section.mid))) continue;
    const auto codec = choose_codec(*kind, section.codecs);
    if (!codec) continue;  // webrtcbin answers it as it can
    // A sender of that kind not negotiated yet answers it, with the offer's payload number.
    const auto sender = std::find_if(senders_.begin(), senders_.end(), [&](const auto& entry) {
      return entry.second.kind == *kind && !entry.second.negotiated && !placed.contains(entry.first);
    });
    if (sender != senders_.end()) {
      placed.insert(sender->first);
      g_object_set(sender->second.payloader.get(), "pt", static_cast<guint>(codec->payload), nullptr);
      if (auto* transceiver = transceiver_at(transceivers.get(), sender->second.transceiver)) {
        const auto caps = sender_caps(sender->second, *codec);
        g_object_set(transceiver, "codec-preferences", caps.get(), nullptr);
      }
      continue;
    }
    // Otherwise a transceiver that may send later answers it, so the section is negotiated to
    // send both ways from the start: webrtcbin cannot change a negotiated direction, and this side
    // may well add its own track of that kind later (a camera turned on, a screen shared).
    const CapsPtr caps(gst_caps_from_string(rtp_caps(*kind, *codec).c_str()));
    GstWebRTCRTPTransceiver* added = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, caps.get(),
                          &added);
    const GstPtr<GstWebRTCRTPTransceiver> keep(added);
  }
}

std::vector<TransceiverBook::Arrival> PeerMedia::described() {
  GstWebRTCSignalingState state{};
  g_object_get(webrtc_, "signaling-state", &state, nullptr);
  if (state == GST_WEBRTC_SIGNALING_STATE_STABLE) ++exchanges_;
  // The negotiated directions are read from the descriptions themselves: webrtcbin's own
  // current-direction is wrong for a section it answered (recvonly for a sendrecv answer).
  const auto local = directions_by_mid("current-local-description");
  const auto remote = directions_by_mid("current-remote-description");
  const auto transceivers = transceivers_of(webrtc_);
  std::vector<TransceiverBook::Seen> seen;
  for (guint i = 0; i < transceivers->len; ++i) {
    auto* transceiver = transceiver_at(transceivers.get(), i);
    gchar* raw_mid = nullptr;
    GstWebRTCKind kind{};
    g_object_get(transceiver, "mid", &raw_mid, "kind", &kind, nullptr);
    const GCharPtr mid(raw_mid);
    const auto ours = mid && local.contains(mid.get()) ? local.at(mid.get()) : "";
    const auto theirs = mid && remote.contains(mid.get()) ? remote.at(mid.get()) : "";
    const bool sending = (ours == "sendrecv" || ours == "sendonly") && (theirs == "sendrecv" || theirs == "recvonly");
    const bool receiving = (ours == "sendrecv" || ours == "recvonly") && (theirs == "sendrecv" || theirs == "sendonly");
    TransceiverBook::Seen entry{kind == GST_WEBRTC_KIND_AUDIO ? MediaKind::audio : MediaKind::video, std::nullopt,
                                receiving, ours.empty() || ours == "sendrecv" || ours == "sendonly"};
    // A transceiver made for a pad learns its kind only from what it negotiates.
    if (const auto sender = senders_.find(i); kind == GST_WEBRTC_KIND_UNKNOWN && sender != senders_.end())
      entry.kind = sender->second.kind;
    if (mid) entry.mid = mid.get();
    seen.push_back(std::move(entry));
    const auto sender = senders_.find(i);
    if (sender == senders_.end()) continue;
    if (mid) sender->second.negotiated = true;
    // A sender goes out once an exchange made after it was added has it sending: before that the
    // other side does not know its stream (not even on a transceiver that could send already).
    if (!sender->second.sending && sending && exchanges_ > sender->second.added_at) {
      sender->second.sending = true;
      feed(sender->second, sender->second.capture);
    }
  }
  return book_.described(seen);
}

std::map<std::string, std::string> PeerMedia::directions_by_mid(const char* which) const {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_, which, &raw, nullptr);
  const SessionDescriptionPtr description(raw);
  std::map<std::string, std::string> directions;
  if (!description) return directions;
  const GCharPtr text(gst_sdp_message_as_text(description->sdp));
  for (const auto& section : media_sections(text ? text.get() : ""))
    if (section.mid && !section.rejected) directions[*section.mid] = section.direction;
  return directions;
}

void PeerMedia::on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  if (const auto media = datum_of<std::weak_ptr<PeerMedia>>(data).lock()) media->receive(pad);
}

void PeerMedia::receive(GstPad* pad) {
  // webrtcbin's thread. The pad carries one transceiver's RTP from the other side; it is linked
  // whatever comes of it, since an unlinked pad would stop the whole connection's receiving.
  GstWebRTCRTPTransceiver* raw = nullptr;
  g_object_get(pad, "transceiver", &raw, nullptr);
  const GstPtr<GstWebRTCRTPTransceiver> transceiver(raw);
  MediaKind kind = MediaKind::video;
  bool known = false;
  if (const auto found = transceiver ? kind_of(transceiver.get()) : std::nullopt) {
    kind = *found;
    known = true;
  }
  std::uint32_t index = 0;
  {
    const auto all = transceivers_of(webrtc_);
    while (index < all->len && transceiver_at(all.get(), index) != transceiver.get()) ++index;
  }
  GstPtr<GstElement> bin = known ? receiver_bin(kind, index) : nullptr;
  if (!bin) bin = owned_element("fakesink");
  if (!bin) return;
  gst_bin_add(GST_BIN(pipeline_), bin.get());
  const GstPtr<GstPad> in(gst_element_get_static_pad(bin.get(), "sink"));
  gst_pad_link(pad, in.get());
  gst_element_sync_state_with_parent(bin.get());
  if (!known) return;
  std::lock_guard guard(lock_);
  receivers_.insert_or_assign(index, Receiver{kind, std::move(bin), std::nullopt});
}

GstPtr<GstElement> PeerMedia::receiver_bin(MediaKind kind, std::uint32_t transceiver) {
  GError* raw = nullptr;
  GstElement* parsed = gst_parse_bin_from_description(receiver_description(kind).c_str(), TRUE, &raw);
  const GErrorPtr error(raw);
  if (parsed == nullptr || error) {
    if (parsed != nullptr) gst_object_unref(gst_object_ref_sink(parsed));
    return nullptr;
  }
  GstPtr<GstElement> bin(GST_ELEMENT(gst_object_ref_sink(parsed)));
  if (kind == MediaKind::audio) {
    const GstPtr<GstElement> measured(gst_bin_get_by_name(GST_BIN(bin.get()), "measured"));
    const GstPtr<GstPad> out(gst_element_get_static_pad(measured.get(), "src"));
    using Datum = std::pair<std::weak_ptr<PeerMedia>, std::uint32_t>;
    gst_pad_add_probe(
        out.get(), GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          const auto& [media, number] = datum_of<Datum>(data);
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          GstMapInfo map;
          const auto alive = media.lock();
          if (alive && buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            alive->sound_arrived(number, rms_dbfs(reinterpret_cast<const std::int16_t*>(map.data), map.size / 2));
            gst_buffer_unmap(buffer, &map);
          }
          return GST_PAD_PROBE_OK;
        },
        make_glib_datum<Datum>(weak_from_this(), transceiver), release_datum<Datum>);
    const GstPtr<GstElement> sound(gst_bin_get_by_name(GST_BIN(bin.get()), "sound"));
    using Output = std::shared_ptr<SoundOutput>;
    GstAppSinkCallbacks playing{};
    playing.new_sample = +[](GstAppSink* sink, gpointer data) -> GstFlowReturn {
      GstSample* sample = gst_app_sink_pull_sample(sink);
      if (sample == nullptr) return GST_FLOW_OK;
      datum_of<Output>(data)->play(sample);
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sound.get()), &playing, make_glib_datum<Output>(SoundOutput::shared()),
                               release_datum<Output>);
    return bin;
  }
  const GstPtr<GstElement> frames(gst_bin_get_by_name(GST_BIN(bin.get()), "frames"));
  using Datum = std::pair<std::weak_ptr<PeerMedia>, std::uint32_t>;
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = +[](GstAppSink* sink, gpointer data) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    const auto& [media, number] = datum_of<Datum>(data);
    if (const auto alive = media.lock()) alive->picture_arrived(number, sample);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(frames.get()), &callbacks,
                             make_glib_datum<Datum>(weak_from_this(), transceiver), release_datum<Datum>);
  return bin;
}

void PeerMedia::picture_arrived(std::uint32_t transceiver, GstSample* sample) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return;
  GstVideoFrame picture;
  if (!gst_video_frame_map(&picture, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return;
  auto frame = frame_of_picture(picture, transceiver);
  gst_video_frame_unmap(&picture);
  if (frame) frame_arrived(std::move(*frame));
}

void PeerMedia::frame_arrived(VideoFrame frame) {
  {
    std::lock_guard guard(lock_);
    mailbox_.put(std::move(frame));
    if (std::exchange(wake_scheduled_, true)) return;
  }
  later_on_main_thread([weak = weak_from_this()] {
    if (const auto media = weak.lock()) media->answer_frames();
  });
}

void PeerMedia::receive_frames(RawResponder responder) {
  if (waiting_frames_) return responder.reject("frames are already awaited");
  waiting_frames_ = std::move(responder);
  answer_frames();
}

void PeerMedia::answer_frames() {
  std::vector<VideoFrame> frames;
  {
    std::lock_guard guard(lock_);
    wake_scheduled_ = false;
    if (!waiting_frames_ || (mailbox_.empty() && !closed_)) return;
    frames = mailbox_.take();
  }
  auto responder = std::move(*waiting_frames_);
  waiting_frames_.reset();
  responder.bytes(pack_frames(frames));
}

std::uint64_t PeerMedia::frames_dropped() const {
  std::lock_guard guard(lock_);
  return mailbox_.dropped();
}

std::vector<PeerMedia::Received> PeerMedia::received() const {
  std::lock_guard guard(lock_);
  std::vector<Received> all;
  for (const auto& [number, receiver] : receivers_) all.push_back({number, receiver.kind, receiver.level});
  return all;
}

std::optional<double> PeerMedia::received_level(std::uint32_t transceiver) const {
  std::lock_guard guard(lock_);
  const auto found = receivers_.find(transceiver);
  if (found == receivers_.end()) return std::nullopt;
  return found->second.level;
}

void PeerMedia::sound_arrived(std::uint32_t transceiver, double level) {
  std::lock_guard guard(lock_);
  if (const auto found = receivers_.find(transceiver); found != receivers_.end()) found->second.level = level;
}

bool PeerMedia::fail_quietly(GstObject* element) {
  for (auto& [number, sender] : senders_) {
    if (!gst_object_has_as_ancestor(element, GST_OBJECT(sender.bin.get()))) continue;
    feed(sender, nullptr);
    return true;
  }
  std::lock_guard guard(lock_);
  for (auto& [number, receiver] : receivers_)
    if (gst_object_has_as_ancestor(element, GST_OBJECT(receiver.bin.get()))) return true;
  return false;
}

void PeerMedia::close() {
  if (closed_) return;
  closed_ = true;
  // Captures stop feeding before the senders' sources can go.
  for (auto& [number, sender] : senders_) feed(sender, nullptr);
  answer_frames();
}

}  // namespace korvel
