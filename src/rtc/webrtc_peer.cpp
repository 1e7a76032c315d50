#include "rtc/webrtc_peer.hpp"

#include "glib/main_thread.hpp"
#include "rtc/batch.hpp"
#include "rtc/ice_tuning.hpp"

#include <gst/sdp/sdp.h>

#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace korvel {

namespace {

// The native WebRTC signals a low buffer below this; the page's own low mark is the same.
constexpr guint64 low_threshold = 256 * 1024;
// While frames wait or the native buffer holds bytes, the passed-on total is also looked at this
// often, so a report never depends on one signal alone.
constexpr guint poll_interval_ms = 20;
// Time the channel's closing gets to reach the other side before the connection stops.
constexpr guint close_grace_ms = 300;

const char* connection_state_name(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "new";
}

const char* signaling_state_name(GstWebRTCSignalingState state) {
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return "stable";
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return "closed";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return "have-local-offer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return "have-remote-offer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return "have-local-pranswer";
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return "have-remote-pranswer";
  }
  return "stable";
}

Result<void> gstreamer_ready() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      const GErrorPtr reason(raw);
      failure = std::string("GStreamer could not start: ") + (reason ? reason->message : "unknown error");
    }
  });
  if (!failure.empty()) return Failure{failure};
  return {};
}

std::string sdp_text(const GstWebRTCSessionDescription& description) {
  const GCharPtr text(gst_sdp_message_as_text(description.sdp));
  return text ? text.get() : "";
}

// The error text of a promise's reply, or empty when it succeeded.
std::string promise_error(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "the native WebRTC gave no answer";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return "";
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  const GErrorPtr error(raw);
  const std::string text = error ? error->message : "";
  return text.empty() ? "the native WebRTC refused" : text;
}

// The description a promise of create-offer or create-answer was answered with, or null.
SessionDescriptionPtr made_description(GstPromise* promise) {
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr) return nullptr;
  GstWebRTCSessionDescription* description = nullptr;
  const char* field = gst_structure_has_field(reply, "offer") ? "offer" : "answer";
  gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  return SessionDescriptionPtr(description);
}

// The value of one attribute of an SDP's media section `index`, if there is such a section.
std::optional<std::string> media_attribute(const GstSDPMessage& sdp, guint index, const char* name) {
  if (index >= gst_sdp_message_medias_len(&sdp)) return std::nullopt;
  const char* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(&sdp, index), name);
  if (value == nullptr) return std::nullopt;
  return value;
}

}  // namespace

// One thing webrtcbin reported, in the order it happened.
struct WebRtcPeer::Report {
  enum class Kind {
    candidate,
    connection_state,
    signaling_state,
    channel,
    extra_channel,
    open,
    close,
    message,
    low,
    description_made,
    offer_made,
    local_set,
    remote_set,
    bus_error
  };
  explicit Report(Kind what, std::string about = "") : kind(what), text(std::move(about)) {}

  Kind kind;
  std::string text;                          // candidate line, state name, frame bytes, error text
  std::uint32_t number = 0;                  // candidate m-line
  GObjectPtr<GstWebRTCDataChannel> channel;  // channel, extra_channel
  std::optional<Responder> responder;        // description_made, offer_made, local_set, remote_set
  SessionDescriptionPtr description;         // offer_made
};

struct WebRtcPeer::Inbox {
  std::weak_ptr<WebRtcPeer> peer;
  std::mutex lock;
  std::deque<Report> reports;
  bool scheduled = false;
  bool channel_claimed = false;

  // From any thread: true for the first data channel only, this side's or the other's.
  bool claim_channel() {
    std::lock_guard guard(lock);
    return !std::exchange(channel_claimed, true);
  }

  // From any thread: queues the report and, unless a pass is already due, asks the main loop for one.
  // `first` runs under the inbox's lock, so whatever it sets off is queued after this report; it
  // must not add reports itself.
  void add(Report report, const std::function<void()>& first = {}) {
    {
      std::lock_guard guard(lock);
      if (first) first();
      reports.push_back(std::move(report));
      if (scheduled) return;
      scheduled = true;
    }
    later_on_main_thread([weak = peer] {
      if (const auto alive = weak.lock()) alive->handle_reports();
    });
  }

