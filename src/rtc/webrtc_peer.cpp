#include "rtc/webrtc_peer.hpp"

#include "app/main_thread.hpp"
#include "rtc/batch.hpp"
#include "rtc/ice_tuning.hpp"

#include <gst/sdp/sdp.h>

#include <atomic>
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

bool gstreamer_ready(std::string& error) {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      failure = std::string("GStreamer could not start: ") + (raw != nullptr ? raw->message : "unknown error");
      if (raw != nullptr) g_error_free(raw);
    }
  });
  error = failure;
  return failure.empty();
}

std::string sdp_text(const GstWebRTCSessionDescription* description) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string sdp = text != nullptr ? text : "";
  g_free(text);
  return sdp;
}

// The error text of a promise's reply, or empty when it succeeded.
std::string promise_error(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "the native WebRTC gave no answer";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return "";
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error != nullptr ? error->message : "the native WebRTC refused";
  if (error != nullptr) g_error_free(error);
  return text.empty() ? "the native WebRTC refused" : text;
}

}  // namespace

// One thing webrtcbin reported, in the order it happened.
struct Report {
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
    local_set,
    remote_set,
    bus_error
  };
  explicit Report(Kind what, std::string about = "") : kind(what), text(std::move(about)) {}

  Kind kind;
  std::string text;                         // candidate line, state name, frame bytes, error text
  std::uint32_t number = 0;                 // candidate m-line
  GstWebRTCDataChannel* channel = nullptr;  // owned reference (channel)
  std::optional<Responder> responder;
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

// Each signal connection keeps its own reference to the inbox; GLib lets go of it when the
// handler is disconnected or the object goes, never while the handler runs.
template <typename Handler>
void connect(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<Inbox>& inbox) {
  g_signal_connect_data(
      instance, signal, G_CALLBACK(handler), new std::shared_ptr<Inbox>(inbox),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Inbox>*>(data); }, GConnectFlags{});
}

Inbox& inbox_of(gpointer data) { return **static_cast<std::shared_ptr<Inbox>*>(data); }

// Everything the channel reports goes to the inbox from the moment it is known. For a channel the
// other side opens this must happen in webrtcbin's own announcement, on its thread: the other side
// sends as soon as its end is open, and frames arriving before a handler is connected are dropped.
void listen_to_channel(GstWebRTCDataChannel* channel, const std::shared_ptr<Inbox>& inbox) {
  connect(
      channel, "on-open",
      +[](GstWebRTCDataChannel*, gpointer data) {
        inbox_of(data).add(Report{Report::Kind::open, ""});
      },
      inbox);
  connect(
      channel, "on-close",
      +[](GstWebRTCDataChannel*, gpointer data) {
        inbox_of(data).add(Report{Report::Kind::close, ""});
      },
      inbox);
  connect(
      channel, "on-error",
      +[](GstWebRTCDataChannel*, GError*, gpointer data) {
        inbox_of(data).add(Report{Report::Kind::close, ""});
      },
      inbox);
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
      +[](GstWebRTCDataChannel*, gpointer data) {
        inbox_of(data).add(Report{Report::Kind::low, ""});
      },
      inbox);
}

void free_report_resources(Report& report) {
  if (report.channel != nullptr) g_object_unref(report.channel);
  report.channel = nullptr;
}

struct PromiseTask {
  std::shared_ptr<Inbox> inbox;
  Report::Kind kind;
  Responder responder;
  // For a description being made: the element to apply it to. Not owned: the element's own
  // thread runs this task's callback, and the element is only released after being stopped,
  // which waits for that thread.
  GstElement* apply_to = nullptr;
};

GstPromise* promise_for(const std::shared_ptr<Inbox>& inbox, Report::Kind kind, Responder responder,
                        GstElement* apply_to = nullptr);

