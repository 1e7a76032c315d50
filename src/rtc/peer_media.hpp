#pragma once
// The media half of a native connection: the senders that carry this side's tracks to webrtcbin
// (each an encoder and payloader fed by a capture), and what arrives from the other side (its
// video decoded into frames for the page, its sound played on the default output). Everything
// public runs on the main thread; webrtcbin adds its receiving pads from its own threads.
#include "bridge/raw_commands.hpp"
#include "rtc/gst_handles.hpp"
#include "rtc/media_capture.hpp"
#include "rtc/transceiver_book.hpp"
#include "rtc/video_frames.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class PeerMedia : public std::enable_shared_from_this<PeerMedia> {
 public:
  // `pipeline` holds `webrtc`; both outlive this.
  static std::shared_ptr<PeerMedia> create(GstElement* pipeline, GstElement* webrtc);
  ~PeerMedia();
  PeerMedia(const PeerMedia&) = delete;
  PeerMedia& operator=(const PeerMedia&) = delete;

  // addTrack: the sender's number.
  Result<std::uint32_t> add_track(std::uint32_t track, std::shared_ptr<MediaCapture> capture);
  // replaceTrack; a null capture sends nothing.
  Result<void> replace_track(std::uint32_t sender, std::optional<std::uint32_t> track,
                             std::shared_ptr<MediaCapture> capture);
  // Some sender is not negotiated to send yet.
  bool needs_negotiation() const;

  // Before an answer to `offer` is made: senders not negotiated yet take the payload numbers the
  // offer gives their codecs, so webrtcbin answers their sections with them.
  void prepare_answer(const std::string& offer);
  // After a description was applied: the remote tracks to announce.
  std::vector<TransceiverBook::Arrival> described();

  // Answered with the newest frame of every received video once there is one; with an empty
  // packet once the connection has closed.
  void receive_frames(RawResponder responder);
  std::uint64_t frames_dropped() const;
  // Each receiving transceiver's kind and, for sound, its latest level; what the page and its
  // tests read of what arrives natively.
  struct Received {
    std::uint32_t transceiver;
    MediaKind kind;
    std::optional<double> level;
  };
  std::vector<Received> received() const;
  // The loudness of the latest received sound (RMS in dB below full scale), by transceiver.
  std::optional<double> received_level(std::uint32_t transceiver) const;

  // A media element failed: the branch it belongs to goes quiet, the chat goes on. True when
  // `element` is one of this media's.
  bool fail_quietly(GstObject* element);

  void close();

 private:
  PeerMedia(GstElement* pipeline, GstElement* webrtc) : pipeline_(pipeline), webrtc_(webrtc) {}
  struct Sender {
    MediaKind kind;
    std::uint32_t transceiver;
    GstPtr<GstElement> bin;
    GstPtr<GstElement> source;  // the appsrc the capture feeds
    GstPtr<GstElement> payloader;
    std::shared_ptr<MediaCapture> capture;
    std::uint64_t listening = 0;
    bool negotiated = false;     // has its mid
    bool sending = false;        // negotiated to send
    std::uint64_t added_at = 0;  // the exchanges completed before it came
    guint ssrc = 0;
  };
  struct Receiver {
    MediaKind kind;
    GstPtr<GstElement> bin;
    std::optional<double> level;
  };

  static CapsPtr sender_caps(const Sender& sender, const RtpCodec& codec);
  RtpCodec negotiated_codec(guint mline, MediaKind kind) const;
  // The free sink pad webrtcbin made for a transceiver itself, if any.
  GstPtr<GstPad> existing_pad(GstWebRTCRTPTransceiver* transceiver) const;
  // Each negotiated section's direction in one of webrtcbin's descriptions, by mid.
  std::map<std::string, std::string> directions_by_mid(const char* which) const;
  Result<GstPtr<GstElement>> make_sender_bin(MediaKind kind, int payload);
  Result<void> link_sender(Sender& sender, bool reuse);
  void feed(Sender& sender, std::shared_ptr<MediaCapture> capture);
  static void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer self);
  void receive(GstPad* pad);
  GstPtr<GstElement> receiver_bin(MediaKind kind, std::uint32_t transceiver);
  void picture_arrived(std::uint32_t transceiver, GstSample* sample);
  void frame_arrived(VideoFrame frame);
  void sound_arrived(std::uint32_t transceiver, double level);
  void answer_frames();

  GstElement* pipeline_;  // not owned
  GstElement* webrtc_;    // not owned
  gulong pad_added_ = 0;
  TransceiverBook book_;
  std::uint64_t exchanges_ = 0;  // offer-answer exchanges completed
  std::map<std::uint32_t, Sender> senders_;
  std::optional<RawResponder> waiting_frames_;
  bool closed_ = false;

  // Shared with webrtcbin's and the decoders' threads.
  mutable std::mutex lock_;
  std::map<std::uint32_t, Receiver> receivers_;  // by transceiver
  FrameMailbox mailbox_;
  bool wake_scheduled_ = false;
};

}  // namespace korvel
