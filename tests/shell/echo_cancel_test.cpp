// The microphone's echo canceller with a real sound server: what the calls' output plays is taken
// out of what the microphone hears. The server's input is its output's monitor, so without the
// canceller the microphone hears the other side at full strength.
#include "rtc/media_capture.hpp"
#include "rtc/sound_level.hpp"
#include "rtc/sound_output.hpp"
#include "sound_server.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr int rate = 48000;
constexpr int frame = 960;  // 20 ms
constexpr double tone_hz = 440;

// Mean power of what was heard, as dBFS, from the moment it is told to start counting.
class Loudness {
 public:
  void hear(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
    const std::size_t count = map.size / sizeof(std::int16_t);
    const double level = rms_dbfs(samples, count);
    gst_buffer_unmap(buffer, &map);
    if (!counting_) return;
    std::lock_guard guard(lock_);
    power_ += count == 0 || std::isinf(level) ? 0 : std::pow(10, level / 10) * static_cast<double>(count);
    counted_ += count;
  }
  void start() { counting_ = true; }
  double dbfs() const {
    std::lock_guard guard(lock_);
    return counted_ == 0 || power_ == 0 ? -1000 : 10 * std::log10(power_ / static_cast<double>(counted_));
  }
  std::size_t counted() const {
    std::lock_guard guard(lock_);
    return counted_;
  }

 private:
  mutable std::mutex lock_;
  std::atomic<bool> counting_{false};
  double power_ = 0;
  std::size_t counted_ = 0;
};

// The default input as it is, with no canceller: the echo at full strength.
class PlainCapture {
 public:
  explicit PlainCapture(Loudness& loudness) {
    pipeline_ = gst_parse_launch(
        "pulsesrc ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! "
        "appsink name=out sync=false",
        nullptr);
    if (pipeline_ == nullptr) return;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = +[](GstAppSink* appsink, gpointer data) {
      GstSample* sample = gst_app_sink_pull_sample(appsink);
      if (sample != nullptr) {
        static_cast<Loudness*>(data)->hear(sample);
        gst_sample_unref(sample);
      }
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &loudness, nullptr);
    gst_object_unref(sink);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~PlainCapture() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  PlainCapture(const PlainCapture&) = delete;
  PlainCapture& operator=(const PlainCapture&) = delete;

 private:
  GstElement* pipeline_ = nullptr;
};

// Plays the other side's voice, a steady tone at half scale, through the calls' output in real
// time until stopped.
class OtherSide {
 public:
  explicit OtherSide(SoundOutput& output) : thread_([this, &output] { play(output); }) {}
  ~OtherSide() {
    done_ = true;
    thread_.join();
  }
  OtherSide(const OtherSide&) = delete;
  OtherSide& operator=(const OtherSide&) = delete;

 private:
  void play(SoundOutput& output) {
    GstCaps* caps = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2");
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t at = 0; !done_; at += frame) {
      std::vector<std::int16_t> samples(2 * frame);
      for (int i = 0; i < frame; ++i) {
        const double value = 0.5 * std::sin(2 * M_PI * tone_hz * static_cast<double>(at + i) / rate);
        samples[2 * i] = samples[2 * i + 1] = static_cast<std::int16_t>(value * 32767);
      }
      GstBuffer* buffer = gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(std::int16_t));
      GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(at, GST_SECOND, rate);
      GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frame, GST_SECOND, rate);
      GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
      output.play(sample);
      gst_sample_unref(sample);
      gst_buffer_unref(buffer);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    gst_caps_unref(caps);
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(EchoCanceller, TakesWhatTheOutputPlaysOutOfWhatTheMicrophoneHears) {
  if (const auto missing = testing::SoundServer::missing_programs()) GTEST_SKIP() << *missing;
  const testing::SoundServer server;
  ASSERT_TRUE(server.ready()) << server.problem() << "\n" << server.logs();
  server.enter();
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));

  const auto output = SoundOutput::shared();
  ASSERT_TRUE(output->audible()) << "the output reaches the sound server";
  auto microphone = MediaCapture::open(CaptureSource::microphone, false, [] {});
  ASSERT_TRUE(microphone) << microphone.error();
  Loudness cancelled;
  (*microphone)->listen([&](GstSample* sample) { cancelled.hear(sample); });
  Loudness plain;
  const PlainCapture reference(plain);
  {
    const OtherSide other_side(*output);
    // The canceller learns the echo's path within a second or two; what it leaves after that is
    // what the other side would hear of itself.
    std::this_thread::sleep_for(3s);
    cancelled.start();
    plain.start();
    std::this_thread::sleep_for(3s);
  }
  (*microphone)->stop();
  ASSERT_GT(plain.counted(), std::size_t{rate}) << "the plain capture heard a second at least";
  ASSERT_GT(cancelled.counted(), std::size_t{rate}) << "the microphone heard a second at least";
  EXPECT_GT(plain.dbfs(), -30) << "without a canceller the echo is loud\n" << server.logs();
  EXPECT_LT(cancelled.dbfs(), plain.dbfs() - 20)
      << "plain " << plain.dbfs() << " dBFS, through the canceller " << cancelled.dbfs() << " dBFS";
}

}  // namespace
}  // namespace korvel
