#include "rtc/media_capture.hpp"

#include "glib/gobject_ptr.hpp"
#include "glib/main_thread.hpp"
#include "rtc/gst_video_frames.hpp"

#include <gst/video/video.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace korvel {

namespace {

// Every capture ends in the same sink: at most two samples wait there, and an older one gives way,
// so a slow listener makes the picture skip rather than fall behind.
constexpr const char* capture_sink = "appsink name=out sync=false max-buffers=2 drop=true";
// A camera's own picture for the page's preview, beside what goes to the senders: the senders'
// I420 as it is, the newest frame only. It is made smaller as it arrives, by `on_preview`: scaling here in the pipeline
// would ask the camera's own scaler for the smaller size, and the call would send that.
constexpr const char* camera_sinks =
    "tee name=split split. ! queue ! appsink name=out sync=false max-buffers=2 drop=true "
    "split. ! queue leaky=downstream max-size-buffers=1 ! "
    "appsink name=preview caps=video/x-raw,format=I420 sync=false max-buffers=1 drop=true";

// A call's picture: what the page asks of a camera (1280 × 720 at most), as I420, which the VP8
// encoder takes as it is.
constexpr const char* camera_tail =
    "videoconvert ! videoscale ! videorate ! video/x-raw,format=I420,width=[1,1280],height=[1,720],"
    "framerate=[1/1,30/1],pixel-aspect-ratio=1/1 ! ";
// A shared screen moves little; 15 frames a second keep text sharp at a modest rate. I420 is what
// the VP8 encoder takes as it is.
constexpr const char* screen_tail = "videoconvert ! video/x-raw,format=I420 ! ";
// A call's sound: 20 ms of 48 kHz stereo a sample, the frame Opus encodes.
constexpr const char* audio_tail = "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! ";

// `cancel_echo`: the sound output plays for real, so what it plays is taken out of the microphone.
std::string description_of(CaptureSource source, bool test_media, bool cancel_echo) {
  switch (source) {
    case CaptureSource::microphone:
      if (test_media)
        return std::string("audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=960 ! ") +
               audio_tail + capture_sink;
      return std::string("pulsesrc ! audioconvert ! audioresample ! audio/x-raw,rate=48000 ! webrtcdsp probe=") +
             SoundOutput::probe_name + " echo-cancel=" + (cancel_echo ? "true" : "false") +
             " noise-suppression=true ! " + audio_tail + capture_sink;
    case CaptureSource::camera:
      if (test_media)
        return std::string(
                   "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=480,framerate=30/1 ! ") +
               camera_tail + camera_sinks;
      return std::string("v4l2src ! decodebin ! ") + camera_tail + camera_sinks;
    case CaptureSource::screen:
      return std::string("ximagesrc use-damage=false show-pointer=true ! video/x-raw,framerate=15/1 ! ") + screen_tail +
             capture_sink;
  }
  return "";
}

// A screen the desktop portal shares, from its PipeWire remote. A portal's stream has no fixed
// rate: it sends a picture when the screen changes, as often as its maximum rate allows. That
// maximum is asked to be the X11 screen's 15 frames a second (any, from a portal that cannot go
// that low), and videorate holds a stream of fixed rate to 15 as well. While the screen stands
// still its newest picture is sent again every second, so that the other side's decoder can always
// start afresh.
std::string portal_description(const PortalScreen& screen) {
  return "pipewiresrc fd=" + std::to_string(screen.remote()) + " path=" + std::to_string(screen.stream().node) +
         " do-timestamp=true keepalive-time=1000 ! capsfilter caps=\"video/x-raw,max-framerate=15/1;video/x-raw\" "
         "! videorate max-rate=15 ! " +
         screen_tail + capture_sink;
}

// Overwrites a sample's picture with black or its sound with silence.
GstSample* blanked(GstSample* sample, MediaKind kind) {
  GstBuffer* copy = gst_buffer_copy_deep(gst_sample_get_buffer(sample));
  GstMapInfo map;
  if (gst_buffer_map(copy, &map, GST_MAP_WRITE)) {
    GstVideoInfo info;
    if (kind == MediaKind::video && gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
      // I420: the luma plane black, both chroma planes neutral.
      const gsize luma = GST_VIDEO_INFO_PLANE_OFFSET(&info, 1);
      std::memset(map.data, 16, std::min<gsize>(luma, map.size));
      if (luma < map.size) std::memset(map.data + luma, 128, map.size - luma);
    } else {
      std::memset(map.data, 0, map.size);
    }
    gst_buffer_unmap(copy, &map);
  }
  GstSample* result = gst_sample_new(copy, gst_sample_get_caps(sample), gst_sample_get_segment(sample), nullptr);
  gst_buffer_unref(copy);
  return result;
}

struct SampleUnref {
  void operator()(GstSample* sample) const {
    if (sample != nullptr) gst_sample_unref(sample);
  }
};
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;

}  // namespace

