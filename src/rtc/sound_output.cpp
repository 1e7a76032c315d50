#include "rtc/sound_output.hpp"

#include <gst/app/gstappsrc.h>

#include <mutex>
#include <string>

namespace korvel {

namespace {

// The default output, or, where none can be opened (no sound server), a sink that keeps time
// and plays nothing.
bool output_opens() {
  const auto sink = owned_element("pulsesink");
  if (!sink) return false;
  const bool opens = gst_element_set_state(sink.get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  gst_element_set_state(sink.get(), GST_STATE_NULL);
  return opens;
}

// Sound is taken as it comes and timed on arrival; at most 300 ms waits, older sound gives way,
// so a slow output skips rather than lags behind the call.
std::string description(bool audible) {
  return std::string(
             "appsrc name=in is-live=true format=time do-timestamp=true block=false "
             "caps=audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2 ! "
             "queue leaky=downstream max-size-time=300000000 max-size-buffers=0 max-size-bytes=0 ! "
             "webrtcechoprobe name=") +
         SoundOutput::probe_name + " ! " + (audible ? "pulsesink" : "fakesink sync=true");
}

}  // namespace

std::shared_ptr<SoundOutput> SoundOutput::shared() {
  static std::mutex lock;
  static std::weak_ptr<SoundOutput> current;
  std::lock_guard guard(lock);
  if (auto existing = current.lock()) return existing;
  std::shared_ptr<SoundOutput> made(new SoundOutput());
  current = made;
  return made;
}

SoundOutput::SoundOutput() {
  audible_ = output_opens();
  GError* raw = nullptr;
  GstElement* parsed = gst_parse_launch(description(audible_).c_str(), &raw);
  if (raw != nullptr) g_error_free(raw);
  if (parsed == nullptr) {
    failed_ = true;
    audible_ = false;
    return;
  }
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
  source_.reset(gst_bin_get_by_name(GST_BIN(parsed), "in"));
  const GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(parsed)));
  bus_watch_ = gst_bus_add_watch(
      bus.get(),
      +[](GstBus*, GstMessage* message, gpointer data) -> gboolean {
        // An output that fails (the sound server gone) leaves the calls without sound.
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) static_cast<SoundOutput*>(data)->failed_ = true;
        return G_SOURCE_CONTINUE;
      },
      this);
  if (gst_element_set_state(parsed, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) failed_ = true;
}

SoundOutput::~SoundOutput() {
  if (bus_watch_ != 0) g_source_remove(bus_watch_);
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

void SoundOutput::play(GstSample* sample) {
  if (failed_ || !source_ || sample == nullptr) return;
  gst_app_src_push_sample(GST_APP_SRC(source_.get()), sample);
}

}  // namespace korvel