void promise_settled(GstPromise* promise, gpointer data) {
  auto& task = *static_cast<PromiseTask*>(data);
  Report report{task.kind, promise_error(promise)};
  if (report.text.empty() && task.kind == Report::Kind::description_made) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* description = nullptr;
    const char* field = gst_structure_has_field(reply, "offer") ? "offer" : "answer";
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (description == nullptr) {
      report.text = "the native WebRTC made no description";
    } else {
      // Applied here, on the element's thread, rather than after a trip through the main loop:
      // the page waits for this step in every chat's opening, and the main loop may be busy
      // drawing. The element copies what it is given; the page is answered once it is applied.
      g_signal_emit_by_name(task.apply_to, "set-local-description", description,
                            promise_for(task.inbox, Report::Kind::local_set, std::move(task.responder)));
      gst_webrtc_session_description_free(description);
      return;
    }
  }
  report.responder = std::move(task.responder);
  task.inbox->add(std::move(report));
}

GstPromise* promise_for(const std::shared_ptr<Inbox>& inbox, Report::Kind kind, Responder responder,
                        GstElement* apply_to) {
  return gst_promise_new_with_change_func(promise_settled, new PromiseTask{inbox, kind, std::move(responder), apply_to},
                                          [](gpointer data) { delete static_cast<PromiseTask*>(data); });
}

}  // namespace

void warm_up_webrtc() {
  std::thread([] {
    std::string error;
    if (!gstreamer_ready(error)) return;
    if (GstElementFactory* factory = gst_element_factory_find("webrtcbin")) {
      gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
      gst_object_unref(factory);
    }
    // The first DTLS element makes the program's DTLS certificate (a new key pair, ~0.1 s), which
    // every later connection shares; otherwise the first chat's offer or answer waits for it.
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(gst_object_ref_sink(dtls));
    // A first offer with a data channel loads every plugin a connection uses (ICE, DTLS, SRTP,
    // RTP, SCTP: ~50 ms of loading and linking) and starts SCTP's library, here rather than
    // inside the first chat's opening. It opens no socket: gathering starts only with a local
    // description, which this offer never becomes.
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline == nullptr || webrtc == nullptr) {
      if (webrtc != nullptr) gst_object_unref(gst_object_ref_sink(webrtc));
      if (pipeline != nullptr) gst_object_unref(pipeline);
      return;
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtc, "create-data-channel", "warm-up", nullptr, &channel);
      GstPromise* offered = gst_promise_new();
      g_signal_emit_by_name(webrtc, "create-offer", nullptr, offered);
      gst_promise_wait(offered);  // this thread only; webrtcbin answers every offer it is asked for
      gst_promise_unref(offered);
      if (channel != nullptr) g_object_unref(channel);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }).detach();
}

WebRtcPeer::WebRtcPeer(Emit emit) : emit_(std::move(emit)), inbox_(std::make_shared<Inbox>()) {}

std::shared_ptr<WebRtcPeer> WebRtcPeer::create(const IceConfig& config, Emit emit, std::string& error) {
  if (!gstreamer_ready(error)) return nullptr;
  std::shared_ptr<WebRtcPeer> peer(new WebRtcPeer(std::move(emit)));
  peer->inbox_->peer = peer;
  peer->pipeline_ = gst_pipeline_new(nullptr);
  peer->webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (peer->pipeline_ == nullptr || peer->webrtc_ == nullptr) {
    if (peer->webrtc_ != nullptr) gst_object_unref(peer->webrtc_);
    peer->webrtc_ = nullptr;
    error = "GStreamer's WebRTC is missing (install gstreamer1.0-plugins-bad and gstreamer1.0-nice)";
    return nullptr;
  }
  g_object_set(peer->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (config.stun) g_object_set(peer->webrtc_, "stun-server", config.stun->c_str(), nullptr);
  if (config.relay_only)
    g_object_set(peer->webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  for (const auto& turn : config.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(peer->webrtc_, "add-turn-server", turn.c_str(), &added);
    if (!added) {
      error = "the native WebRTC refused a TURN server";
      gst_object_unref(peer->webrtc_);
      peer->webrtc_ = nullptr;
      return nullptr;
    }
  }
  pace_connectivity_checks(peer->pipeline_);
  gst_bin_add(GST_BIN(peer->pipeline_), peer->webrtc_);
  peer->connect_webrtc_signals();
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(peer->pipeline_));
  peer->bus_watch_ =
      gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, on_bus_message, new std::shared_ptr<Inbox>(peer->inbox_),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Inbox>*>(data); });
  gst_object_unref(bus);
  if (gst_element_set_state(peer->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the native WebRTC could not start";
    return nullptr;
  }
  return peer;
}