bool test_media_wanted(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

namespace {

bool has_element(const char* factory) {
  return static_cast<bool>(GstPtr<GstElementFactory>(gst_element_factory_find(factory)));
}

screen_cast::SessionKind current_session() {
  return screen_cast::session_kind(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                   std::getenv("XDG_SESSION_TYPE"));
}

}  // namespace

void find_screen_capture(std::function<void(bool)> answer) {
  switch (current_session()) {
    case screen_cast::SessionKind::x11:
      return answer(has_element("ximagesrc"));
    case screen_cast::SessionKind::wayland:
      if (!has_element("pipewiresrc")) return answer(false);
      return find_portal_screen_cast(std::move(answer));
    case screen_cast::SessionKind::none:
      return answer(false);
  }
}

Result<std::shared_ptr<MediaCapture>> MediaCapture::open(CaptureSource source, bool test_media,
                                                         std::function<void()> ended) {
  if (source == CaptureSource::screen &&
      (current_session() != screen_cast::SessionKind::x11 || !has_element("ximagesrc")))
    return Failure{"The screen can be read directly only in an X11 session"};
  std::shared_ptr<MediaCapture> capture(new MediaCapture(source, test_media));
  capture->on_end_ = std::move(ended);
  // The echo canceller finds the output's probe when it starts, so the output comes first and
  // stays while the microphone is open.
  if (source == CaptureSource::microphone && !test_media) capture->sound_output_ = SoundOutput::shared();
  const bool cancel_echo = capture->sound_output_ && capture->sound_output_->audible();
  return start(std::move(capture), description_of(source, test_media, cancel_echo));
}

std::shared_ptr<ScreenCastRequest> MediaCapture::open_screen(std::function<void()> ended, Opened opened,
                                                             ScreenCastLimits limits) {
  if (current_session() != screen_cast::SessionKind::wayland) {
    opened(open(CaptureSource::screen, false, std::move(ended)));
    return nullptr;
  }
  if (!has_element("pipewiresrc")) {
    opened(Failure{"The screen can't be read: GStreamer's PipeWire source is missing"});
    return nullptr;
  }
  return ScreenCastRequest::start(
      [ended = std::move(ended), opened = std::move(opened)](Result<std::unique_ptr<PortalScreen>> screen) mutable {
        if (!screen) return opened(Failure{screen.error()});
        opened(open_shared_screen(std::move(*screen), std::move(ended)));
      },
      limits);
}

Result<std::shared_ptr<MediaCapture>> MediaCapture::open_shared_screen(std::unique_ptr<PortalScreen> screen,
                                                                       std::function<void()> ended) {
  std::shared_ptr<MediaCapture> capture(new MediaCapture(CaptureSource::screen, false));
  capture->on_end_ = std::move(ended);
  const auto description = portal_description(*screen);
  // The person stopped sharing from the desktop's own control: the track ends as when a device
  // goes away.
  screen->on_closed([weak = capture->weak_from_this()] {
    if (const auto alive = weak.lock()) alive->end_by_itself();
  });
  capture->portal_screen_ = std::move(screen);
  return start(std::move(capture), description);
}

Result<std::shared_ptr<MediaCapture>> MediaCapture::start(std::shared_ptr<MediaCapture> capture,
                                                          const std::string& description) {
  GError* raw = nullptr;
  GstElement* parsed = gst_parse_launch(description.c_str(), &raw);
  const GErrorPtr failure(raw);
  if (parsed == nullptr || failure) {
    if (parsed != nullptr) gst_object_unref(gst_object_ref_sink(parsed));
    return Failure{std::string("The device could not be opened: ") + (failure ? failure->message : "no pipeline")};
  }
  capture->pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
  const GstPtr<GstElement> sink(gst_bin_get_by_name(GST_BIN(parsed), "out"));
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_sample;
  // The pipeline stops, which waits for its streaming threads, before the capture goes.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, capture.get(), nullptr);
  if (const GstPtr<GstElement> preview{gst_bin_get_by_name(GST_BIN(parsed), "preview")}) {
    GstAppSinkCallbacks previewing{};
    previewing.new_sample = on_preview;
    gst_app_sink_set_callbacks(GST_APP_SINK(preview.get()), &previewing, capture.get(), nullptr);
  }

  using Weak = std::weak_ptr<MediaCapture>;
  const GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(parsed)));
  capture->bus_watch_ = gst_bus_add_watch_full(
      bus.get(), G_PRIORITY_DEFAULT,
      +[](GstBus*, GstMessage* message, gpointer data) -> gboolean {
        const auto type = GST_MESSAGE_TYPE(message);
        if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_EOS) return G_SOURCE_CONTINUE;
        if (const auto alive = datum_of<Weak>(data).lock()) alive->end_by_itself();
        return G_SOURCE_CONTINUE;
      },
      make_glib_datum<Weak>(capture), release_datum<Weak>);

  // A device that is missing, taken or refused fails here, before the page is told it has a track.
  if (gst_element_set_state(parsed, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    capture->stop();
    return Failure{"The device could not be opened"};
  }
  return capture;
}