  std::deque<Report> take() {
    std::lock_guard guard(lock);
    scheduled = false;
    return std::exchange(reports, {});
  }
};

namespace {

using Inbox = WebRtcPeer::Inbox;
using Report = WebRtcPeer::Report;
using SharedInbox = std::shared_ptr<Inbox>;

// Each signal connection keeps its own reference to the inbox; GLib lets go of it when the
// handler is disconnected or the object goes, never while the handler runs.
template <typename Handler>
void connect(gpointer instance, const char* signal, Handler handler, const SharedInbox& inbox) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), make_glib_datum<SharedInbox>(inbox),
                        release_closure_datum<SharedInbox>, GConnectFlags{});
}

Inbox& inbox_of(gpointer data) { return *datum_of<SharedInbox>(data); }

// Everything the channel reports goes to the inbox from the moment it is known. For a channel the
// other side opens this must happen in webrtcbin's own announcement, on its thread: the other side
// sends as soon as its end is open, and frames arriving before a handler is connected are dropped.
void listen_to_channel(GstWebRTCDataChannel* channel, const SharedInbox& inbox) {
  connect(
      channel, "on-open", +[](GstWebRTCDataChannel*, gpointer data) { inbox_of(data).add(Report{Report::Kind::open}); },
      inbox);
  connect(
      channel, "on-close",
      +[](GstWebRTCDataChannel*, gpointer data) { inbox_of(data).add(Report{Report::Kind::close}); }, inbox);
  connect(
      channel, "on-error",
      +[](GstWebRTCDataChannel*, GError*, gpointer data) { inbox_of(data).add(Report{Report::Kind::close}); }, inbox);
  connect(
      channel, "on-message-data",
      +[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        gsize size = 0;
        const auto* start = static_cast<const char*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
        inbox_of(data).add(Report{Report::Kind::message, std::string(start != nullptr ? start : "", size)});
      },
      inbox);
  connect(
      channel, "on-message-string",
      +[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
        inbox_of(data).add(Report{Report::Kind::message, text != nullptr ? text : ""});
      },
      inbox);
  connect(
      channel, "on-buffered-amount-low",
      +[](GstWebRTCDataChannel*, gpointer data) { inbox_of(data).add(Report{Report::Kind::low}); }, inbox);
}

struct PromiseTask {
  SharedInbox inbox;
  Report::Kind kind;
  Responder responder;
  // For a description being made: the element to apply it to. Not owned: the element's own
  // thread runs this task's callback, and the element is only released after being stopped,
  // which waits for that thread.
  GstElement* apply_to = nullptr;
  // For an answer in a renegotiation: the DTLS role this side already has, which the answer
  // keeps.
  std::optional<std::string> dtls_role;
};

// A promise whose settling is reported as `kind`, answering `responder`. The caller passes it to
// webrtcbin, which holds a reference of its own until it settles it, and lets go of its own then.
PromisePtr promise_for(const SharedInbox& inbox, Report::Kind kind, Responder responder, GstElement* apply_to = nullptr,
                       std::optional<std::string> dtls_role = std::nullopt);

// The description with every a=setup line saying `role`, or null when it cannot be read back.
SessionDescriptionPtr keeping_role(const GstWebRTCSessionDescription& description, const std::string& role) {
  const std::string text = with_dtls_role(sdp_text(description), role);
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  SdpMessagePtr sdp(raw);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   sdp.get()) != GST_SDP_OK)
    return nullptr;
  return SessionDescriptionPtr(gst_webrtc_session_description_new(description.type, sdp.release()));
}