WebRtcPeer::~WebRtcPeer() {
  if (poll_ != 0) g_source_remove(poll_);
  if (bus_watch_ != 0) g_source_remove(bus_watch_);
  // The signal handlers hold the inbox, not this peer: anything they still report finds it gone.
  if (channel_ != nullptr) g_object_unref(channel_);
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  // Reports still queued hold references of their own.
  for (auto& report : inbox_->take()) free_report_resources(report);
}

void WebRtcPeer::connect_webrtc_signals() {
  connect(
      webrtc_, "on-ice-candidate",
      +[](GstElement*, guint mline, gchar* line, gpointer data) {
        if (line == nullptr || *line == '\0') return;  // the end of gathering carries nothing to send
        Report report{Report::Kind::candidate, line};
        report.number = mline;
        inbox_of(data).add(std::move(report));
      },
      inbox_);
  connect(
      webrtc_, "notify::connection-state",
      +[](GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state{};
        g_object_get(webrtc, "connection-state", &state, nullptr);
        inbox_of(data).add(Report{Report::Kind::connection_state, connection_state_name(state)});
      },
      inbox_);
  connect(
      webrtc_, "notify::signaling-state",
      +[](GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCSignalingState state{};
        g_object_get(webrtc, "signaling-state", &state, nullptr);
        inbox_of(data).add(Report{Report::Kind::signaling_state, signaling_state_name(state)});
      },
      inbox_);
  connect(
      webrtc_, "on-data-channel",
      +[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        const auto& inbox = *static_cast<std::shared_ptr<Inbox>*>(data);
        const bool first = inbox->claim_channel();
        Report report{first ? Report::Kind::channel : Report::Kind::extra_channel, ""};
        report.channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
        if (!first) return inbox->add(std::move(report));
        g_object_set(channel, "buffered-amount-low-threshold", low_threshold, nullptr);
        // The announcement goes ahead of anything the channel reports.
        inbox->add(std::move(report), [&] { listen_to_channel(channel, inbox); });
      },
      inbox_);
}

gboolean WebRtcPeer::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  // The SCTP encoder's error is how a peer that closed its whole connection shows here: the
  // channel itself may still read "open".
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    inbox_of(data).add(Report{Report::Kind::bus_error, error != nullptr ? error->message : "error"});
    if (error != nullptr) g_error_free(error);
  }
  return G_SOURCE_CONTINUE;
}

bool WebRtcPeer::create_channel(const std::string& label, std::string& error) {
  if (closed_ || channel_ != nullptr || !inbox_->claim_channel()) {
    error = closed_ ? "the connection is closed" : "the connection already has its data channel";
    return false;
  }
  GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
  gst_structure_free(options);
  if (channel == nullptr) {
    error = "the native WebRTC could not make the data channel";
    return false;
  }
  g_object_set(channel, "buffered-amount-low-threshold", low_threshold, nullptr);
  listen_to_channel(channel, inbox_);
  channel_ = channel;
  return true;
}