MediaCapture::~MediaCapture() {
  stop();
  if (bus_watch_ != 0) g_source_remove(bus_watch_);
}

std::string MediaCapture::label() const {
  const char* device = source_ == CaptureSource::microphone ? "Microphone"
                       : source_ == CaptureSource::camera   ? "Camera"
                                                            : "Screen";
  return test_media_ && source_ != CaptureSource::screen ? std::string("Test ") + device : device;
}

std::uint64_t MediaCapture::listen(Listener listener) {
  std::lock_guard guard(lock_);
  const auto key = next_listener_++;
  listeners_.emplace(key, std::move(listener));
  return key;
}

void MediaCapture::unlisten(std::uint64_t key) {
  std::lock_guard guard(lock_);
  listeners_.erase(key);
}

void MediaCapture::set_enabled(bool enabled) {
  std::lock_guard guard(lock_);
  enabled_ = enabled;
}

bool MediaCapture::enabled() const {
  std::lock_guard guard(lock_);
  return enabled_;
}

bool MediaCapture::ended() const {
  std::lock_guard guard(lock_);
  return ended_;
}

void MediaCapture::stop() {
  {
    std::lock_guard guard(lock_);
    ended_ = true;
    listeners_.clear();
  }
  // Outside the lock: stopping waits for the streaming thread, which may be delivering.
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  // Then the portal's session ends, which also takes the sharing indicator off the desktop.
  portal_screen_.reset();
  // A waiting preview gets the end.
  if (waiting_preview_) answer_preview();
}

void MediaCapture::end_by_itself() {
  if (ended()) return;
  stop();
  if (on_end_) on_end_();
}