void promise_settled(GstPromise* promise, gpointer data) {
  auto& task = datum_of<PromiseTask>(data);
  Report report{task.kind, promise_error(promise)};
  if (report.text.empty() && task.kind == Report::Kind::offer_made) {
    report.description = made_description(promise);
    if (report.description && task.dtls_role) report.description = keeping_role(*report.description, *task.dtls_role);
    if (!report.description) report.text = "the native WebRTC made no description";
  }
  if (report.text.empty() && task.kind == Report::Kind::description_made) {
    auto description = made_description(promise);
    if (description && task.dtls_role) description = keeping_role(*description, *task.dtls_role);
    if (description) {
      // Applied here, on the element's thread, rather than after a trip through the main loop:
      // the page waits for this step in every chat's opening, and the main loop may be busy
      // drawing. The element copies what it is given; the page is answered once it is applied.
      const auto applied = promise_for(task.inbox, Report::Kind::local_set, std::move(task.responder));
      g_signal_emit_by_name(task.apply_to, "set-local-description", description.get(), applied.get());
      return;
    }
    report.text = "the native WebRTC made no description";
  }
  report.responder = std::move(task.responder);
  task.inbox->add(std::move(report));
}

PromisePtr promise_for(const SharedInbox& inbox, Report::Kind kind, Responder responder, GstElement* apply_to,
                       std::optional<std::string> dtls_role) {
  return PromisePtr(gst_promise_new_with_change_func(
      promise_settled,
      make_glib_datum<PromiseTask>(PromiseTask{inbox, kind, std::move(responder), apply_to, std::move(dtls_role)}),
      release_datum<PromiseTask>));
}

}  // namespace

WebRtcWarmUp::WebRtcWarmUp() {
  thread_ = std::thread([] {
    if (!gstreamer_ready()) return;
    if (const GstPtr<GstElementFactory> factory{gst_element_factory_find("webrtcbin")})
      gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get()));
    // The first DTLS element makes the program's DTLS certificate (a new key pair; the time it
    // takes is on the bench page, "Desktop program's native link"), which every later connection
    // shares; otherwise the first chat's offer or answer waits for it.
    owned_element("dtlsdec");
    // A first offer with a data channel loads and links every plugin a connection uses (ICE, DTLS,
    // SRTP, RTP, SCTP) and starts SCTP's library, here rather than
    // inside the first chat's opening. It opens no socket: gathering starts only with a local
    // description, which this offer never becomes.
    const auto pipeline = owned_element("pipeline");
    const auto webrtc = owned_element("webrtcbin");
    if (!pipeline || !webrtc) return;
    // The bin takes a reference of its own to an element that is not floating.
    gst_bin_add(GST_BIN(pipeline.get()), webrtc.get());
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
      GstWebRTCDataChannel* raw_channel = nullptr;
      g_signal_emit_by_name(webrtc.get(), "create-data-channel", "warm-up", nullptr, &raw_channel);
      const GObjectPtr<GstWebRTCDataChannel> channel(raw_channel);
      const PromisePtr offered(gst_promise_new());
      g_signal_emit_by_name(webrtc.get(), "create-offer", nullptr, offered.get());
      gst_promise_wait(offered.get());  // this thread only; webrtcbin answers every offer it is asked for
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  });
}

WebRtcWarmUp::~WebRtcWarmUp() {
  if (thread_.joinable()) thread_.join();
}

WebRtcPeer::WebRtcPeer(Emit emit) : emit_(std::move(emit)), inbox_(std::make_shared<Inbox>()) {}

Result<std::shared_ptr<WebRtcPeer>> WebRtcPeer::create(const IceConfig& config, Emit emit) {
  if (const auto ready = gstreamer_ready(); !ready) return Failure{ready.error()};
  std::shared_ptr<WebRtcPeer> peer(new WebRtcPeer(std::move(emit)));
  peer->inbox_->peer = peer;
  peer->pipeline_ = owned_element("pipeline");
  peer->webrtc_ = owned_element("webrtcbin");
  if (!peer->pipeline_ || !peer->webrtc_) {
    return Failure{"GStreamer's WebRTC is missing (install gstreamer1.0-plugins-bad and gstreamer1.0-nice)"};
  }
  GstElement* webrtc = peer->webrtc_.get();
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (config.stun) g_object_set(webrtc, "stun-server", config.stun->c_str(), nullptr);
  if (config.relay_only) g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  for (const auto& turn : config.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) {
      return Failure{"the native WebRTC refused a TURN server"};
    }
  }
  pace_connectivity_checks(peer->pipeline_.get());
  gst_bin_add(GST_BIN(peer->pipeline_.get()), webrtc);
  peer->media_ = PeerMedia::create(peer->pipeline_.get(), webrtc);
  peer->connect_webrtc_signals();
  const GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(peer->pipeline_.get())));
  peer->bus_watch_ = gst_bus_add_watch_full(bus.get(), G_PRIORITY_DEFAULT, on_bus_message,
                                            make_glib_datum<SharedInbox>(peer->inbox_), release_datum<SharedInbox>);
  if (gst_element_set_state(peer->pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Failure{"the native WebRTC could not start"};
  }
  return peer;
}

