#pragma once
// One peer connection with one data channel, run by GStreamer's webrtcbin for a page whose web
// view has no WebRTC. Everything public runs on the main thread. webrtcbin reports from its own
// threads; those reports go into one queue, in the order they happened, and are handled on the
// main loop, so events, frames and answers reach the page in order.
#include "bridge/command_bridge.hpp"
#include "bridge/raw_commands.hpp"
#include "glib/gobject_ptr.hpp"
#include "rtc/gst_handles.hpp"
#include "rtc/media_capture.hpp"
#include "rtc/peer_media.hpp"
#include "rtc/rtc_arguments.hpp"
#include "rtc/send_ledger.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel {

// Starts GStreamer and loads webrtcbin on a thread of its own, so that the first chat does not wait
// for it: on a first run GStreamer scans its plugins, which takes seconds. Its end waits for that
// thread, and must come before the process ends: OpenSSL's exit handler frees the locks that the
// DTLS key being made there still takes.
class WebRtcWarmUp {
 public:
  WebRtcWarmUp();
  ~WebRtcWarmUp();
  WebRtcWarmUp(const WebRtcWarmUp&) = delete;
  WebRtcWarmUp& operator=(const WebRtcWarmUp&) = delete;

 private:
  std::thread thread_;
};

class WebRtcPeer : public std::enable_shared_from_this<WebRtcPeer> {
 public:
  // Receives each event for the page, in order: {"type": ..., ...}.
  using Emit = std::function<void(Json event)>;

  // A running connection, or why there is none.
  static Result<std::shared_ptr<WebRtcPeer>> create(const IceConfig& config, Emit emit);

  ~WebRtcPeer();
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;

  // An ordered, reliable channel; made before the offer so that the offer carries it.
  Result<void> create_channel(const std::string& label);
  // Makes and applies the offer or answer the signalling state calls for; answers {type, sdp}.
  void set_local(Responder responder);
  void set_remote(const Description& description, Responder responder);
  // Whether the data channel has been open at some time; the chat's encrypted channel runs on it.
  bool channel_has_opened() const { return channel_open_; }
  void add_candidate(const RemoteCandidate& candidate, Responder responder);
  // Queues the frames in order; the running total passed on.
  Result<std::uint64_t> send(std::vector<std::string> frames);
  // Answered with every frame received since the last answer once there is one, or with an empty
  // batch once the channel has closed and every earlier frame has been answered.
  void receive(RawResponder responder);
  // Closes the channel, then the connection; a waiting receive gets what is left, then the end.
  void close();

  // A call's media. addTrack with a capture: the sender's number.
  // The first track of a kind makes a transceiver, and webrtcbin then asks for a renegotiation,
  // which reaches the page as a negotiationneeded event.
  Result<std::uint32_t> add_track(std::uint32_t track, std::shared_ptr<MediaCapture> capture);
  // replaceTrack: a null capture sends nothing, without renegotiating.
  Result<void> replace_track(std::uint32_t sender, std::optional<std::uint32_t> track,
                             std::shared_ptr<MediaCapture> capture);
  // Answered with the newest frame of each received video once there is one.
  void receive_frames(RawResponder responder);
  // The measured loudness of what a transceiver receives (RMS in dB), once sound has arrived.
  std::optional<double> received_level(std::uint32_t transceiver) const;
  // {"receivers": [{"transceiver", "kind", "level" (dBFS or null)}], "framesDropped"}.
  Json media_stats() const;

  struct Inbox;   // what webrtcbin's threads report, waiting for the main loop
  struct Report;  // one thing reported

 private:
  WebRtcPeer(Emit emit);
  void handle_reports();
  void handle(Report& report);
  // The connection's own reports.
  void candidate_gathered(const std::string& line, std::uint32_t mline);
  void connection_state_changed(const std::string& state);
  // The data channel's.
  void channel_announced(GObjectPtr<GstWebRTCDataChannel> channel);
  void channel_opened();
  void channel_closed();
  void frame_received(std::string frame);
  // The answers to the page's description commands.
  void local_description_applied(Responder responder, const std::string& error);
  void remote_description_applied(Responder responder, const std::string& error);
  void offer_held(Responder responder, SessionDescriptionPtr offer);
  void apply_remote(SessionDescriptionPtr remote, Responder responder);
  void announce_tracks();
  std::optional<std::string> established_dtls_role() const;
  void ask_for_negotiation();
  void ask_for_negotiation_soon();
  void pump();
  void report_drained();
  void answer_receive();
  std::uint64_t channel_buffered() const;
  std::optional<std::string> mid_of(std::uint32_t mline) const;
  std::optional<std::uint32_t> mline_of(const std::string& mid) const;
  void connect_webrtc_signals();
  static gboolean on_bus_message(GstBus*, GstMessage* message, gpointer inbox);

  Emit emit_;
  std::shared_ptr<Inbox> inbox_;
  GstPtr<GstElement> pipeline_;
  GstPtr<GstElement> webrtc_;  // inside the pipeline
  guint bus_watch_ = 0;
  GObjectPtr<GstWebRTCDataChannel> channel_;
  bool channel_open_ = false;
  bool channel_closed_ = false;
  bool closed_ = false;
  SendLedger ledger_;
  std::uint64_t drained_reported_ = 0;
  guint poll_ = 0;
  std::deque<std::string> received_;
  std::optional<RawResponder> waiting_receive_;
  std::shared_ptr<PeerMedia> media_;
  // A renegotiation offer made but not applied yet: webrtcbin cannot roll a local offer back, so
  // it is applied only with the answer, and an offer from the other side that collides with it
  // simply takes its place (the yielding side of perfect negotiation).
  SessionDescriptionPtr held_offer_;
  bool negotiation_asked_ = false;
};

}  // namespace korvel