GstFlowReturn MediaCapture::on_preview(GstAppSink* sink, gpointer self) {
  const SamplePtr sample(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_OK;
  auto& capture = *static_cast<MediaCapture*>(self);
  auto frame = capture.preview_frame(sample.get());
  if (!frame) return GST_FLOW_OK;
  {
    std::lock_guard guard(capture.lock_);
    capture.preview_.put(std::move(*frame));
    if (std::exchange(capture.preview_wake_, true)) return GST_FLOW_OK;
  }
  later_on_main_thread([weak = capture.weak_from_this()] {
    if (const auto alive = weak.lock()) alive->answer_preview();
  });
  return GST_FLOW_OK;
}

std::optional<VideoFrame> MediaCapture::preview_frame(GstSample* sample) {
  GstVideoInfo in;
  if (!gst_video_info_from_caps(&in, gst_sample_get_caps(sample))) return std::nullopt;
  const FrameSize size = preview_size(
      {static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&in)), static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&in))});
  if (size.width == 0) return std::nullopt;
  // One converter for as long as the camera's picture keeps its shape.
  if (!preview_converter_ || !gst_video_info_is_equal(&in, &preview_in_)) {
    GstVideoInfo out;
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_I420, size.width, size.height);
    // A converter changes neither the rate nor the interlacing, and refuses to be asked to.
    GST_VIDEO_INFO_FPS_N(&out) = GST_VIDEO_INFO_FPS_N(&in);
    GST_VIDEO_INFO_FPS_D(&out) = GST_VIDEO_INFO_FPS_D(&in);
    GST_VIDEO_INFO_INTERLACE_MODE(&out) = GST_VIDEO_INFO_INTERLACE_MODE(&in);
    // Bilinear and undithered: the picture is shown small, and the default (cubic, dithered)
    // costs several times as much for no difference there.
    GstStructure* config = gst_structure_new(
        "korvel-preview", GST_VIDEO_CONVERTER_OPT_RESAMPLER_METHOD, GST_TYPE_VIDEO_RESAMPLER_METHOD,
        GST_VIDEO_RESAMPLER_METHOD_LINEAR, GST_VIDEO_CONVERTER_OPT_CHROMA_RESAMPLER_METHOD,
        GST_TYPE_VIDEO_RESAMPLER_METHOD, GST_VIDEO_RESAMPLER_METHOD_LINEAR, GST_VIDEO_CONVERTER_OPT_DITHER_METHOD,
        GST_TYPE_VIDEO_DITHER_METHOD, GST_VIDEO_DITHER_NONE, nullptr);
    preview_converter_.reset(gst_video_converter_new(&in, &out, config));
    if (!preview_converter_) return std::nullopt;
    preview_in_ = in;
    preview_out_ = out;
  }
  GstVideoFrame source;
  if (!gst_video_frame_map(&source, &in, gst_sample_get_buffer(sample), GST_MAP_READ)) return std::nullopt;
  const BufferPtr converted(gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&preview_out_), nullptr));
  GstVideoFrame target;
  if (!converted || !gst_video_frame_map(&target, &preview_out_, converted.get(), GST_MAP_WRITE)) {
    gst_video_frame_unmap(&source);
    return std::nullopt;
  }
  gst_video_converter_frame(preview_converter_.get(), &source, &target);
  // The converted picture keeps the camera's time.
  GST_BUFFER_PTS(converted.get()) = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
  auto frame = frame_of_picture(target, 0);
  gst_video_frame_unmap(&target);
  gst_video_frame_unmap(&source);
  return frame;
}

void MediaCapture::receive_preview(RawResponder responder) {
  if (waiting_preview_) return responder.reject("the preview is already awaited");
  waiting_preview_ = std::move(responder);
  answer_preview();
}

void MediaCapture::answer_preview() {
  std::vector<VideoFrame> frames;
  {
    std::lock_guard guard(lock_);
    preview_wake_ = false;
    if (!waiting_preview_ || (preview_.empty() && !ended_)) return;
    frames = preview_.take();
  }
  auto responder = std::move(*waiting_preview_);
  waiting_preview_.reset();
  responder.bytes(pack_frames(frames));
}

GstFlowReturn MediaCapture::on_sample(GstAppSink* sink, gpointer self) {
  const SamplePtr sample(gst_app_sink_pull_sample(sink));
  if (sample) static_cast<MediaCapture*>(self)->deliver(sample.get());
  return GST_FLOW_OK;
}

void MediaCapture::deliver(GstSample* sample) {
  std::lock_guard guard(lock_);
  if (ended_ || listeners_.empty()) return;
  const SamplePtr blank(enabled_ ? nullptr : blanked(sample, kind()));
  for (const auto& [key, listener] : listeners_) listener(blank ? blank.get() : sample);
}

}  // namespace korvel