WebRtcPeer::~WebRtcPeer() {
  media_.reset();
  if (poll_ != 0) g_source_remove(poll_);
  if (bus_watch_ != 0) g_source_remove(bus_watch_);
  // The signal handlers hold the inbox, not this peer: anything they still report finds it gone.
  channel_.reset();
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  webrtc_.reset();
  pipeline_.reset();
  // Reports still queued let go of what they hold with them.
  inbox_->take();
}

void WebRtcPeer::connect_webrtc_signals() {
  connect(
      webrtc_.get(), "on-ice-candidate",
      +[](GstElement*, guint mline, gchar* line, gpointer data) {
        if (line == nullptr || *line == '\0') return;  // the end of gathering carries nothing to send
        Report report{Report::Kind::candidate, line};
        report.number = mline;
        inbox_of(data).add(std::move(report));
      },
      inbox_);
  connect(
      webrtc_.get(), "notify::connection-state",
      +[](GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state{};
        g_object_get(webrtc, "connection-state", &state, nullptr);
        inbox_of(data).add(Report{Report::Kind::connection_state, connection_state_name(state)});
      },
      inbox_);
  connect(
      webrtc_.get(), "notify::signaling-state",
      +[](GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCSignalingState state{};
        g_object_get(webrtc, "signaling-state", &state, nullptr);
        inbox_of(data).add(Report{Report::Kind::signaling_state, signaling_state_name(state)});
      },
      inbox_);
  connect(
      webrtc_.get(), "on-data-channel",
      +[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        const auto& inbox = datum_of<SharedInbox>(data);
        const bool first = inbox->claim_channel();
        Report report{first ? Report::Kind::channel : Report::Kind::extra_channel};
        report.channel.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
        if (!first) return inbox->add(std::move(report));
        g_object_set(channel, "buffered-amount-low-threshold", low_threshold, nullptr);
        // The announcement goes ahead of anything the channel reports.
        inbox->add(std::move(report), [&] { listen_to_channel(channel, inbox); });
      },
      inbox_);
}

gboolean WebRtcPeer::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  // The bus is watched on the main loop.
  const auto peer = inbox_of(data).peer.lock();
  if (!peer) return G_SOURCE_CONTINUE;
  GstObject* from = GST_MESSAGE_SRC(message);
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
  // A call's encoder, decoder or sound output failing costs that part of the call, not the chat.
  if (!gst_object_has_as_ancestor(from, GST_OBJECT(peer->webrtc_.get())) && peer->media_->fail_quietly(from))
    return G_SOURCE_CONTINUE;
  // The SCTP encoder's error is how a peer that closed its whole connection shows here: the
  // channel itself may still read "open".
  GError* raw = nullptr;
  gst_message_parse_error(message, &raw, nullptr);
  const GErrorPtr error(raw);
  inbox_of(data).add(Report{Report::Kind::bus_error, error ? error->message : "error"});
  return G_SOURCE_CONTINUE;
}

Result<void> WebRtcPeer::create_channel(const std::string& label) {
  if (closed_ || channel_ || !inbox_->claim_channel())
    return Failure{closed_ ? "the connection is closed" : "the connection already has its data channel"};
  const StructurePtr options(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), options.get(), &channel);
  if (channel == nullptr) return Failure{"the native WebRTC could not make the data channel"};
  channel_.reset(channel);
  g_object_set(channel, "buffered-amount-low-threshold", low_threshold, nullptr);
  listen_to_channel(channel, inbox_);
  return {};
}