void WebRtcPeer::set_local(Responder responder) {
  if (closed_) return responder.reject("the connection is closed");
  GstWebRTCSignalingState state{};
  g_object_get(webrtc_, "signaling-state", &state, nullptr);
  const char* action = nullptr;
  if (state == GST_WEBRTC_SIGNALING_STATE_STABLE) action = "create-offer";
  if (state == GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER) action = "create-answer";
  if (action == nullptr) return responder.reject("no description can be made in this signalling state");
  g_signal_emit_by_name(webrtc_, action, nullptr,
                        promise_for(inbox_, Report::Kind::description_made, std::move(responder), webrtc_));
}

void WebRtcPeer::set_remote(const Description& description, Responder responder) {
  if (closed_) return responder.reject("the connection is closed");
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(description.sdp.data()),
                                   static_cast<guint>(description.sdp.size()), sdp) != GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    return responder.reject("the description could not be read");
  }
  GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(
      description.type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  g_signal_emit_by_name(webrtc_, "set-remote-description", remote,
                        promise_for(inbox_, Report::Kind::remote_set, std::move(responder)));
  gst_webrtc_session_description_free(remote);
}

void WebRtcPeer::add_candidate(const RemoteCandidate& candidate, Responder responder) {
  if (closed_) return responder.reject("the connection is closed");
  std::optional<std::uint32_t> mline = candidate.mline_index;
  if (!mline && candidate.mid) mline = mline_of(*candidate.mid);
  // One bundled data section: an unknown mid can only mean that one.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline.value_or(0)), candidate.line.c_str());
  responder.resolve(nullptr);
}

std::optional<std::uint64_t> WebRtcPeer::send(std::vector<std::string> frames, std::string& error) {
  if (channel_ == nullptr || !channel_open_ || channel_closed_) {
    error = "The data channel is not open";
    return std::nullopt;
  }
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
  if (channel_ == nullptr) return 0;
  guint64 buffered = 0;
  g_object_get(channel_, "buffered-amount", &buffered, nullptr);
  return buffered;
}

void WebRtcPeer::pump() {
  if (channel_ == nullptr || channel_closed_) return;
  // The low signal comes from another thread and is queued in order with everything else, so
  // reading the amount after this point cannot miss it: a drop below the mark that happens
  // after the reading is a report still to be handled.
  std::uint64_t buffered = channel_buffered();
  while (auto frame = ledger_.next(buffered)) {
    const auto size = frame->size();
    auto* held = new std::string(std::move(*frame));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, held);
    GError* error = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
    if (error != nullptr) g_error_free(error);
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
          const auto peer = static_cast<std::weak_ptr<WebRtcPeer>*>(data)->lock();
          if (!peer) return G_SOURCE_REMOVE;
          peer->pump();
          peer->report_drained();
          if (peer->channel_closed_ || (!peer->ledger_.holding() && peer->channel_buffered() == 0)) {
            peer->poll_ = 0;
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        new std::weak_ptr<WebRtcPeer>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<WebRtcPeer>*>(data); });
  }
}

void WebRtcPeer::report_drained() {
  if (channel_ == nullptr) return;
  const std::uint64_t total = ledger_.passed_on(channel_buffered());
  if (total <= drained_reported_) return;
  drained_reported_ = total;
  emit_({{"type", "drained"}, {"total", total}});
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

std::optional<std::string> WebRtcPeer::mid_of(std::uint32_t mline) const {
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (local == nullptr) return std::nullopt;
  std::optional<std::string> mid;
  if (mline < gst_sdp_message_medias_len(local->sdp)) {
    const char* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, mline), "mid");
    if (value != nullptr) mid = value;
  }
  gst_webrtc_session_description_free(local);
  return mid;
}

std::optional<std::uint32_t> WebRtcPeer::mline_of(const std::string& mid) const {
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtc_, "remote-description", &remote, nullptr);
  if (remote == nullptr) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp) && !found; ++i) {
    const char* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
    if (value != nullptr && mid == value) found = i;
  }
  gst_webrtc_session_description_free(remote);
  return found;
}

