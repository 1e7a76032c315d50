#pragma once
// A microphone, camera or screen opened for a call, each in a pipeline of its own, so that a
// device that fails or goes away takes nothing else with it and stopping a track releases its
// device at once. What it captures is handed, as GStreamer samples, to whoever listens: the
// connection's senders, which carry it to the other side, and the page's own preview.
//
// With test media on (KORVEL_TEST_MEDIA=1, like a browser's fake devices) the camera is a moving
// test pattern and the microphone a steady tone; the screen stays the real one, which under a
// virtual display is that display.
#include "bridge/raw_commands.hpp"
#include "common/result.hpp"
#include "rtc/gst_handles.hpp"
#include "rtc/media_codecs.hpp"
#include "rtc/screen_cast_portal.hpp"
#include "rtc/sound_output.hpp"
#include "rtc/video_frames.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvel {

enum class CaptureSource { microphone, camera, screen };

// Whether the program's environment asks for test media: exactly "1".
bool test_media_wanted(const char* value);

// Whether the screen can be captured here, answered on the main thread: in an X11 session the
// display, which ximagesrc reads; in a Wayland session what the desktop portal shares, read by
// pipewiresrc.
void find_screen_capture(std::function<void(bool)> answer);

class MediaCapture : public std::enable_shared_from_this<MediaCapture> {
 public:
  // Runs on the capture's own streaming thread, once a sample; must not block.
  using Listener = std::function<void(GstSample*)>;

  // The opened device, or why it cannot be opened. `ended` runs on the main thread if the device
  // ends by itself (unplugged, or its capture stopped from outside).
  static Result<std::shared_ptr<MediaCapture>> open(CaptureSource source, bool test_media, std::function<void()> ended);

  // The screen: at once in an X11 session; in a Wayland session once the person has chosen one in
  // the desktop portal's dialog, or refused (then the failure is ScreenCastRequest::refused).
  // `opened` runs once on the main thread; while the choice is awaited, the request is given back,
  // and cancelling it drops the question without running `opened`.
  using Opened = std::function<void(Result<std::shared_ptr<MediaCapture>>)>;
  static std::shared_ptr<ScreenCastRequest> open_screen(std::function<void()> ended, Opened opened,
                                                        ScreenCastLimits limits = {});
  // The screen the portal shared, read from its PipeWire remote; the capture keeps the portal's
  // session until it stops.
  static Result<std::shared_ptr<MediaCapture>> open_shared_screen(std::unique_ptr<PortalScreen> screen,
                                                                  std::function<void()> ended);

  ~MediaCapture();
  MediaCapture(const MediaCapture&) = delete;
  MediaCapture& operator=(const MediaCapture&) = delete;

  MediaKind kind() const { return source_ == CaptureSource::microphone ? MediaKind::audio : MediaKind::video; }
  CaptureSource source() const { return source_; }
  // What the page shows as the track's label.
  std::string label() const;

  std::uint64_t listen(Listener listener);
  void unlisten(std::uint64_t key);

  // A disabled track goes on but carries silence or black, as a browser's does.
  void set_enabled(bool enabled);
  bool enabled() const;

  // A camera's own picture for the page's preview: answered with its newest frame (at most
  // 320 × 240, track number 0) once there is one; with an empty packet once the capture ended.
  // Other sources never answer with a frame.
  void receive_preview(RawResponder responder);

  // Releases the device; later samples reach no one. Also when the device itself ends.
  void stop();
  bool ended() const;

 private:
  explicit MediaCapture(CaptureSource source, bool test_media) : source_(source), test_media_(test_media) {}
  static Result<std::shared_ptr<MediaCapture>> start(std::shared_ptr<MediaCapture> capture,
                                                     const std::string& description);
  void end_by_itself();
  static GstFlowReturn on_sample(GstAppSink* sink, gpointer self);
  static GstFlowReturn on_preview(GstAppSink* sink, gpointer self);
  void answer_preview();
  // The camera's picture made the preview's size; on the preview's streaming thread.
  std::optional<VideoFrame> preview_frame(GstSample* sample);
  void deliver(GstSample* sample);

  CaptureSource source_;
  bool test_media_;
  std::function<void()> on_end_;
  std::shared_ptr<SoundOutput> sound_output_;    // a real microphone's, for its echo probe
  std::unique_ptr<PortalScreen> portal_screen_;  // a Wayland screen's; main thread only
  GstPtr<GstElement> pipeline_;
  guint bus_watch_ = 0;
  mutable std::mutex lock_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  bool enabled_ = true;
  bool ended_ = false;
  FrameMailbox preview_;
  // The preview's streaming thread only, and gone after the pipeline stopped.
  std::unique_ptr<GstVideoConverter, ReleasedBy<gst_video_converter_free>> preview_converter_;
  GstVideoInfo preview_in_{};
  GstVideoInfo preview_out_{};
  bool preview_wake_ = false;
  std::optional<RawResponder> waiting_preview_;  // main thread only
};

}  // namespace korvel