void WebRtcPeer::set_local(Responder responder) {
  if (closed_) return responder.reject("the connection is closed");
  GstWebRTCSignalingState state{};
  g_object_get(webrtc_.get(), "signaling-state", &state, nullptr);
  const char* action = nullptr;
  if (state == GST_WEBRTC_SIGNALING_STATE_STABLE) action = "create-offer";
  if (state == GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER) action = "create-answer";
  if (action == nullptr) return responder.reject("no description can be made in this signalling state");
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_.get(), "remote-description", &raw, nullptr);
  const bool renegotiating = SessionDescriptionPtr(raw) != nullptr;
  // The first offer is applied at once, since gathering starts with it; a renegotiation offer
  // waits for its answer (see held_offer_).
  const auto kind = renegotiating && state == GST_WEBRTC_SIGNALING_STATE_STABLE ? Report::Kind::offer_made
                                                                                : Report::Kind::description_made;
  // An offer carries every change made so far; one made later asks again.
  if (state == GST_WEBRTC_SIGNALING_STATE_STABLE) negotiation_asked_ = false;
  // In a renegotiation an answer keeps the DTLS role the first exchange gave this side, and an
  // offer leaves it to the answer ("actpass") as every offer must: webrtcbin writes "active" for
  // the sections of its own earlier answers, and keeps that even where the answer said otherwise.
  std::optional<std::string> role;
  if (renegotiating && state == GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER) role = established_dtls_role();
  if (renegotiating && state == GST_WEBRTC_SIGNALING_STATE_STABLE) role = "actpass";
  const auto made = promise_for(inbox_, kind, std::move(responder), webrtc_.get(), std::move(role));
  g_signal_emit_by_name(webrtc_.get(), action, nullptr, made.get());
}

std::optional<std::string> WebRtcPeer::established_dtls_role() const {
  GstWebRTCSessionDescription* raw_local = nullptr;
  GstWebRTCSessionDescription* raw_remote = nullptr;
  g_object_get(webrtc_.get(), "current-local-description", &raw_local, "current-remote-description", &raw_remote,
               nullptr);
  const SessionDescriptionPtr local(raw_local);
  const SessionDescriptionPtr remote(raw_remote);
  if (!local || !remote) return std::nullopt;
  return dtls_role(sdp_text(*local), sdp_text(*remote));
}

void WebRtcPeer::set_remote(const Description& description, Responder responder) {
  if (closed_) return responder.reject("the connection is closed");
  GstSDPMessage* raw = nullptr;
  gst_sdp_message_new(&raw);
  SdpMessagePtr sdp(raw);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(description.sdp.data()),
                                   static_cast<guint>(description.sdp.size()), sdp.get()) != GST_SDP_OK)
    return responder.reject("the description could not be read");
  const bool offer = description.type == "offer";
  if (offer) {
    // An offer from the other side while this side's own waits: this side yields, and its offer
    // goes as if rolled back. Senders not negotiated yet answer with the offer's payload numbers.
    held_offer_.reset();
    media_->prepare_answer(description.sdp);
  } else if (held_offer_) {
    // The offer this answer answers is applied first; webrtcbin carries both out in order.
    const PromisePtr applied(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "set-local-description", held_offer_.get(), applied.get());
    held_offer_.reset();
  }
  // The description takes the SDP over.
  apply_remote(SessionDescriptionPtr(gst_webrtc_session_description_new(
                   offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp.release())),
               std::move(responder));
}

void WebRtcPeer::apply_remote(SessionDescriptionPtr remote, Responder responder) {
  const auto applied = promise_for(inbox_, Report::Kind::remote_set, std::move(responder));
  g_signal_emit_by_name(webrtc_.get(), "set-remote-description", remote.get(), applied.get());
}