void WebRtcPeer::handle_reports() {
  // Holds this peer for the pass even if an event's handling lets the page close it.
  const auto self = shared_from_this();
  for (auto& report : inbox_->take()) {
    if (closed_) {
      if (report.responder) report.responder->reject("the connection is closed");
      free_report_resources(report);
      continue;
    }
    switch (report.kind) {
      case Report::Kind::candidate: {
        Json candidate{{"candidate", report.text}, {"sdpMid", nullptr}, {"sdpMLineIndex", report.number}};
        if (const auto mid = mid_of(report.number)) candidate["sdpMid"] = *mid;
        emit_({{"type", "candidate"}, {"candidate", std::move(candidate)}});
        break;
      }
      case Report::Kind::connection_state:
        emit_({{"type", "connectionState"}, {"state", report.text}});
        // The agent's sockets exist once its checks start; a transfer comes after them.
        if (report.text == "connecting" || report.text == "connected") enlarge_receive_buffers(webrtc_);
        // A failed or closed connection takes its channel with it.
        if (report.text == "failed" || report.text == "closed") channel_closed();
        break;
      case Report::Kind::signaling_state:
        emit_({{"type", "signalingState"}, {"state", report.text}});
        break;
      case Report::Kind::extra_channel:
        // Only the first channel is this connection's.
        gst_webrtc_data_channel_close(report.channel);
        break;
      case Report::Kind::channel: {
        gchar* label = nullptr;
        GstWebRTCDataChannelState state{};
        g_object_get(report.channel, "label", &label, "ready-state", &state, nullptr);
        channel_ = std::exchange(report.channel, nullptr);
        emit_({{"type", "channel"}, {"label", label != nullptr ? label : ""}});
        g_free(label);
        // A channel the other side made is often open before it is announced.
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) channel_opened();
        break;
      }
      case Report::Kind::open:
        channel_opened();
        break;
      case Report::Kind::close:
      case Report::Kind::bus_error:
        channel_closed();
        break;
      case Report::Kind::message:
        if (channel_closed_) break;
        received_.push_back(std::move(report.text));
        answer_receive();
        break;
      case Report::Kind::low:
        pump();
        report_drained();
        break;
      case Report::Kind::description_made:
        // Only a failure comes here; a description made is applied where it was made.
        report.responder->reject(report.text);
        break;
      case Report::Kind::local_set: {
        if (!report.text.empty()) {
          report.responder->reject(report.text);
          break;
        }
        GstWebRTCSessionDescription* local = nullptr;
        g_object_get(webrtc_, "local-description", &local, nullptr);
        if (local == nullptr) {
          report.responder->reject("the native WebRTC kept no local description");
          break;
        }
        const char* type = local->type == GST_WEBRTC_SDP_TYPE_OFFER ? "offer" : "answer";
        report.responder->resolve({{"type", type}, {"sdp", sdp_text(local)}});
        gst_webrtc_session_description_free(local);
        break;
      }
      case Report::Kind::remote_set:
        if (report.text.empty()) {
          report.responder->resolve(nullptr);
        } else {
          report.responder->reject(report.text);
        }
        break;
    }
    free_report_resources(report);
  }
}

void WebRtcPeer::close() {
  if (closed_) return;
  closed_ = true;
  if (channel_ != nullptr && !channel_closed_) gst_webrtc_data_channel_close(channel_);
  channel_closed_ = true;
  answer_receive();
  // The channel's closing needs a moment to reach the other side; stopping the connection at
  // once would leave the other side to notice only by its time-outs.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, close_grace_ms,
      +[](gpointer data) -> gboolean {
        auto& peer = **static_cast<std::shared_ptr<WebRtcPeer>*>(data);
        if (peer.pipeline_ != nullptr) gst_element_set_state(peer.pipeline_, GST_STATE_NULL);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<WebRtcPeer>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<WebRtcPeer>*>(data); });
}

}  // namespace korvel