void WebRtcPeer::add_candidate(const RemoteCandidate& candidate, Responder responder) {
  if (closed_) return responder.reject("the connection is closed");
  std::optional<std::uint32_t> mline = candidate.mline_index;
  if (!mline && candidate.mid) mline = mline_of(*candidate.mid);
  // One bundled data section: an unknown mid can only mean that one.
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", static_cast<guint>(mline.value_or(0)),
                        candidate.line.c_str());
  responder.resolve(nullptr);
}

Result<std::uint64_t> WebRtcPeer::send(std::vector<std::string> frames) {
  if (!channel_ || !channel_open_ || channel_closed_) return Failure{"The data channel is not open"};
  for (auto& frame : frames) ledger_.hold(std::move(frame));
  pump();
  return ledger_.passed_on(channel_buffered());
}

void WebRtcPeer::receive(RawResponder responder) {
  if (waiting_receive_) return responder.reject("a receive is already waiting");
  waiting_receive_ = std::move(responder);
  answer_receive();
}

void WebRtcPeer::answer_receive() {
  if (!waiting_receive_) return;
  if (!received_.empty()) {
    std::vector<std::string> frames(std::make_move_iterator(received_.begin()),
                                    std::make_move_iterator(received_.end()));
    received_.clear();
    auto responder = std::move(*waiting_receive_);
    waiting_receive_.reset();
    responder.bytes(encode_batch(frames));
    return;
  }
  if (channel_closed_ || closed_) {
    auto responder = std::move(*waiting_receive_);
    waiting_receive_.reset();
    responder.bytes("");
  }
}

std::uint64_t WebRtcPeer::channel_buffered() const {
  if (!channel_) return 0;
  guint64 buffered = 0;
  g_object_get(channel_.get(), "buffered-amount", &buffered, nullptr);
  return buffered;
}

void WebRtcPeer::pump() {
  if (!channel_ || channel_closed_) return;
  // The low signal comes from another thread and is queued in order with everything else, so
  // reading the amount after this point cannot miss it: a drop below the mark that happens
  // after the reading is a report still to be handled.
  std::uint64_t buffered = channel_buffered();
  while (auto frame = ledger_.next(buffered)) {
    auto held = std::make_unique<std::string>(std::move(*frame));
    const auto* start = held->data();
    const auto size = held->size();
    // The bytes keep the frame until the channel is done with them.
    const BytesPtr bytes(
        g_bytes_new_with_free_func(start, size, release_datum<std::string>, glib_datum(std::move(held))));
    GError* raw = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), &raw);
    const GErrorPtr error(raw);
    if (!sent) {
      channel_closed();
      return;
    }
    buffered += size;
  }
  if ((ledger_.holding() || buffered > 0) && poll_ == 0) {
    poll_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, poll_interval_ms,
        +[](gpointer data) -> gboolean {
          const auto peer = datum_of<std::weak_ptr<WebRtcPeer>>(data).lock();
          if (!peer) return G_SOURCE_REMOVE;
          peer->pump();
          peer->report_drained();
          if (peer->channel_closed_ || (!peer->ledger_.holding() && peer->channel_buffered() == 0)) {
            peer->poll_ = 0;
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        make_glib_datum<std::weak_ptr<WebRtcPeer>>(weak_from_this()), release_datum<std::weak_ptr<WebRtcPeer>>);
  }
}

void WebRtcPeer::report_drained() {
  if (!channel_) return;
  const std::uint64_t total = ledger_.passed_on(channel_buffered());
  if (total <= drained_reported_) return;
  drained_reported_ = total;
  emit_({{"type", "drained"}, {"total", total}});
}

std::optional<std::string> WebRtcPeer::mid_of(std::uint32_t mline) const {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_.get(), "local-description", &raw, nullptr);
  const SessionDescriptionPtr local(raw);
  if (!local) return std::nullopt;
  return media_attribute(*local->sdp, mline, "mid");
}

std::optional<std::uint32_t> WebRtcPeer::mline_of(const std::string& mid) const {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_.get(), "remote-description", &raw, nullptr);
  const SessionDescriptionPtr remote(raw);
  if (!remote) return std::nullopt;
  for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp); ++i)
    if (media_attribute(*remote->sdp, i, "mid") == mid) return i;
  return std::nullopt;
}

void WebRtcPeer::handle_reports() {
  // Holds this peer for the pass even if an event's handling lets the page close it.
  const auto self = shared_from_this();
  for (auto& report : inbox_->take()) {
    if (!closed_) {
      handle(report);
    } else if (report.responder) {
      report.responder->reject("the connection is closed");
    }
  }
}

void WebRtcPeer::handle(Report& report) {
  using Kind = Report::Kind;
  switch (report.kind) {
    case Kind::candidate:
      return candidate_gathered(report.text, report.number);
    case Kind::connection_state:
      return connection_state_changed(report.text);
    case Kind::signaling_state:
      return emit_({{"type", "signalingState"}, {"state", report.text}});
    case Kind::bus_error:
      return channel_closed();
    case Kind::channel:
      return channel_announced(std::move(report.channel));
    case Kind::extra_channel:
      // Only the first channel is this connection's.
      return gst_webrtc_data_channel_close(report.channel.get());
    case Kind::open:
      return channel_opened();
    case Kind::close:
      return channel_closed();
    case Kind::message:
      return frame_received(std::move(report.text));
    case Kind::low:
      pump();
      return report_drained();
    case Kind::description_made:
      // Only a failure comes here; a description made is applied where it was made.
      return report.responder->reject(report.text);
    case Kind::offer_made:
      if (!report.text.empty()) return report.responder->reject(report.text);
      return offer_held(std::move(*report.responder), std::move(report.description));

    case Kind::local_set:
      return local_description_applied(std::move(*report.responder), report.text);
    case Kind::remote_set:
      return remote_description_applied(std::move(*report.responder), report.text);
  }
}

void WebRtcPeer::candidate_gathered(const std::string& line, std::uint32_t mline) {
  Json candidate{{"candidate", line}, {"sdpMid", nullptr}, {"sdpMLineIndex", mline}};
  if (const auto mid = mid_of(mline)) candidate["sdpMid"] = *mid;
  emit_({{"type", "candidate"}, {"candidate", std::move(candidate)}});
}

void WebRtcPeer::connection_state_changed(const std::string& state) {
  emit_({{"type", "connectionState"}, {"state", state}});
  // The agent's sockets exist once its checks start; a transfer comes after them.
  if (state == "connecting" || state == "connected") enlarge_receive_buffers(webrtc_.get());
  // A failed or closed connection takes its channel with it.
  if (state == "failed" || state == "closed") channel_closed();
}

void WebRtcPeer::channel_announced(GObjectPtr<GstWebRTCDataChannel> channel) {
  gchar* raw_label = nullptr;
  GstWebRTCDataChannelState state{};
  g_object_get(channel.get(), "label", &raw_label, "ready-state", &state, nullptr);
  const GCharPtr label(raw_label);
  channel_ = std::move(channel);
  emit_({{"type", "channel"}, {"label", label ? label.get() : ""}});
  // A channel the other side made is often open before it is announced.
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) channel_opened();
}

void WebRtcPeer::channel_opened() {
  if (channel_open_ || channel_closed_) return;
  channel_open_ = true;
  emit_({{"type", "open"}});
}

void WebRtcPeer::channel_closed() {
  if (channel_closed_) return;
  channel_closed_ = true;
  emit_({{"type", "close"}});
  answer_receive();
}

void WebRtcPeer::frame_received(std::string frame) {
  if (channel_closed_) return;
  received_.push_back(std::move(frame));
  answer_receive();
}

void WebRtcPeer::local_description_applied(Responder responder, const std::string& error) {
  if (!error.empty()) return responder.reject(error);
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_.get(), "local-description", &raw, nullptr);
  const SessionDescriptionPtr local(raw);
  if (!local) return responder.reject("the native WebRTC kept no local description");
  const char* type = local->type == GST_WEBRTC_SDP_TYPE_OFFER ? "offer" : "answer";
  // An answer may have negotiated what this side asked an offer for; what it left is asked again.
  if (local->type == GST_WEBRTC_SDP_TYPE_ANSWER) negotiation_asked_ = false;
  announce_tracks();
  responder.resolve({{"type", type}, {"sdp", sdp_text(*local)}});
  ask_for_negotiation_soon();
}

void WebRtcPeer::remote_description_applied(Responder responder, const std::string& error) {
  if (!error.empty()) return responder.reject(error);
  announce_tracks();
  responder.resolve(nullptr);
  ask_for_negotiation_soon();
}

void WebRtcPeer::offer_held(Responder responder, SessionDescriptionPtr offer) {
  const std::string sdp = sdp_text(*offer);
  held_offer_ = std::move(offer);
  responder.resolve({{"type", "offer"}, {"sdp", sdp}});
}

void WebRtcPeer::announce_tracks() {
  for (const auto& arrival : media_->described()) {
    Json event{{"type", "track"},
               {"transceiver", arrival.transceiver},
               {"track", arrival.track},
               {"kind", kind_name(arrival.kind)},
               {"mid", nullptr}};
    if (arrival.mid) event["mid"] = *arrival.mid;
    emit_(std::move(event));
  }
}

void WebRtcPeer::ask_for_negotiation() {
  // As a browser does: once per need, and only while no exchange is under way. webrtcbin's own
  // signal is not used: it also fires with nothing to negotiate, and not before a track's first
  // data reaches it.
  if (closed_ || negotiation_asked_ || held_offer_ || !media_->needs_negotiation()) return;
  GstWebRTCSignalingState state{};
  g_object_get(webrtc_.get(), "signaling-state", &state, nullptr);
  if (state != GST_WEBRTC_SIGNALING_STATE_STABLE) return;
  negotiation_asked_ = true;
  emit_({{"type", "negotiationneeded"}});
}

void WebRtcPeer::ask_for_negotiation_soon() {
  later_on_main_thread([weak = weak_from_this()] {
    if (const auto peer = weak.lock()) peer->ask_for_negotiation();
  });
}

Result<std::uint32_t> WebRtcPeer::add_track(std::uint32_t track, std::shared_ptr<MediaCapture> capture) {
  if (closed_) return Failure{"the connection is closed"};
  auto sender = media_->add_track(track, std::move(capture));
  if (sender) ask_for_negotiation_soon();
  return sender;
}

Result<void> WebRtcPeer::replace_track(std::uint32_t sender, std::optional<std::uint32_t> track,
                                       std::shared_ptr<MediaCapture> capture) {
  return media_->replace_track(sender, track, std::move(capture));
}

void WebRtcPeer::receive_frames(RawResponder responder) { media_->receive_frames(std::move(responder)); }

Json WebRtcPeer::media_stats() const {
  Json receivers = Json::array();
  for (const auto& received : media_->received()) {
    Json entry{{"transceiver", received.transceiver}, {"kind", kind_name(received.kind)}, {"level", nullptr}};
    // Silence is -inf, which JSON cannot carry: it stays null like no sound at all.
    if (received.level && std::isfinite(*received.level)) entry["level"] = *received.level;
    receivers.push_back(std::move(entry));
  }
  return {{"receivers", std::move(receivers)}, {"framesDropped", media_->frames_dropped()}};
}

std::optional<double> WebRtcPeer::received_level(std::uint32_t transceiver) const {
  return media_->received_level(transceiver);
}

void WebRtcPeer::close() {
  if (closed_) return;
  closed_ = true;
  if (channel_ && !channel_closed_) gst_webrtc_data_channel_close(channel_.get());
  channel_closed_ = true;
  answer_receive();
  media_->close();
  // The channel's closing needs a moment to reach the other side; stopping the connection at
  // once would leave the other side to notice only by its time-outs.
  using Held = std::shared_ptr<WebRtcPeer>;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, close_grace_ms,
      +[](gpointer data) -> gboolean {
        const auto& peer = *datum_of<Held>(data);
        if (peer.pipeline_) gst_element_set_state(peer.pipeline_.get(), GST_STATE_NULL);
        return G_SOURCE_REMOVE;
      },
      make_glib_datum<Held>(shared_from_this()), release_datum<Held>);
}

}  // namespace korvel
